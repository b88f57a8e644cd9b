// A worker's bindings to its own instance of the compiled program: the cells of the
// parameters, made once per run, and the data variables of each BY group, into which the
// worker's copy of the context loads its cached observations.
#include <cstdint>
#include <cstring>

#include "module/module.h"
#include "proc/parallel/vt_parallel_internal.h"

namespace {

void *pool_alloc(HostMemory *mem, size_t size) { return vt_worker_alloc(mem, size); }

}  // namespace

void *vt_worker_alloc(HostMemory *mem, size_t size) {
    constexpr size_t kLine = 64;
    if (!mem) return nullptr;
    // Whole lines, and room to move the start to a line: the pool's blocks start on
    // 16-byte steps.
    const size_t lines = ((size > 0 ? size : 8) + kLine - 1) / kLine * kLine;
    void *p = mod_alloc(mem, lines + kLine - 16, kMemWorkerBlock);
    if (!p) return nullptr;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(p) + kLine - 1) & ~uintptr_t(kLine - 1);
    return reinterpret_cast<void *>(at);
}

int vt_worker_bind_group(WorkerRecord *w) {
    ProcContext *ctx = w->ctx;
    CompileArea *area = ctx->compile_area;
    WorkerBinding *b = w->bind;
    int nd = ctx->n_data_vars;
    if (nd > b->data_cap) {
        b->data_addr = static_cast<void **>(pool_alloc(w->mem, size_t(nd) * sizeof(void *)));
        if (!b->data_addr) host_abort(kStatusNoMemory, 0);
        b->data_cap = nd;
    }
    auto **vars = static_cast<ProgramSymbol **>(ctx->data_vars);
    for (int k = 0; k < nd; k++) {
        b->data_addr[k] = host_program_instance_rebase(w->instance, vars[k]->value, area);
        if (!b->data_addr[k]) return 1;
    }
    return 0;
}

int vt_worker_bind_program(ProcContext *ctx, WorkerRecord *w) {
    CompileArea *area = ctx->compile_area;
    int n = ctx->n_params;
    auto *b = static_cast<WorkerBinding *>(pool_alloc(w->mem, sizeof(WorkerBinding)));
    if (!b) return kStatusNoMemory;
    std::memset(b, 0, sizeof *b);
    w->bind = b;
    b->parm = static_cast<double **>(pool_alloc(w->mem, size_t(n) * sizeof(double *)));
    if (!b->parm) return kStatusNoMemory;
    for (int j = 0; j < n; j++) {
        b->parm[j] = static_cast<double *>(host_program_instance_value(w->instance, ctx->param_list->entries[j], area));
        if (!b->parm[j]) return 1;
    }
    return 0;
}
