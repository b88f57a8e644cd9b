// Recording fakes of the host utility-stream services, registered in the host's tables.
#include <cmath>
#include <cstring>

#include "host/core/host_core.h"
#include "tests/nlp_linalg/support.h"

// --- host utility streams and the status report, served through the host's tables
namespace {
int fake_util_seek(HostUtilFile *stream, int32_t position) {
    reinterpret_cast<FakeStream *>(stream)->pos = position;
    return 0;
}
int fake_util_read(HostUtilFile *stream, void *buffer, int64_t bytes) {
    auto *s = reinterpret_cast<FakeStream *>(stream);
    if (s->fail_read_status != 0) return s->fail_read_status;
    if (s->pos + bytes > static_cast<long>(s->bytes.size())) return -1;
    std::memcpy(buffer, s->bytes.data() + s->pos, bytes);
    s->pos += bytes;
    return 0;
}
int fake_report_status(void *, int) { return 0; }
}  // namespace

void register_stream_fakes() {
    HOST_REGISTER(host_util_seek, fake_util_seek);
    HOST_REGISTER(host_util_read, fake_util_read);
    HOST_REGISTER(host_report_status, fake_report_status);
}
