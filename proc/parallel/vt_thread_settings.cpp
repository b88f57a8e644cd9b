// How many worker threads a run uses: NTHREADS$ as given, or, when it is negative, the
// host's processor count, reported in a note.
#include "module/module.h"
#include "proc/parallel/vt_parallel.h"

int32_t vt_threads_count(ProcContext *ctx) {
    if (ctx->thread_count < 0) {
        int64_t cpus = 1;
        auto option = reinterpret_cast<SessionOptionValueFn>(mod_session->ops->slot[kSessionOptionValue]);
        if (option(mod_session, u"host.cpucount", 13, 3, &cpus, 8) != 0 || cpus < 1) cpus = 1;
        // More workers than this would only wait on one another.
        if (cpus > 1024) cpus = 1024;
        ctx->thread_count = static_cast<int32_t>(cpus);
        host_message(kVtMsgs, kVtMsgThreadsCount, static_cast<int>(cpus));
    }
    return ctx->thread_count;
}
