// Checked access to the optimizer's utility streams: transfers that end the run when the
// host fails them, offsets held to what a 32-bit stream position can take, and the
// directory and matrix blocks of a job's work stream.
#include "nlp/core/nlp_stream.h"

#include <cstdint>
#include <cstring>

#include "module/module.h"

namespace {

// Does not return, which is why the transfers below have no result for their callers to test.
[[noreturn]] void stream_failed(int status) {
    host_report_status(nullptr, status);
    host_abort(1020, 0);
}

[[noreturn]] void offset_refused() {
    host_message(kNlpMsgs, kNlpMsgStreamTooLarge);
    host_abort(1020, 0);
}

}  // namespace

// The sum is formed in 64 bits, so it can be compared with the limit before anything is narrowed.
// From base 2147483600, 47 bytes are accepted and 48 are refused.
int64_t nlp_stream_offset(int64_t base, int64_t bytes) {
    int64_t end = base + bytes;
    if (base < 0 || bytes < 0 || end > INT32_MAX) offset_refused();
    return end;
}

void nlp_stream_seek(void *file, int64_t offset) {
    // This range check is what makes the narrowing cast below lossless.
    if (offset < 0 || offset > INT32_MAX) offset_refused();
    int st = host_util_seek(static_cast<HostUtilFile *>(file), static_cast<int32_t>(offset));
    if (st != 0) stream_failed(st);
}

void nlp_stream_read(void *file, void *buffer, int64_t bytes) {
    // An empty transfer does nothing and leaves the buffer untouched, so callers need not
    // special-case zero counts.
    if (bytes <= 0) return;
    int st = host_util_read(static_cast<HostUtilFile *>(file), buffer, bytes);
    if (st != 0) stream_failed(st);
}

void nlp_stream_write(void *file, const void *buffer, int64_t bytes) {
    if (bytes <= 0) return;
    int st = host_util_write(static_cast<HostUtilFile *>(file), buffer, bytes);
    if (st != 0) stream_failed(st);
}

int nlp_stream_open(void **file, const char *member_type) {
    HostUtilOpenDesc desc;
    std::memset(&desc, 0, sizeof desc);
    std::memcpy(desc.library, "WORK    ", 8);
    std::memset(desc.member, ' ', 8);
    // Exactly 8 characters are copied, so member_type must be blank-padded to that length; a
    // terminator is not looked for.
    std::memcpy(desc.member_type, member_type, 8);
    desc.open_flags = 0x84000008u;
    HostUtilFile *f = nullptr;
    // Only a negative status counts as failure and nulls *file; a positive one still hands over
    // the stream.
    const int status = host_util_open(&f, &desc);
    *file = status < 0 ? nullptr : f;
    return status;
}

void nlp_stream_read_directory(void *file, int32_t *slots, int count) {
    VT_ASSERT(count >= 0 && count <= kStreamSlots);
    nlp_stream_seek(file, 0);
    nlp_stream_read(file, slots, 4 * static_cast<int64_t>(count));
}

int64_t nlp_stream_write_block(void *file, int64_t offset, const double *data, int64_t count) {
    // The end is worked out before the first write, so a block that would pass the limit is
    // refused before any of it is written. At offset 80 with 10 doubles the end is 80 + 40 + 80 =
    // 200.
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
    // With null values the stream is left at the block's first double.
    if (values) nlp_stream_read(file, values, 8 * count);
}

namespace {

// A row-indexed index array: its first n + 1 entries end with its own length.
void read_row_indexed(void *file, int n, int *idx) {
    // Entry n holds the total length, so it must arrive before the rest can be sized. For n = 3
    // and idx[3] = 7, four entries are read and then three more.
    nlp_stream_read(file, idx, 4 * (static_cast<int64_t>(n) + 1));
    nlp_stream_read(file, idx + n + 1, 4 * (static_cast<int64_t>(idx[n]) - (n + 1)));
}

}  // namespace

// The reads must follow the order in which the stream was laid out, since nothing in it tells the
// parts apart. The problem's arrays must already be large enough for the storage form.
int nlp_hessian_restore(NlpProblem *p) {
    void *file = p->hessian_stream;
    const int n = p->n;
    nlp_stream_seek(file, 0);
    if (p->quadratic) nlp_stream_read(file, p->linear_term, 8 * static_cast<int64_t>(n));
    switch (p->hess_storage) {
    case kNlpHessPacked:
        // Row i of the packed lower triangle starts at i(i+1)/2 and has i + 1 values; row 3 starts
        // at 6 and has 4.
        for (int i = 0; i < n; ++i)
            nlp_stream_read(file, p->hessian + static_cast<int64_t>(i) * (i + 1) / 2, 8 * (static_cast<int64_t>(i) + 1));
        break;
    case kNlpHessDiagonal:
        nlp_stream_read(file, p->hessian, 8 * static_cast<int64_t>(n));
        break;
    case kNlpHessSparse:
        // The index comes first because its entry n gives the number of Hessian values read next.
        read_row_indexed(file, n, p->sparse_index);
        nlp_stream_read(file, p->hessian, 8 * static_cast<int64_t>(p->sparse_index[n]));
        nlp_stream_read(file, p->sparse_perm, 4 * static_cast<int64_t>(n));
        read_row_indexed(file, n, p->sparse_factor_index);
        break;
    default:
        host_abort(9999, 0);
    }
    return 0;
}
