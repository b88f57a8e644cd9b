// BY-group reading: the observation count, the read mode of later passes, the
// group's pool, and the in-memory cache of the program's data variables, which reads the
// host's own columns of the input data set where the host shows them and copies the rest.
#include <climits>
#include <cstring>

#include "module/module.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

constexpr uint32_t kGroupBlock = 0x2002;

ProgramSymbol **data_vars(ProcContext *ctx) { return static_cast<ProgramSymbol **>(ctx->data_vars); }

void destroy_group_pool(ProcContext *ctx) {
    if (ctx->work_pool) host_pool_destroy(ctx->work_pool);
    ctx->work_pool = nullptr;
    ctx->data_vars = nullptr;
    ctx->cache_numeric = nullptr;
    ctx->cache_char = nullptr;
    ctx->cache_sources = nullptr;
}

// The cache's sizes are 32-bit quantities; a group that would overflow them is
// refused as if the trial allocation had failed.
bool fits(int64_t width, int64_t rows, int64_t unit) {
    return (width + 1) * rows * unit <= INT32_MAX;
}

// The host's own column of a data variable, when the host shows it as the transfer would
// fill the variable: a number as the program's double, a character value of the variable's
// length, one value for each observation the group's reads deliver. The cache then keeps no
// copy of it. Anything else (a data set read through its own routine or transferred by the
// binding's own routine, another type or length) is copied as the group is read.
bool show_column(ProcContext *ctx, const ProgramSymbol *s, VtCacheSource *src) {
    HostDataSetHead *head = host_ds_head(ctx->input_ds);
    const ReadBinding *b = ctx->transfer_binding;
    if ((head->read && !(head->flags & kDsReadThroughService)) || !b || b->transfer) return false;
    HostColumnView view{};
    if (host_ds_column_view(ctx->input_ds, s->input_var, &view) != 0) return false;
    const bool numeric = s->type == 'n';
    if (view.type != (numeric ? kVarNumeric : kVarCharacter) || view.length != (numeric ? 8 : s->length) ||
        view.rows != ctx->n_obs_read || !view.first || view.stride < view.length)
        return false;
    src->base = static_cast<const uint8_t *>(view.first);
    src->stride = view.stride;
    src->length = view.length;
    return true;
}

int list_data_vars(ProcContext *ctx) {
    HostMemory *tmp = host_pool_create(0, 1024, 2);
    ctx->n_data_vars = ctx->n_numeric_vars = ctx->n_char_bytes = 0;
    ctx->cache_numeric_width = ctx->cache_char_width = 0;
    const CompiledProgramRecord *prog = host_program_record(ctx->compile_area);
    int result = 0;
    int count = 0;
    ProgramSymbol *s = prog ? prog->first : nullptr;
    for (int k = 0; s && k < prog->n_symbols; k++, s = s->next) {
        if (s->input_var <= 0) continue;
        count++;
        if (s->type == 'n')
            ctx->n_numeric_vars++;
        else
            ctx->n_char_bytes += s->length;
    }
    ctx->n_data_vars = count;
    int64_t N = ctx->n_obs_read;
    if (count == 0) {
        result = 1;
    } else {
        ProgramSymbol **list = static_cast<ProgramSymbol **>(
            mod_alloc(ctx->work_pool, size_t(count) * sizeof(ProgramSymbol *), kMemDefault));
        VtCacheSource *src = list ? static_cast<VtCacheSource *>(
                                        mod_alloc(ctx->work_pool, size_t(count) * sizeof(VtCacheSource), kMemDefault))
                                  : nullptr;
        if (!src) {
            result = kStatusNoMemory;
        } else {
            ctx->data_vars = list;
            ctx->cache_sources = src;
            int i = 0;
            s = prog->first;
            for (int k = 0; s && k < prog->n_symbols; k++, s = s->next)
                if (s->input_var > 0) list[i++] = s;
            for (int r = 0; r < ctx->n_input_restore; r++) {
                VtInputRestore &e = ctx->input_restore[r];
                e.var = -1;
                for (int k = 0; k < count && e.var < 0; k++)
                    if (list[k]->value == e.cell) e.var = k;
                VT_ASSERT(e.var >= 0);
            }
            // Only the variables the host does not show take room in the cache.
            for (int k = 0; k < count; k++) {
                // The cache's own slice fills base, stride and length when the group is read.
                src[k] = VtCacheSource{nullptr, 0, 0, list[k]->value, nullptr};
                if (show_column(ctx, list[k], &src[k])) continue;
                if (list[k]->type == 'n')
                    ctx->cache_numeric_width++;
                else
                    ctx->cache_char_width++;
            }
            bool ok = true;
            if (ctx->cache_numeric_width > 0)
                ok = fits(ctx->cache_numeric_width, N, 8) &&
                     mod_alloc(tmp, size_t(ctx->cache_numeric_width + 1) * N * 8, kMemDefault);
            // The packed texts' ends; their bytes are known once the group is read.
            if (ok && ctx->cache_char_width > 0)
                ok = fits(ctx->cache_char_width, N, 8) &&
                     mod_alloc(tmp, size_t(ctx->cache_char_width + 1) * N * 8, kMemDefault);
            if (ok) ok = mod_alloc(tmp, size_t(N) * 8, kMemDefault) != nullptr;
            if (!ok) result = 1;
        }
    }
    if (tmp) host_pool_destroy(tmp);
    return result;
}

// Copies, row by row, the data variables whose values the host does not show (the character
// ones packed); a group whose every variable is shown is not read at all.
int fill_obs_cache(ProcContext *ctx) {
    size_t N = size_t(ctx->n_obs_read);
    const size_t num_width = size_t(ctx->cache_numeric_width), n_char = size_t(ctx->cache_char_width);
    ctx->cache_numeric = nullptr;
    ctx->cache_char = nullptr;
    if (num_width == 0 && n_char == 0) return 0;
    ProgramSymbol **vars = data_vars(ctx);
    VtCacheSource *src = ctx->cache_sources;
    if (n_char > 0) {
        const ProgramSymbol **texts = static_cast<const ProgramSymbol **>(
            mod_alloc(ctx->work_pool, n_char * sizeof(ProgramSymbol *), kMemDefault));
        const uint8_t **bases = static_cast<const uint8_t **>(
            mod_alloc(ctx->work_pool, n_char * sizeof(uint8_t *), kMemDefault));
        const int64_t **ends = static_cast<const int64_t **>(
            mod_alloc(ctx->work_pool, n_char * sizeof(int64_t *), kMemDefault));
        if (!texts || !bases || !ends) return kStatusNoMemory;
        int at = 0;
        for (int k = 0; k < ctx->n_data_vars; k++)
            if (!src[k].base && vars[k]->type != 'n') texts[at++] = vars[k];
        if (vt_read_packed_texts(ctx, ctx->work_pool, texts, at, bases, ends, false) != 0) return kStatusNoMemory;
        ctx->cache_char = const_cast<uint8_t *>(bases[0]);
        at = 0;
        for (int k = 0; k < ctx->n_data_vars; k++) {
            if (src[k].base || vars[k]->type == 'n') continue;
            src[k].base = bases[at];
            src[k].stride = 0;
            src[k].length = vars[k]->length;
            src[k].ends = ends[at++];
        }
    }
    if (num_width == 0) return 0;
    ctx->cache_numeric = static_cast<double *>(mod_alloc(ctx->work_pool, num_width * N * sizeof(double), kGroupBlock));
    if (!ctx->cache_numeric) return kStatusNoMemory;
    host_ds_rewind(ctx->input_ds, kDsRewindGroup);
    double *num = ctx->cache_numeric;
    for (size_t i = 0; i < N && vt_read_next_obs(ctx, 1); i++)
        for (int k = 0; k < ctx->n_data_vars; k++)
            if (!src[k].base && vars[k]->type == 'n') std::memcpy(num++, vars[k]->value, sizeof(double));
    size_t num_at = 0;
    for (int k = 0; k < ctx->n_data_vars; k++) {
        if (src[k].base || vars[k]->type != 'n') continue;
        src[k].base = reinterpret_cast<const uint8_t *>(ctx->cache_numeric + num_at);
        src[k].stride = int64_t(num_width * 8);
        src[k].length = 8;
        num_at++;
    }
    return 0;
}

}  // namespace

int vt_read_next_obs(ProcContext *ctx, int transfer) {
    ObsCursor *cur = ctx->input_cursor;
    HostDataSetHead *head = host_ds_head(cur->ds);
    cur->op = kCursorOpRead;
    int status;
    if (head->read && !(head->flags & kDsReadThroughService))
        status = head->read(cur);
    else
        status = host_ds_read_next(cur);
    if (status != 0) host_io_report_status(cur, status, kIoReportRead);
    if (!cur->current) return 0;
    if (transfer && ctx->transfer_binding) {
        ctx->run_observation = head->obs_counter - 1;
        ReadBinding *b = ctx->transfer_binding;
        if (b->transfer)
            b->transfer(b, 0);
        else
            host_ds_fetch_values(b, 0);
        ctx->input_row = kVtInputRead;
        uint8_t *to = ctx->input_read_values;
        for (int r = 0; r < ctx->n_input_restore; r++) {
            const VtInputRestore &e = ctx->input_restore[r];
            std::memcpy(to, e.cell, size_t(e.length));
            to += e.length;
        }
    }
    return 1;
}

namespace {

// One observation's numeric variables, 8 bytes each: a load and a store per variable.
// to(k) is where variable k goes.
template <class To>
inline void load_numbers(const VtCacheSource *src, int n, int64_t i, To to) {
    for (int k = 0; k < n; k++) {
        double v;
        std::memcpy(&v, src[k].base + i * src[k].stride, sizeof v);
        std::memcpy(to(k), &v, sizeof v);
    }
}

}  // namespace

void vt_load_cached_obs(ProcContext *ctx, int i) {
    const VtCacheSource *src = ctx->cache_sources;
    const int n = ctx->n_data_vars;
    // A worker's copy of the context loads into its own instance's variables, and keeps its
    // own word of the observation they hold.
    const VtProgramView *view = ctx->program_view;
    ctx->run_observation = ctx->group_base + i;
    ctx->input_row = i;
    if (ctx->n_char_bytes == 0) [[likely]] {
        // Numbers alone, each a double: no length to test.
        if (view) load_numbers(src, n, i, [view](int k) { return view->data_addr[k]; });
        else load_numbers(src, n, i, [src](int k) { return src[k].to; });
        return;
    }
    for (int k = 0; k < n; k++) {
        void *to = view ? view->data_addr[k] : src[k].to;
        if (const int64_t *ends = src[k].ends) {
            const int64_t begin = i > 0 ? ends[i - 1] : 0, len = ends[i] - begin;
            std::memcpy(to, src[k].base + begin, size_t(len));
            std::memset(static_cast<char *>(to) + len, ' ', size_t(src[k].length - len));
            continue;
        }
        std::memcpy(to, src[k].base + int64_t(i) * src[k].stride, size_t(src[k].length));
    }
}

int vt_read_packed_texts(ProcContext *ctx, HostMemory *pool, const ProgramSymbol *const *syms, int n,
                         const uint8_t **bases, const int64_t **ends, bool stoppable) {
    const size_t N = size_t(ctx->n_obs_read);
    int64_t *all = static_cast<int64_t *>(mod_alloc(pool, (N > 0 ? N : 1) * size_t(n) * sizeof(int64_t), kGroupBlock));
    if (!all) return kStatusNoMemory;
    auto value_bytes = [](const ProgramSymbol *s) {
        int64_t len = s->length;
        while (len > 0 && static_cast<const char *>(s->value)[len - 1] == ' ') len--;
        return len;
    };
    // First read: where each value ends.
    std::memset(all, 0, N * size_t(n) * sizeof(int64_t));
    host_ds_rewind(ctx->input_ds, kDsRewindGroup);
    for (size_t i = 0; i < N && vt_read_next_obs(ctx, 1); i++) {
        if (stoppable && vt_pass_stopped(ctx, 1)) return kVtSubjectsStopped;
        for (int k = 0; k < n; k++) all[size_t(k) * N + i] = value_bytes(syms[k]);
    }
    size_t total = 0;
    for (int k = 0; k < n; k++) {
        int64_t *e = all + size_t(k) * N;
        for (size_t i = 1; i < N; i++) e[i] += e[i - 1];
        ends[k] = e;
        total += N > 0 ? size_t(e[N - 1]) : 0;
    }
    uint8_t *bytes = static_cast<uint8_t *>(mod_alloc(pool, total > 0 ? total : 1, kGroupBlock));
    if (!bytes) return kStatusNoMemory;
    for (int k = 0; k < n; k++) {
        bases[k] = bytes;
        bytes += N > 0 ? size_t(ends[k][N - 1]) : 0;
    }
    // Second read: the bytes.
    host_ds_rewind(ctx->input_ds, kDsRewindGroup);
    for (size_t i = 0; i < N && vt_read_next_obs(ctx, 1); i++) {
        if (stoppable && vt_pass_stopped(ctx, 1)) return kVtSubjectsStopped;
        for (int k = 0; k < n; k++) {
            const int64_t begin = i > 0 ? ends[k][i - 1] : 0;
            std::memcpy(const_cast<uint8_t *>(bases[k]) + begin, syms[k]->value, size_t(ends[k][i] - begin));
        }
    }
    return 0;
}

void vt_load_first_observation(ProcContext *ctx) {
    if (ctx->read_mode == kVtReadCache) {
        if (ctx->n_obs_read > 0) vt_load_cached_obs(ctx, 0);
        return;
    }
    host_ds_rewind(ctx->input_ds, kDsRewindGroup);
    host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
    vt_read_next_obs(ctx, 1);
}

int vt_reading_stopped(ProcContext *ctx) {
    host_message(kVtMsgs, kVtMsgInterruptedReading);
    mod_raise_severity(&ctx->severity, kStatusError);
    ctx->pass_stoppable = 0;
    return 1;
}

namespace {

int read_group(ProcContext *ctx) {
    ctx->input_row = kVtInputNone;
    int n = 0;
    while (vt_read_next_obs(ctx, 0)) {
        if (vt_pass_stopped(ctx, 1)) return vt_reading_stopped(ctx);
        n++;
    }
    ctx->n_obs_read = n;
    ctx->prediction_pass = 0;
    ctx->cache_unavailable = 0;
    int result = 0;
    int levels = ctx->n_random;

    if (ctx->nosortsub) {
        if (levels <= 1) {
            ctx->read_mode = kVtReadDataSet;
            return 0;
        }
        host_message(kVtMsgs, kVtMsgNosortsubLevels);
        mod_raise_severity(&ctx->severity, kStatusWarning);
        ctx->nosortsub = 0;
    }

    if (levels == 0) {
        ctx->read_mode = kVtReadDataSet;
        if (ctx->threads_on) {
            destroy_group_pool(ctx);
            ctx->work_pool = host_pool_create(0, 1024, 6);
            int r = ctx->work_pool ? list_data_vars(ctx) : kStatusNoMemory;
            if (r == 0) r = fill_obs_cache(ctx);
            if (r == 0) {
                ctx->read_mode = kVtReadCache;
            } else {
                host_message(kVtMsgs, vt_by_message(ctx, kVtMsgThreadsNoCache), ctx->by_label);
                vt_threads_switch(ctx, kVtThreadsOffNotCached);
            }
        }
    } else {
        if (ctx->work_pool) {
            if (vt_re_arrays_wanted(ctx)) {
                ctx->re_rebuild = 0;
                vt_re_arrays_release(ctx);
            }
            destroy_group_pool(ctx);
        }
        ctx->work_pool = host_pool_create(0, 1024, 6);
        int r = ctx->work_pool ? list_data_vars(ctx) : kStatusNoMemory;
        bool fallback = false;
        if (r != 0) {
            fallback = true;
        } else {
            // A signal the grouping sees ends it with its own message, as an error (2).
            int s = vt_subject_structure(ctx);
            if (s == kVtSubjectsStopped) {
                mod_raise_severity(&ctx->severity, kStatusError);
                if (levels == 1) {
                    ctx->read_mode = kVtReadDataSet;
                    ctx->cache_unavailable = 1;
                    if (ctx->thread_count == 0) destroy_group_pool(ctx);
                    return 1;
                }
                result = 1;
            } else if (s != 0) {
                if (levels == 1) {
                    ctx->read_mode = kVtReadDataSet;
                    ctx->cache_unavailable = 1;
                    if (ctx->thread_count == 0) destroy_group_pool(ctx);
                    return 0;
                }
                mod_raise_severity(&ctx->severity, kStatusNoMemory);
                result = s;
            } else if (fill_obs_cache(ctx) != 0) {
                fallback = true;
            } else {
                ctx->read_mode = kVtReadCache;
            }
        }
        if (fallback) {
            ctx->read_mode = kVtReadDataSet;
            if (levels >= 2) {
                mod_raise_severity(&ctx->severity, kStatusNoMemory);
                result = kStatusNoMemory;
            } else {
                ctx->cache_unavailable = 1;
            }
        }
    }

    if (ctx->threads_on && levels == 1 && ctx->read_mode == kVtReadDataSet) {
        host_message(kVtMsgs, vt_by_message(ctx, kVtMsgThreadsNoCache), ctx->by_label);
        vt_threads_switch(ctx, kVtThreadsOffNotCached);
    }
    VT_ASSERT(ctx->read_mode == kVtReadCache || ctx->read_mode == kVtReadDataSet);
    if (ctx->read_mode == kVtReadDataSet && ctx->thread_count == 0)
        destroy_group_pool(ctx);
    else if (ctx->read_mode == kVtReadCache && result != 0)
        destroy_group_pool(ctx);
    return result;
}

}  // namespace

int vt_read_by_group(ProcContext *ctx) {
    // The group's reading starts here, with the count, the cache and the subjects; the first
    // data pass only goes over what is read. A signal stops them until that pass ends.
    if (ctx->lognote) host_message(kVtMsgs, kVtMsgNoteReading, ctx->n_by > 0 ? "by-group data" : "data");
    ctx->pass_stoppable = 1;
    vt_pass_stop_begin(ctx);
    const int r = read_group(ctx);
    if (r != 0) ctx->pass_stoppable = 0;
    return r;
}
