// How many worker threads a run uses: NTHREADS$ as given, or, when it is negative, the
// host's processor count, reported in a note. A request beyond the processor count is cut
// to it with a note: more workers than processors only take turns on them, and each one
// made costs its thread, events and pools whether it computes or waits.
#include "module/module.h"
#include "proc/parallel/vt_parallel.h"

namespace {

// The processor count the host reports: at least 1, and no more than this many workers
// would do anything but wait on one another.
int64_t processor_count() {
    int64_t cpus = 1;
    auto option = reinterpret_cast<SessionOptionValueFn>(mod_session->ops->slot[kSessionOptionValue]);
    if (option(mod_session, u"host.cpucount", 13, 3, &cpus, 8) != 0 || cpus < 1) cpus = 1;
    return cpus > 1024 ? 1024 : cpus;
}

}  // namespace

int32_t vt_threads_count(ProcContext *ctx) {
    const int64_t cpus = processor_count();
    if (ctx->thread_count < 0) {
        ctx->thread_count = static_cast<int32_t>(cpus);
        host_message(kVtMsgs, kVtMsgThreadsCount, static_cast<int>(cpus), cpus == 1 ? "" : "s");
    } else if (ctx->thread_count > cpus) {
        host_message(kVtMsgs, kVtMsgThreadsCutProcessors, static_cast<int>(ctx->thread_count), static_cast<int>(cpus));
        ctx->thread_count = static_cast<int32_t>(cpus);
    }
    return ctx->thread_count;
}
