// Stand-ins for routines of rooms that have not landed on this branch: the ratio test
// of the working set and the host utility-stream services (recording fakes).
// Remove each group when its room is merged.
#include <cmath>
#include <cstring>

#include "host/core/host_core.h"
#include "nlp/linalg/assumed_services.h"
#include "tests/nlp_linalg/support.h"

RatioTestCall g_ratio_test;

// --- nlp/constraints
int nlp_max_feasible_step(NlpProblem *p, int long_step, int limit, const double *x,
                          const double *d, int *block, int *list) {
    g_ratio_test.calls++;
    g_ratio_test.long_step = long_step;
    g_ratio_test.limit = limit;
    g_ratio_test.d.assign(d, d + p->n);
    p->max_feasible_step = 1.0;
    return g_ratio_test.result;
}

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
