// The first pass over a BY group at the starting values: which observations are
// usable, where each subject ends, the subject counts, that RANDOM expressions stay
// constant within a subject, and the work arrays of the later passes.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/parse/vt_parse.h"

namespace {

// A value that is not a number (missing, or an infinity) leaves the observation out.
inline bool missing(double v) { return !std::isfinite(v); }

// Zero-filled by the pool (see vt_subjects.cpp).
template <class T>
T *take(ProcContext *ctx, size_t count) {
    size_t bytes = count ? count * sizeof(T) : sizeof(T);
    return static_cast<T *>(mod_alloc(ctx->eval_pool, bytes, kMemPassWork));
}

const ProgramSymbol *subject_symbol(const RandomLevel *lv) { return lv->subject_list.entries[0]; }

bool subject_missing(const RandomLevel *lv) {
    const ProgramSymbol *s = subject_symbol(lv);
    if (lv->subject_type != kVarCharacter) return missing(*static_cast<const double *>(s->value));
    const char *v = static_cast<const char *>(s->value);
    for (int k = 0; k < s->length; k++)
        if (v[k] != ' ') return false;
    return true;
}

// Whether the current SUBJECT value differs from the previous one, and whether it
// sorts before it.
int compare_previous(const RandomLevel *lv) {
    const ProgramSymbol *s = subject_symbol(lv);
    if (lv->subject_type != kVarCharacter) {
        double v = *static_cast<const double *>(s->value), p = *static_cast<const double *>(lv->prev_subject);
        return v == p ? 0 : (v < p ? -1 : 1);
    }
    return std::memcmp(s->value, lv->prev_subject, size_t(s->length));
}

void store_previous(RandomLevel *lv) {
    const ProgramSymbol *s = subject_symbol(lv);
    std::memcpy(lv->prev_subject, s->value, lv->subject_type != kVarCharacter ? sizeof(double) : size_t(s->length));
    if (lv->subject_type != kVarCharacter) vt_widen_subject_format(lv, *static_cast<const double *>(s->value));
}

// Usability of the observation just run.
bool usable(ProcContext *ctx) {
    if (ctx->response_value && missing(*ctx->response_value)) return false;
    if (ctx->method == kVtMethodFiro) {
        if (ctx->firo_list && ctx->firo_list->value_slots)
            for (int k = 0; k < ctx->firo_list->count; k++)
                if (missing(*ctx->firo_list->value_slots[k])) return false;
    } else if (missing(*ctx->ll_value)) {
        return false;
    }
    if (const DerivRequest *d = ctx->deriv_request)
        for (int k = 0; k < d->results.count; k++)
            if (missing(*d->results.value_slots[k])) return false;
    for (int li = 0; li < ctx->n_random; li++) {
        const RandomLevel *lv = ctx->levels[li];
        for (int k = 0; k < lv->n_exprs; k++)
            if (missing(*lv->expr_values[k])) return false;
        if (ctx->random_present && lv->expr_deriv_request) {
            const DerivRequest *d = lv->expr_deriv_request;
            for (int k = 0; k < d->results.count; k++)
                if (missing(*d->results.value_slots[k])) return false;
        }
    }
    if (ctx->replicate && (missing(*ctx->replicate_value) || *ctx->replicate_value < ctx->singvar)) return false;
    return true;
}

bool exprs_unchanged(const RandomLevel *lv) {
    for (int k = 0; k < lv->n_exprs; k++) {
        double v = *lv->expr_values[k];
        if (std::isnan(v) || v != lv->expr_saved[k]) return false;
    }
    return true;
}

// One variable that must keep its value within a subject, as the statement set-up lists
// them in RandomLevel.subject_constants.
struct SubjectConstant {
    SubjectConstant *next;
    double number;
    char *text;
    int32_t length;
    ProgramSymbol *symbol;
};

void save_exprs(RandomLevel *lv) {
    for (int k = 0; k < lv->n_exprs; k++) lv->expr_saved[k] = *lv->expr_values[k];
    for (auto *c = static_cast<SubjectConstant *>(lv->subject_constants); c; c = c->next) {
        if (c->symbol->type == 'n')
            std::memcpy(&c->number, c->symbol->value, sizeof(double));
        else
            std::memcpy(c->text, c->symbol->value, size_t(c->length));
    }
}

// The first subject-constant variable whose value changed, or null.
const ProgramSymbol *changed_constant(const RandomLevel *lv) {
    for (auto *c = static_cast<const SubjectConstant *>(lv->subject_constants); c; c = c->next) {
        const ProgramSymbol *s = c->symbol;
        if (s->type == 'n') {
            if (!(*static_cast<const double *>(s->value) == c->number)) return s;
        } else if (s->length != c->length || std::memcmp(s->value, c->text, size_t(c->length)) != 0) {
            return s;
        }
    }
    return nullptr;
}

// What a later usable observation of a subject changed of what must stay constant within
// it: nothing (obs < 0), the RANDOM expressions (symbol null), or the variable named.
struct Inconsistency {
    int obs = -1;
    const ProgramSymbol *symbol = nullptr;
};

Inconsistency inconsistency(const RandomLevel *lv, int obs) {
    if (!exprs_unchanged(lv)) return {obs, nullptr};
    if (const ProgramSymbol *s = changed_constant(lv)) return {obs, s};
    return {};
}

void inconsistency_message(const Inconsistency &f) {
    if (!f.symbol)
        host_message(kVtMsgs, kVtMsgRandomVaries, f.obs + 1);
    else
        host_message(kVtMsgs, kVtMsgVarNotConstant, int(f.symbol->name_len), f.symbol->name, f.obs + 1);
}

// The checks of a later usable observation of a subject; false after the message.
bool subject_consistent(const RandomLevel *lv, int obs) {
    const Inconsistency f = inconsistency(lv, obs);
    if (f.obs >= 0) inconsistency_message(f);
    return f.obs < 0;
}

// Responses of a built-in distribution that no parameter value can explain: named here
// with the observation, as otherwise the likelihood fails at every quadrature rule (or
// drops the observation with a note) without saying why. `trials_left` is the binomial's
// number of trials minus the response (null for the other distributions). False after
// the error message.
bool response_possible(const ProcContext *ctx, int obs, const ProgramSymbol *trials_left) {
    if (!ctx->response_value) return true;
    const double r = *ctx->response_value;
    if (missing(r)) return true;   // a missing response leaves the observation out
    switch (ctx->dist_code) {
    case kVtDistBinary:
        if (r < 0 || r > 1) return host_message(kVtMsgs, kVtMsgBinaryResponseImpossible, obs + 1, r), false;
        return true;
    case kVtDistBinomial: {
        const double m = trials_left ? *static_cast<const double *>(trials_left->value) : 0;
        if (r < 0 || (!missing(m) && m < 0))
            return host_message(kVtMsgs, kVtMsgBinomialResponseImpossible, obs + 1, r, r + m), false;
        return true;
    }
    case kVtDistPoisson:
    case kVtDistNegbin:
        if (r < 0)
            return host_message(kVtMsgs, kVtMsgCountResponseNegative, obs + 1, r,
                                ctx->dist_code == kVtDistPoisson ? "Poisson" : "negative binomial"),
                   false;
        return true;
    case kVtDistGamma:
        if (r <= 0) return host_message(kVtMsgs, kVtMsgGammaResponseImpossible, obs + 1, r), false;
        return true;
    default:
        return true;
    }
}

// Poisson responses that are not whole numbers, which the distribution's log-likelihood
// takes as they stand (lgamma(1 + y) for log y!) where they are no count: told once per BY
// group, with the first of them, as R's glmer warns of them.
struct FractionalCounts {
    int count = 0, first = -1;
    double value = 0;
    void observation(const ProcContext *ctx, int obs) {
        if (ctx->dist_code != kVtDistPoisson || !ctx->response_value) return;
        const double r = *ctx->response_value;
        if (missing(r) || r == std::floor(r)) return;
        if (count++ == 0) first = obs, value = r;
    }
    void note() const {
        if (count > 0) host_message(kVtMsgs, kVtMsgPoissonNotWhole, count, count == 1 ? "" : "s", first + 1, value);
    }
};

int replicate_weight(ProcContext *ctx) { return ctx->replicate ? int(*ctx->replicate_value) : 1; }

// Whether a second run of each observation can tell cached_subjects anything: not where the
// program carries no values between runs (a second run gives back the first's values), no
// REPLICATE weight is read per subject, and the level's expressions read unassigned
// parameters alone (the same at every observation, with no variable to stay constant).
bool walk_needs_runs(const ProcContext *ctx, const RandomLevel *lv) {
    return ctx->keeps_program_state || ctx->replicate || !lv->g_from_parameters || lv->subject_constants;
}

// The observations whose data-pass run left a trace (a counted note, PUT output), and the
// last observation the subject walks ran, whose values stay in the program.
struct WalkRuns {
    const uint8_t *traced = nullptr;
    int last = -1;
};

// Read mode 0: subject by subject, the per-subject checks and counts. Where the walk needs
// no runs, only those that leave a trace are made again, in the walk's order.
int cached_subjects(ProcContext *ctx, RandomLevel *lv, WalkRuns *walk) {
    const bool runs = !walk->traced || walk_needs_runs(ctx, lv);
    for (SubjectRecord *s = lv->subjects; s; s = s->next) {
        int used = 0, last_used = -1;
        for (int i = 0; i < s->n_obs; i++) {
            int o = s->obs[i] - 1;
            if (lv == ctx->levels[ctx->n_random - 1]) static_cast<SubjectRecord **>(ctx->obs_subject)[o] = s;
            if (ctx->obs_excluded[o]) continue;
            if (runs || walk->traced[o]) {
                if (vt_pass_stopped(ctx)) return 1;
                vt_load_cached_obs(ctx, o);
                ctx->exec_mode = kProgramRunDerivatives;
                vt_run_program(ctx);
                walk->last = o;
                if (ctx->run_failed) {
                    host_message(kVtMsgs, kVtMsgProgramFailed, o + 1);
                    host_program_report_obs_error(1, ctx->run_failed, nullptr);
                    return 1;
                }
            }
            if (used == 0) {
                save_exprs(lv);
                s->first_used = o;
                lv->n_subjects_used++;
                lv->n_subjects_rep += replicate_weight(ctx);
            } else if (runs && !subject_consistent(lv, o)) {
                return 1;
            }
            used++;
            last_used = o;
        }
        lv->subject_end[s->obs[s->n_obs - 1] - 1] = 1;
        if (last_used >= 0) lv->last_used_in_subject[last_used] = 1;
        s->none_used = used == 0;
        if (used > lv->max_subject_used) lv->max_subject_used = used;
    }
    return 0;
}

// After the walks that ran only some observations: the program left with the values of the
// last observation a walk of every run would have run.
void walks_end(ProcContext *ctx, const WalkRuns &walk) {
    const RandomLevel *lv = ctx->levels[ctx->n_random - 1];
    int end = -1;
    for (const SubjectRecord *s = lv->subjects; s; s = s->next)
        for (int i = 0; i < s->n_obs; i++)
            if (!ctx->obs_excluded[s->obs[i] - 1]) end = s->obs[i] - 1;
    if (end < 0 || end == walk.last) return;
    vt_load_cached_obs(ctx, end);
    ctx->exec_mode = kProgramRunDerivatives;
    vt_run_program(ctx);
}

// Whether the one level's subjects, in list order, are runs of consecutive observations
// from the first: the subject-by-subject walk then runs the observations in data order.
bool subjects_in_data_order(const ProcContext *ctx, const RandomLevel *lv) {
    int next = 1;
    for (const SubjectRecord *s = lv->subjects; s; s = s->next)
        for (int i = 0; i < s->n_obs; i++)
            if (s->obs[i] != next++) return false;
    return next == ctx->n_obs_read + 1;
}

// The per-subject checks and counts of cached_subjects, made on the data-order walk's own
// runs when that walk visits the subjects in the same order: a program that carries no
// values between runs gives the same values again, so the second run of every usable
// observation is left out. Runs that left a trace (a counted note, PUT output) are run
// again afterwards, in the same order, so that the traces stay as the second walk left
// them; so is the last usable observation, whose values the walk left in the program.
struct InOrderSubjects {
    bool on = false;
    int used = 0, last_used = -1;
    Inconsistency first;            // the first observation that broke a subject's constants
    int32_t *again = nullptr;       // usable observations whose run left a trace, in order
    int n_again = 0;

    void observation(ProcContext *ctx, RandomLevel *lv, int o, bool usable_obs, bool trace) {
        SubjectRecord *s = static_cast<SubjectRecord **>(ctx->obs_subject)[o];
        if (o == s->obs[0] - 1) used = 0, last_used = -1;
        if (usable_obs) {
            if (used == 0) {
                save_exprs(lv);
                s->first_used = o;
                lv->n_subjects_used++;
                lv->n_subjects_rep += replicate_weight(ctx);
            } else if (first.obs < 0) {
                first = inconsistency(lv, o);
            }
            // The walk stops at the first inconsistency: nothing after it is run again.
            if (trace && (first.obs < 0 || first.obs == o)) again[n_again++] = o;
            used++;
            last_used = o;
        }
        if (o == s->obs[s->n_obs - 1] - 1) {
            lv->subject_end[o] = 1;
            if (last_used >= 0) lv->last_used_in_subject[last_used] = 1;
            s->none_used = used == 0;
            if (used > lv->max_subject_used) lv->max_subject_used = used;
        }
    }

    // The second walk's traces and last values; false after the message of an inconsistency.
    bool finish(ProcContext *ctx) {
        // The data-order walk ran the last observation last.
        int last = ctx->n_obs_read - 1;
        for (int k = 0; k < n_again; k++) {
            last = again[k];
            vt_load_cached_obs(ctx, last);
            ctx->exec_mode = kProgramRunDerivatives;
            vt_run_program(ctx);
        }
        if (first.obs >= 0) {
            inconsistency_message(first);
            return false;
        }
        int end = ctx->n_obs_read - 1;
        while (end >= 0 && ctx->obs_excluded[end]) end--;
        if (end >= 0 && end != last) {
            vt_load_cached_obs(ctx, end);
            ctx->exec_mode = kProgramRunDerivatives;
            vt_run_program(ctx);
        }
        return true;
    }
};

// Reading the data set (no cache), each level's subjects are found as the values change:
// per level the usable observations of the current subject, its last usable observation
// and its first observation.
struct ReadSubjects {
    int32_t *run_used, *last_usable, *subject_start;

    explicit ReadSubjects(ProcContext *ctx) {
        run_used = take<int32_t>(ctx, 3 * size_t(ctx->n_random));
        last_usable = run_used + ctx->n_random;
        subject_start = last_usable + ctx->n_random;
        for (int li = 0; li < ctx->n_random; li++) last_usable[li] = -1;
    }

    // Observation i (usable when ok); false after the message of an inconsistency.
    bool observation(ProcContext *ctx, int i, bool ok) {
        for (int li = 0; li < ctx->n_random; li++) {
            RandomLevel *lv = ctx->levels[li];
            int cmp = compare_previous(lv);
            if (cmp != 0) {
                if (i > 0 && !lv->order_warned && cmp < 0) {
                    host_message(kVtMsgs, ctx->cache_unavailable ? kVtMsgSubjectsUnsortedNoCache : kVtMsgSubjectsUnsorted);
                    mod_raise_severity(&ctx->severity, kStatusWarning);
                    lv->order_warned = 1;
                }
                store_previous(lv);
                if (i > 0) {
                    lv->subject_end[i - 1] = 1;
                    if (last_usable[li] >= subject_start[li]) lv->last_used_in_subject[last_usable[li]] = 1;
                }
                subject_start[li] = i;
                if (run_used[li] > lv->max_subject_used) lv->max_subject_used = run_used[li];
                run_used[li] = 0;
            }
            if (!ok) continue;
            if (run_used[li] == 0) {
                lv->n_subjects_used++;
                lv->n_subjects_rep += replicate_weight(ctx);
                save_exprs(lv);
            } else if (!subject_consistent(lv, i)) {
                return false;
            }
            run_used[li]++;
            last_usable[li] = i;
        }
        return true;
    }

    // The last subject of each level ends with the data's n observations.
    void finish(ProcContext *ctx, int n) {
        for (int li = 0; li < ctx->n_random; li++) {
            RandomLevel *lv = ctx->levels[li];
            if (run_used[li] > lv->max_subject_used) lv->max_subject_used = run_used[li];
            if (n > 0) lv->subject_end[n - 1] = 1;
            if (last_usable[li] >= subject_start[li]) lv->last_used_in_subject[last_usable[li]] = 1;
        }
    }
};

// The BY group's evaluation pool (a later group's replaces the one before), the per-
// observation maps and each level's per-group state. 0, or 1016 without memory.
int begin_group_arrays(ProcContext *ctx) {
    ctx->later_by_group = ctx->eval_pool != nullptr;
    if (ctx->eval_pool) {
        host_pool_destroy(ctx->eval_pool);
        ctx->eval_pool = nullptr;
        ctx->gh_abscissas = ctx->gh_log_weights = nullptr;
        for (int li = 0; li < ctx->n_random; li++) ctx->levels[li]->sweep_status = nullptr;
    }
    ctx->eval_pool = host_pool_create(0, 1024, 4096);
    if (!ctx->eval_pool) {
        mod_raise_severity(&ctx->severity, kStatusNoMemory);
        return kStatusNoMemory;
    }
    host_ds_rewind(ctx->input_ds, kDsRewindGroup);
    ctx->group_base = host_ds_head(ctx->input_ds)->obs_counter;

    int N = ctx->n_obs_read;
    ctx->obs_excluded = take<uint8_t>(ctx, size_t(N));
    // With the cache the outermost level's own map is this one (each observation to the
    // subject it belongs to), so it is shared rather than copied.
    if (ctx->read_mode == kVtReadCache && ctx->n_random > 0)
        ctx->obs_subject = ctx->levels[ctx->n_random - 1]->obs_subject;
    else
        ctx->obs_subject = take<SubjectRecord *>(ctx, size_t(N));
    ctx->pred_obs_flags = take<uint8_t>(ctx, size_t(N));
    ctx->subject_changes = 0;
    for (int li = 0; li < ctx->n_random; li++) {
        RandomLevel *lv = ctx->levels[li];
        lv->subject_end = take<uint8_t>(ctx, 2 * size_t(N));
        lv->last_used_in_subject = lv->subject_end + N;
        lv->n_subjects_used = lv->n_subjects_rep = lv->max_subject_used = 0;
        if (lv->subject_type != kVarCharacter) {
            const double big = kNumBig;
            std::memcpy(lv->prev_subject, &big, sizeof big);
        } else {
            std::memset(lv->prev_subject, ' ', size_t(subject_symbol(lv)->length));
        }
        if (ctx->read_mode == kVtReadDataSet) {
            lv->subject_width = 1;
            lv->subject_decimals = 0;
        }
        std::memset(lv->effects, 0, size_t(lv->n_effects) * sizeof(double));
        lv->order_warned = 0;
    }
    return 0;
}

}  // namespace

namespace {

int data_pass(ProcContext *ctx) {
    if (!vt_gather_maps(ctx)) mod_terminate(kStatusNoMemory, 0, ctx->compile_area);
    host_program_begin_pass(1, 0, 0, ctx->compile_area);
    ObsCursor *cur = ctx->input_cursor;
    std::memset(cur, 0, sizeof *cur);
    cur->ds = ctx->input_ds;
    cur->mode = kCursorModeInput;

    if (int r = begin_group_arrays(ctx)) return r;
    const int N = ctx->n_obs_read;

    // Starting values: the first group's came with the statements.
    if (ctx->later_by_group && ctx->parms_data && ctx->parms_data->bydata && ctx->parms_data->ds)
        vt_parms_data_group_start(ctx);
    for (int i = 0; i < ctx->n_params; i++)
        if (ctx->params[i].start_values) ctx->x[i] = ctx->params[i].start_values[0];

    if (ctx->read_mode == kVtReadDataSet) host_ds_rewind(ctx->input_ds, kDsRewindGroup);
    int n_used = 0;
    // The responses' mean and sum of squared deviations, updated one at a time (Welford),
    // so that large responses in small spread keep their digits.
    double y_mean = 0.0, y_squares = 0.0;
    int n_responses = 0;
    ReadSubjects read_subjects(ctx);
    // The generated binomial statements keep the trials minus the response in _m.
    const ProgramSymbol *trials_left =
        ctx->dist_code == kVtDistBinomial ? host_find_symbol("_m", 2, ctx->compile_area) : nullptr;
    // The first observation left out for a missing response, and for a missing value of the
    // model: named when no observation is left.
    int first_no_response = -1, first_no_model = -1;
    FractionalCounts fractional;
    InOrderSubjects in_order;
    in_order.on = ctx->read_mode == kVtReadCache && ctx->n_random == 1 && !ctx->keeps_program_state &&
                  subjects_in_data_order(ctx, ctx->levels[0]);
    if (in_order.on) in_order.again = take<int32_t>(ctx, size_t(N));
    // Nested levels' walks run again only what left a trace, where no level needs more.
    WalkRuns walk;
    uint8_t *traced = nullptr;
    if (ctx->read_mode == kVtReadCache && ctx->n_random > 1) {
        bool any = false;
        for (int li = 0; li < ctx->n_random; li++) any = any || !walk_needs_runs(ctx, ctx->levels[li]);
        if (any) walk.traced = traced = take<uint8_t>(ctx, size_t(N));
    }
    int i = 0;
    for (;; i++) {
        if (vt_pass_stopped(ctx)) return vt_reading_stopped(ctx);
        if (ctx->read_mode == kVtReadCache) {
            if (i >= N) break;
            vt_load_cached_obs(ctx, i);
        } else if (!vt_read_next_obs(ctx, 1)) {
            break;
        }
        ctx->exec_mode = kProgramRunDerivatives;
        bool trace = false;
        vt_run_program_traced(ctx, &trace);
        if (ctx->run_failed) {
            host_message(kVtMsgs, kVtMsgProgramFailed, i + 1);
            host_program_report_obs_error(1, ctx->run_failed, nullptr);
            mod_raise_severity(&ctx->severity, kStatusError);
            return 1;
        }
        for (int li = 0; li < ctx->n_random; li++)
            if (subject_missing(ctx->levels[li])) {
                const ProgramSymbol *sv = subject_symbol(ctx->levels[li]);
                host_message(kVtMsgs, kVtMsgSubjectMissing, i + 1, int(sv->name_len), sv->name);
                mod_raise_severity(&ctx->severity, kStatusError);
                return 1;
            }
        if (!response_possible(ctx, i, trials_left)) {
            mod_raise_severity(&ctx->severity, kStatusError);
            return 1;
        }
        if (traced) traced[i] = trace;
        bool ok = usable(ctx);
        if (ok) {
            n_used++;
            fractional.observation(ctx, i);
            if (ctx->response_value) {
                const double y = *ctx->response_value, d = y - y_mean;
                y_mean += d / ++n_responses;
                y_squares += d * (y - y_mean);
            }
        } else {
            ctx->obs_excluded[i] = 1;
            int &first = ctx->response_value && missing(*ctx->response_value) ? first_no_response : first_no_model;
            if (first < 0) first = i;
        }

        if (ctx->read_mode == kVtReadCache && ctx->n_random == 1) {
            RandomLevel *lv = ctx->levels[0];
            if (compare_previous(lv) != 0) {
                ctx->subject_changes++;
                store_previous(lv);
            }
            if (in_order.on) in_order.observation(ctx, lv, i, ok, trace);
        }
        if (ctx->read_mode == kVtReadDataSet && !read_subjects.observation(ctx, i, ok)) {
            mod_raise_severity(&ctx->severity, kStatusError);
            return 1;
        }
    }
    if (n_used == 0) {
        ParsedStatement *model = nullptr;
        vt_statements("MODEL", &model);
        const int line = model ? model->line : 0, column = model ? model->column : 0;
        if (first_no_model >= 0)
            host_message_at(kVtMsgs, kVtMsgModelMissingEverywhere, line, column, first_no_model + 1);
        else if (first_no_response >= 0)
            host_message_at(kVtMsgs, kVtMsgResponseMissingEverywhere, line, column, first_no_response + 1);
        host_message(kVtMsgs, vt_by_message(ctx, kVtMsgNoValidObs), ctx->by_label);
        mod_raise_severity(&ctx->severity, kStatusError);
        return 1;
    }
    ctx->n_obs_used = n_used;
    ctx->response_variance = n_responses > 1 && std::isfinite(y_squares) ? y_squares / (n_responses - 1) : 0.0;
    fractional.note();
    if (ctx->read_mode == kVtReadDataSet) {
        ctx->n_obs_read = i;
        read_subjects.finish(ctx, i);
    } else {
        for (int li = 0; li < ctx->n_random; li++)
            if (in_order.on ? !in_order.finish(ctx) : cached_subjects(ctx, ctx->levels[li], &walk) != 0) {
                if (vt_pass_stopped(ctx)) return vt_reading_stopped(ctx);
                mod_raise_severity(&ctx->severity, kStatusError);
                return 1;
            }
        if (walk.traced) walks_end(ctx, walk);
        if (ctx->n_random == 1 && ctx->levels[0]->n_subjects < ctx->subject_changes) host_message(kVtMsgs, kVtMsgSubjectsScattered);
        if (vt_re_arrays_wanted(ctx)) {
            ctx->re_rebuild = 1;
            int r = vt_re_arrays_release(ctx);
            if (r != 0) {
                mod_raise_severity(&ctx->severity, kStatusNoMemory);
                if (r > 4) return r;
            }
        }
    }

    if (ctx->method != kVtMethodFiro || ctx->lb || ctx->mcmc || ctx->re_out[0] || ctx->n_predict > 0) {
        for (int li = 0; li < ctx->n_random; li++) {
            RandomLevel *lv = ctx->levels[li];
            lv->n_mode_values = lv->n_subjects_used * lv->n_effects;
            if (ctx->method != kVtMethodDiscrete) ctx->subject_modes = take<double>(ctx, size_t(lv->n_mode_values));
        }
    }
    int r = vt_firo_work_arrays(ctx);
    if (r == 0) r = vt_held_state_work(ctx);
    if (r != 0) {
        mod_raise_severity(&ctx->severity, kStatusNoMemory);
        return r;
    }
    // From here on a failed fallback mode search is the user's business.
    ctx->report_eb_failures = 1;
    return 0;
}

}  // namespace

int vt_initial_data_pass(ProcContext *ctx) {
    // Stoppable since the reading began (vt_read_by_group); the start's passes are so again.
    int r = data_pass(ctx);
    if (r == 0 && vt_pass_stopped_now(ctx)) r = vt_reading_stopped(ctx);
    ctx->pass_stoppable = 0;
    return r;
}
