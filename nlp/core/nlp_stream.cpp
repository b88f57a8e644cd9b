// Checked access to the optimizer's utility streams: transfers that end the run when the
// host fails them, offsets held to what a 32-bit stream position can take, and the
// directory and matrix blocks of a job's work stream.
#include "nlp/core/nlp_stream.h"

#include <cstdint>

#include "module/module.h"

namespace {

[[noreturn]] void stream_failed(int status) {
    host_report_status(nullptr, status);
    host_abort(1020, 0);
}

[[noreturn]] void offset_refused() {
    host_message(kNlpMsgs, kNlpMsgStreamTooLarge);
    host_abort(1020, 0);
}

}  // namespace

int64_t nlp_stream_offset(int64_t base, int64_t bytes) {
    int64_t end = base + bytes;
    if (base < 0 || bytes < 0 || end > INT32_MAX) offset_refused();
    return end;
}

void nlp_stream_seek(void *file, int64_t offset) {
    if (offset < 0 || offset > INT32_MAX) offset_refused();
    int st = host_util_seek(static_cast<HostUtilFile *>(file), static_cast<int32_t>(offset));
    if (st != 0) stream_failed(st);
}

void nlp_stream_read(void *file, void *buffer, int64_t bytes) {
    if (bytes <= 0) return;
    int st = host_util_read(static_cast<HostUtilFile *>(file), buffer, bytes);
    if (st != 0) stream_failed(st);
}

void nlp_stream_write(void *file, const void *buffer, int64_t bytes) {
    if (bytes <= 0) return;
    int st = host_util_write(static_cast<HostUtilFile *>(file), buffer, bytes);
    if (st != 0) stream_failed(st);
}

void nlp_stream_read_directory(void *file, int32_t *slots, int count) {
    VT_ASSERT(count >= 0 && count <= kStreamSlots);
    nlp_stream_seek(file, 0);
    nlp_stream_read(file, slots, 4 * static_cast<int64_t>(count));
}

int64_t nlp_stream_write_block(void *file, int64_t offset, const double *data, int64_t count) {
    int64_t end = nlp_stream_offset(nlp_stream_offset(offset, sizeof(MatrixSummary)), 8 * count);
    MatrixSummary s;
    nlp_stream_empty_summary(&s);
    nlp_stream_seek(file, offset);
    nlp_stream_write(file, &s, sizeof s);
    nlp_stream_write(file, data, 8 * count);
    return end;
}

void nlp_stream_read_block(void *file, int64_t offset, MatrixSummary *summary, double *values, int64_t count) {
    nlp_stream_seek(file, offset);
    nlp_stream_read(file, summary, sizeof *summary);
    if (values) nlp_stream_read(file, values, 8 * count);
}
