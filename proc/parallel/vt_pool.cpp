// The worker pool: its host objects made once per run (events, threads, pools, capture
// objects), the ready handshake, and the teardown, which stops every thread before any
// object a thread may still touch is released.
#include <cstring>

#include "module/module.h"
#include "proc/parallel/vt_parallel_internal.h"

namespace {

template <class T>
T slot_fn(const void *object, int slot) {
    return reinterpret_cast<T>((*static_cast<void *const *const *>(object))[slot]);
}

void *create_event() {
    auto create = reinterpret_cast<SessionCreateEventFn>(mod_session->ops->slot[kSessionCreateEvent]);
    return create(mod_session, 0, 0);
}

HostMemory *create_named_pool(const char *name, uint32_t kind) {
    unsigned char desc[24] = {};
    std::memcpy(desc, &kind, sizeof kind);
    auto create = reinterpret_cast<SessionCreatePoolFn>(mod_session->ops->slot[kSessionCreatePool]);
    return create(mod_session, desc, nullptr, name);
}

void *pool_alloc(HostMemory *mem, size_t size) { return vt_worker_alloc(mem, size); }

void release_event(void *&event) {
    if (!event) return;
    slot_fn<EventReleaseFn>(event, kEventRelease)(event);
    event = nullptr;
}

// Consumes every queued code and a set of the event.
void drain(void *event) {
    if (!event) return;
    int32_t code = 0;
    while (slot_fn<EventGetFn>(event, kEventGet)(event, &code)) slot_fn<EventResetFn>(event, kEventReset)(event);
    slot_fn<EventResetFn>(event, kEventReset)(event);
}

int32_t post(void *event, int32_t code) { return slot_fn<EventPostFn>(event, kEventPost)(event, code); }

// Records, events, pools, arrays and the thread of worker i; 0, or the failure's status.
int make_worker(ProcContext *ctx, VtWorkerPool *pool, int i) {
    auto *w = static_cast<WorkerRecord *>(pool_alloc(pool->mem, sizeof(WorkerRecord)));
    if (!w) return kStatusNoMemory;
    pool->workers[i] = w;
    pool->count = pool->made = i + 1;
    w->index = i;
    w->ctx = ctx;
    w->pool = pool;
    w->has_work = 1;
    w->ev_done = create_event();
    w->ev_start = create_event();
    w->ev_exit = create_event();
    w->ev_ready = create_event();
    if (!w->ev_done || !w->ev_start || !w->ev_exit || !w->ev_ready) return kStatusError;
    w->mem = create_named_pool("wrkPool", 0x80000001u);
    if (!w->mem) return kStatusNoMemory;
    int n = ctx->n_params;
    w->grad = static_cast<double *>(pool_alloc(w->mem, size_t(n > 0 ? n : 1) * sizeof(double)));
    if (!w->grad) host_abort(kStatusNoMemory, 0);
    if (ctx->empirical) {
        w->hess = static_cast<double *>(pool_alloc(w->mem, size_t(n) * (n + 1) / 2 * sizeof(double) + 8));
        if (!w->hess) host_abort(kStatusNoMemory, 0);
    }
    auto create_capture = reinterpret_cast<SessionCreateCaptureFn>(mod_session->ops->slot[kSessionCreateCapture]);
    w->capture = create_capture(mod_session, "grun");
    if (!w->capture) return kStatusError;

    HostThreadDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.start = vt_worker_main;
    desc.arg = w;
    desc.ready_event = w->ev_ready;
    desc.exit_event = w->ev_exit;
    desc.flags = kThreadDescFlags;
    auto create_thread = reinterpret_cast<SessionCreateThreadFn>(mod_session->ops->slot[kSessionCreateThread]);
    w->thread = create_thread(mod_session, &desc, 0, 0);
    if (!w->thread) return kStatusError;
    pool->done_events[i] = w->ev_exit;
    // The handshake: the worker is known to the host before its first command.
    if (post(w->ev_ready, 0) != 0) return kStatusError;
    int32_t code = 0;
    while (!slot_fn<EventGetFn>(w->ev_ready, kEventGet)(w->ev_ready, &code)) {
    }
    w->started = 1;
    w->stopped = 0;
    return 0;
}

}  // namespace

int vt_threads_start(ProcContext *ctx, VtWorkerEvalFn evaluate, VtMainEvalFn evaluate_main) {
    int T = vt_threads_count(ctx);
    VT_ASSERT(!ctx->worker_pool);
    HostMemory *mem = create_named_pool("WORKPOOL", 0x80000000u);
    if (!mem) return kStatusNoMemory;
    auto *pool = static_cast<VtWorkerPool *>(pool_alloc(mem, sizeof(VtWorkerPool)));
    if (!pool) {
        host_pool_destroy(mem);
        return kStatusNoMemory;
    }
    pool->mem = mem;
    pool->evaluate = evaluate;
    pool->evaluate_main = evaluate_main;
    ctx->worker_pool = pool;
    ctx->objective_threaded = vt_objective_threaded;
    pool->workers = static_cast<WorkerRecord **>(pool_alloc(mem, size_t(T) * sizeof(WorkerRecord *)));
    pool->done_events = static_cast<void **>(pool_alloc(mem, size_t(T) * sizeof(void *)));
    if (!pool->workers || !pool->done_events) return kStatusNoMemory;
    for (int i = 0; i < T; i++) {
        int r = make_worker(ctx, pool, i);
        if (r != 0) {
            mod_raise_severity(&ctx->severity, r);
            return r;
        }
    }
    return 0;
}

namespace {

// Every worker's own program instance and its bindings: 0, or 1 when a value of the main
// program has no place in the instance (a set-up failure that threads survive without).
int bind_instances(ProcContext *ctx) {
    VtWorkerPool *pool = ctx->worker_pool;
    for (int i = 0; i < pool->made; i++) {
        WorkerRecord *w = pool->workers[i];
        w->instance = host_program_instance_new(ctx->compile_area);
        if (!w->instance) return 1;
        int r = vt_worker_bind_program(ctx, w);
        if (r == 0) r = vt_worker_bind_context(ctx, w);
        if (r == kStatusNoMemory) host_abort(kStatusNoMemory, 0);
        if (r != 0) return 1;
    }
    pool->broadcast = vt_worker_refresh;
    return 0;
}

}  // namespace

int vt_threads_setup(ProcContext *ctx) {
    // The block iteration of nested levels updates the modes of every subject of the BY
    // group together and ends on one test over them all; shares of whole trees would each
    // end on their own test, with other modes. Like the option combinations that statement
    // parsing turns the threads off for, this is no failure: a note, and no workers.
    VtThreadsState off = kVtThreadsOn;
    if (ctx->n_random >= 2 && ctx->nested_alt_search && ctx->adaptive) off = kVtThreadsOffEbiter;
    // A value the program carries into a worker's first observation (the first of its block,
    // or of its first subject) would be its worker's start value instead of what the
    // observation before it left, and the answer would depend on the number of workers.
    if (ctx->keeps_program_state) off = kVtThreadsOffCarriedValues;
    if (off != kVtThreadsOn) {
        host_message(kVtMsgs, off == kVtThreadsOffEbiter ? kVtMsgThreadsEbiter : kVtMsgThreadsCarriedValues);
        vt_threads_switch(ctx, off);
        return 0;
    }
    // Parsing keeps the threads with METHOD=GAUSS only, and a discrete level, which changes
    // the method, stands alone: nested levels here are Gauss-Hermite levels.
    VT_ASSERT(ctx->n_random < 2 || ctx->method == kVtMethodGauss);
    if (ctx->ll_value) {
        int r = vt_threads_start(ctx, vt_worker_share, vt_objective_quadrature);
        if (r > kStatusWarning) return r;
        if (bind_instances(ctx) == 0) return 0;
    }
    host_message(kVtMsgs, kVtMsgThreadsFailed);
    vt_threads_teardown(ctx);
    vt_threads_switch(ctx, kVtThreadsOffFailed);
    mod_raise_severity(&ctx->severity, kStatusWarning);
    return kStatusWarning;
}

void vt_threads_teardown(ProcContext *ctx) {
    VtWorkerPool *pool = ctx->worker_pool;
    if (!pool) return;
    // 1. Stop every thread: nothing a worker may touch is released before it has ended.
    for (int i = 0; i < pool->made; i++) {
        WorkerRecord *w = pool->workers[i];
        if (!w) continue;
        if (w->thread && w->started && !w->stopped) {
            if (post(w->ev_start, kVtWorkerStop) == 0) mod_thread_wait(nullptr, 1, &w->ev_exit, nullptr, 1, -1);
        }
        if (w->thread) {
            slot_fn<ThreadEndFn>(w->thread, kThreadEndSlot)(w->thread, 0, 0);
            slot_fn<ThreadReleaseFn>(w->thread, kThreadReleaseSlot)(w->thread);
            w->thread = nullptr;
        }
        w->started = 0;
        w->stopped = 1;
    }
    // 2. Then the objects the threads used, worker by worker: events, capture, program
    //    instance, pool.
    for (int i = 0; i < pool->made; i++) {
        WorkerRecord *w = pool->workers[i];
        if (!w) continue;
        drain(w->ev_done);
        release_event(w->ev_done);
        release_event(w->ev_start);
        release_event(w->ev_ready);
        release_event(w->ev_exit);
        if (w->capture) {
            w->capture->ops->release(w->capture);
            w->capture = nullptr;
        }
        if (w->instance) {
            host_program_instance_free(w->instance);
            w->instance = nullptr;
        }
        if (w->mem) {
            host_pool_destroy(w->mem);
            w->mem = nullptr;
        }
    }
    // 3. Last the pool's own records.
    ctx->worker_pool = nullptr;
    ctx->objective_threaded = nullptr;
    host_pool_destroy(pool->mem);
}
