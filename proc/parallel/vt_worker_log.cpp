// The workers' log lines and run-time notes: held in each worker's own memory while it
// evaluates, then written (counted) by the main thread as one thread writes (counts) them,
// unit by unit in the units' order, or dropped with the runs they came from when the main
// thread makes the evaluation again.
#include <cstring>

#include "module/module.h"
#include "proc/parallel/vt_parallel_internal.h"

namespace {

template <class T>
T slot_fn(const void *object, int slot) {
    return reinterpret_cast<T>((*static_cast<void *const *const *>(object))[slot]);
}

// A line as the worker's thread wrote it: its kind byte, its text and a NUL. Nonzero (the
// line goes to the log as it is) when the worker's memory cannot hold it.
int hold_line(int kind, const char *text, size_t length, void *arg) {
    auto *w = static_cast<WorkerRecord *>(arg);
    const size_t need = w->log_len + length + 2;
    if (need > w->log_cap) {
        size_t cap = w->log_cap ? 2 * w->log_cap : 4096;
        while (cap < need) cap *= 2;
        auto *grown = static_cast<char *>(vt_worker_alloc(w->mem, cap));
        if (!grown) return 1;
        if (w->log_len) std::memcpy(grown, w->log, w->log_len);
        w->log = grown;
        w->log_cap = cap;
    }
    char *at = w->log + w->log_len;
    at[0] = static_cast<char>(kind);
    std::memcpy(at + 1, text, length);
    at[length + 1] = 0;
    w->log_len = need;
    return 0;
}

// The lines [from, to) of worker w into the log, each with its kind; the text is data,
// never a format.
void write_lines(const WorkerRecord *w, size_t from, size_t to) {
    static const char *const kFormats[4] = {"%s", "%1z%s", "%2z%s", "%3z%s"};
    while (from < to) {
        const char *line = w->log + from;
        const int kind = line[0] >= 0 && line[0] <= 3 ? line[0] : 0;
        host_log_printf(kFormats[kind], line + 1);
        from += std::strlen(line + 1) + 2;
    }
}

void clear(WorkerRecord *w) {
    w->log_len = 0;
    w->log_mark = 0;
}

// The notes the worker's instance counted since they were last taken into *to, which is
// empty.
void take_notes(WorkerRecord *w, ProgramNotes *to) {
    if (w->instance) host_program_instance_notes(w->instance, to, 0);
}

// Notes taken from a worker's instance count with the main program's (through the
// instance of worker w, whose compile it is), or are dropped; either way *n is empty again.
void give_notes(WorkerRecord *w, ProgramNotes *n, bool count) {
    if (n->count[0] == 0 && n->count[1] == 0 && n->count[2] == 0 && n->count[3] == 0) return;
    if (count && w->instance) host_program_instance_notes(w->instance, n, 1);
    *n = ProgramNotes{};
}

}  // namespace

void vt_worker_log_hold(WorkerRecord *w, void *thread, bool on) {
    slot_fn<ThreadLogSinkFn>(thread, kThreadLogSinkSlot)(thread, on ? hold_line : nullptr, on ? w : nullptr);
}

void vt_worker_log_begin(WorkerRecord *w) { clear(w); }

void vt_worker_log_unit(WorkerRecord *w, int k) {
    VtUnitLog &u = w->pool->unit_log[k];
    u.worker = w->index;
    u.begin = w->log_mark;
    u.end = w->log_mark = w->log_len;
    take_notes(w, &w->pool->unit_notes[k]);
}

void vt_worker_log_end(WorkerRecord *w) { take_notes(w, &w->notes); }

void vt_worker_log_write(VtWorkerPool *pool, bool by_unit) {
    if (by_unit) {
        for (int k = 0; k < pool->units; k++) {
            VtUnitLog &u = pool->unit_log[k];
            write_lines(pool->workers[u.worker], u.begin, u.end);
            give_notes(pool->workers[u.worker], &pool->unit_notes[k], true);
            u = VtUnitLog{};
        }
    } else {
        // A run the protocol ends: the notes of the units finished before count, in their order.
        for (int k = 0; pool->unit_notes && k < pool->units; k++) give_notes(pool->workers[0], &pool->unit_notes[k], true);
    }
    // Lines after a worker's last unit, or all of them when its share was one pass; then
    // what was reported to its capture.
    for (int i = 0; i < pool->count; i++) {
        WorkerRecord *w = pool->workers[i];
        write_lines(w, by_unit ? w->log_mark : 0, w->log_len);
        give_notes(w, &w->notes, true);
        clear(w);
        if (!w->capture) continue;
        mod_replay_captured_log(nullptr, w->capture, 0);
        if (w->capture->ops->has_data(w->capture)) w->capture->ops->reset(w->capture);
    }
}

void vt_worker_log_drop(VtWorkerPool *pool) {
    for (int k = 0; pool->unit_log && k < pool->units; k++) {
        pool->unit_log[k] = VtUnitLog{};
        give_notes(pool->workers[0], &pool->unit_notes[k], false);
    }
    for (int i = 0; i < pool->count; i++) {
        WorkerRecord *w = pool->workers[i];
        clear(w);
        give_notes(w, &w->notes, false);
        if (w->capture && w->capture->ops->has_data(w->capture)) w->capture->ops->reset(w->capture);
    }
}
