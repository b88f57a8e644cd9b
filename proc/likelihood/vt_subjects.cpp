// The subjects of every RANDOM level in a BY group: observations grouped by SUBJECT
// value, subjects in order of first appearance, the observation-to-subject map, and
// with several levels the inner subjects split and named by their outer subject.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

constexpr uint32_t kGroupBlock = 0x2002;

// Sort keys: a numeric value or a blank-padded text of the level's declared length.
struct Keys {
    const double *num;
    const char *const *chr;
    int len;
    bool less(int a, int b) const {
        if (num) return num[a] < num[b];
        return std::memcmp(chr[a], chr[b], size_t(len)) < 0;
    }
};

// Sorts perm[0..n) by less, skipped when ascending. Not stable: equal keys are ordered
// by the caller. (A diminishing-gap insertion sort with halving gaps was quadratic on
// subject values that repeat in a cycle, as class numbers within schools do.)
template <class Less>
void gap_sort(int32_t *perm, int n, Less less) {
    bool sorted = true;
    for (int i = 1; i < n && sorted; i++)
        if (less(perm[i], perm[i - 1])) sorted = false;
    if (!sorted) std::sort(perm, perm + n, less);
}

// A pool's blocks come zero-filled, a large chunk's without a write: what is never written
// (the unused ends of the arrays sized by the observations) costs no page of memory.
template <class T>
T *take(HostMemory *pool, size_t count) {
    size_t bytes = count > 0 ? count * sizeof(T) : sizeof(T);
    return static_cast<T *>(mod_alloc(pool, bytes, kGroupBlock));
}

// The work arrays a subject record owns. The joint mode search's record and arrays (its
// iteration, member sweeps and mode derivatives) are taken only with nested levels, the
// only models that search jointly: with one level they would be most of the memory of
// a subject of few observations, never touched.
bool fill_record(ProcContext *ctx, const RandomLevel *lv, SubjectRecord *s, int level_index) {
    HostMemory *pool = ctx->work_pool;
    int q = lv->n_effects, qq = q * (q + 1) / 2, n = ctx->n_params;
    s->q = q;
    s->level_index = level_index;
    double **vq[] = {&s->eb_mode};
    for (double **p : vq)
        if (!(*p = take<double>(pool, size_t(q)))) return false;
    double **vqq[] = {&s->scale_factor, &s->g_factor, &s->g_inv_factor};
    for (double **p : vqq)
        if (!(*p = take<double>(pool, size_t(qq)))) return false;
    if (!(s->dg_sandwich = take<double>(pool, size_t(n) * qq)) || !(s->dg = take<double>(pool, size_t(n) * qq)))
        return false;
    if (ctx->n_random >= 2) {
        SubjectJoint *j = s->joint = take<SubjectJoint>(pool, 1);
        if (!j) return false;
        double **joint_q[] = {&j->aux_vector, &j->prev_mode, &j->saved_mode, &j->prior_mean,
                              &j->joint_grad, &j->joint_var, &j->joint_grad_perturbed};
        for (double **p : joint_q)
            if (!(*p = take<double>(pool, size_t(q)))) return false;
        double **joint_qq[] = {&j->adj_factor, &j->hess_block, &j->block_swept, &j->block_addend};
        for (double **p : joint_qq)
            if (!(*p = take<double>(pool, size_t(qq)))) return false;
        if (!(j->adj_work = take<double>(pool, 3 * size_t(qq))) || !(j->mode_dparam = take<double>(pool, size_t(n) * q)) ||
            !(j->block_work = take<double>(pool, size_t(q) + 1)) || !(j->block_diag = take<double>(pool, size_t(q) + 1)) ||
            !(j->square_work = take<double>(pool, size_t(q) * q)) ||
            !(j->hess_block_saved = take<double>(pool, size_t(qq) + q + 1)))
            return false;
    }
    if (ctx->n_random == 1 && ctx->n_predict > 0 &&
        !(s->pred_matrix = take<double>(pool, size_t(q + n) * (q + n + 1) / 2)))
        return false;
    return true;
}

// One level: read the values, group them, build the records in first-appearance order.
int build_level(ProcContext *ctx, int li) {
    RandomLevel *lv = ctx->levels[li];
    HostMemory *pool = ctx->work_pool;
    int N = ctx->n_obs_read;
    const ProgramSymbol *sym = lv->subject_list.entries[0];
    bool numeric = lv->subject_type != kVarCharacter;
    int len = numeric ? 8 : sym->length;
    HostMemory *tmp = host_pool_create(0, 1024, 2);
    if (!tmp) return kStatusNoMemory;
    int result = 0;
    double *num = nullptr;
    char **chr = nullptr;
    int32_t *perm = take<int32_t>(tmp, size_t(N));
    int32_t *first = take<int32_t>(tmp, size_t(N));   // subject start positions in sorted order
    int32_t *order = take<int32_t>(tmp, size_t(N));
    // The values are needed only while the subjects are formed: each record keeps its own.
    if (numeric)
        num = take<double>(tmp, size_t(N));
    else
        chr = take<char *>(tmp, size_t(N));
    if (!perm || !first || !order || (!num && !chr)) result = kStatusNoMemory;

    if (result == 0) {
        host_ds_rewind(ctx->input_ds, kDsRewindGroup);
        for (int i = 0; i < N && vt_read_next_obs(ctx, 1); i++) {
            bool missing;
            if (numeric) {
                std::memcpy(&num[i], sym->value, sizeof(double));
                missing = !std::isfinite(num[i]);
            } else {
                chr[i] = static_cast<char *>(mod_alloc(tmp, size_t(len) + 1, kGroupBlock));
                if (!chr[i]) {
                    result = kStatusNoMemory;
                    break;
                }
                std::memcpy(chr[i], sym->value, size_t(len));
                missing = true;
                for (int k = 0; k < len && missing; k++)
                    if (chr[i][k] != ' ') missing = false;
            }
            if (missing) {
                host_message(kVtMsgs, kVtMsgSubjectMissing, i + 1);
                result = 2;
                break;
            }
            perm[i] = i;
        }
    }
    if (result == 0) {
        Keys keys{num, chr, len};
        gap_sort(perm, N, [&](int a, int b) { return keys.less(a, b); });
        // Subjects as runs of equal values; within a run the observation numbers, and
        // the runs by their smallest observation.
        int n_sub = 0;
        for (int k = 0; k < N; k++) {
            bool fresh = k == 0 || (numeric ? num[perm[k]] != num[perm[k - 1]]
                                            : std::memcmp(chr[perm[k]], chr[perm[k - 1]], size_t(len)) != 0);
            if (fresh) first[n_sub++] = k;
        }
        for (int s = 0; s < n_sub; s++) {
            int a = first[s], b = s + 1 < n_sub ? first[s + 1] : N;
            gap_sort(perm + a, b - a, [](int x, int y) { return x < y; });
            order[s] = s;
        }
        gap_sort(order, n_sub, [&](int x, int y) { return perm[first[x]] < perm[first[y]]; });

        lv->obs_number = take<int32_t>(pool, size_t(N));
        lv->obs_subject = take<SubjectRecord *>(pool, size_t(N));
        if (ctx->n_predict > 0 && ctx->n_random >= 2) lv->obs_aux = take<int32_t>(pool, size_t(N));
        if (!lv->obs_number || !lv->obs_subject || (ctx->n_predict > 0 && ctx->n_random >= 2 && !lv->obs_aux))
            result = kStatusNoMemory;
        SubjectRecord **link = &lv->subjects;
        lv->subjects = nullptr;
        lv->max_value_len = numeric ? 0 : len;
        for (int t = 0; t < n_sub && result == 0; t++) {
            int s = order[t];
            int a = first[s], b = s + 1 < n_sub ? first[s + 1] : N;
            // The scratch list serves the nesting of several levels only.
            SubjectRecord *r = take<SubjectRecord>(pool, 1);
            if (!r || !(r->obs = take<int32_t>(pool, size_t(b - a))) ||
                (ctx->n_random >= 2 && !(r->obs_scratch = take<int32_t>(pool, size_t(b - a)))) ||
                !fill_record(ctx, lv, r, li)) {
                result = kStatusNoMemory;
                break;
            }
            if (numeric) {
                r->value_num = num[perm[a]];
            } else {
                if (!(r->value_chr = take<char>(pool, size_t(len)))) {
                    result = kStatusNoMemory;
                    break;
                }
                std::memcpy(r->value_chr, chr[perm[a]], size_t(len));
                r->value_len = len;
            }
            r->n_obs = r->split_count = b - a;
            for (int k = a; k < b; k++) {
                int obs = perm[k] + 1;
                r->obs[k - a] = obs;
                lv->obs_subject[obs - 1] = r;
                lv->obs_number[obs - 1] = obs;
            }
            *link = r;
            link = &r->next;
        }
        lv->n_subjects = n_sub;
    }
    host_pool_destroy(tmp);
    return result;
}

void value_texts(ProcContext *ctx) {
    for (int li = 0; li < ctx->n_random; li++) {
        RandomLevel *lv = ctx->levels[li];
        for (SubjectRecord *s = lv->subjects; s; s = s->next) {
            char buf[32];
            const char *text = s->value_chr;
            int len = s->value_len;
            if (lv->subject_type != kVarCharacter) {
                int n = host_format(buf, sizeof buf, "%g", s->value_num);
                int trimmed = 0, start = 0;
                mod_justify_field(buf, n < int(sizeof buf) ? n : int(sizeof buf) - 1, 'n', &trimmed, &start);
                text = buf + start;
                len = trimmed;
            }
            s->value_text = static_cast<char *>(mod_alloc(ctx->work_pool, size_t(len) + 1, kGroupBlock));
            if (!s->value_text) return;
            std::memcpy(s->value_text, text, size_t(len));
            s->value_text_len = len;
        }
    }
}

// Text comparison of two names, the shorter blank-padded, unsigned bytes.
int compare_names(const char *a, int la, const char *b, int lb) {
    int n = la > lb ? la : lb;
    for (int i = 0; i < n; i++) {
        unsigned char x = i < la ? uint8_t(a[i]) : ' ', y = i < lb ? uint8_t(b[i]) : ' ';
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Sorts a[0..n) by less, keeping equal elements in their order (buf holds n). An inner
// subject's observations come in data order, which names in text order seldom follow
// (school 10 sorts before school 2): the sort must stay n log n on such input.
template <class Less>
void stable_merge_sort(int32_t *a, int32_t *buf, int n, Less less) {
    for (int width = 1; width < n; width *= 2) {
        for (int lo = 0; lo < n; lo += 2 * width) {
            const int mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            int i = lo, j = mid, k = lo;
            while (i < mid && j < hi) buf[k++] = less(a[j], a[i]) ? a[j++] : a[i++];
            while (i < mid) buf[k++] = a[i++];
            while (j < hi) buf[k++] = a[j++];
        }
        std::memcpy(a, buf, size_t(n) * sizeof(int32_t));
    }
}

// "outer-value" for a subject of an inner level.
bool set_nested_name(HostMemory *pool, SubjectRecord *s, const SubjectRecord *outer) {
    int len = outer->nested_name_len + 1 + s->value_text_len;
    char *name = static_cast<char *>(mod_alloc(pool, size_t(len) + 1, kGroupBlock));
    if (!name) return false;
    std::memcpy(name, outer->nested_name, size_t(outer->nested_name_len));
    name[outer->nested_name_len] = '-';
    std::memcpy(name + outer->nested_name_len + 1, s->value_text, size_t(s->value_text_len));
    s->nested_name = name;
    s->nested_name_len = len;
    return true;
}

// Splits each inner subject by the outer subjects its observations belong to and names
// every subject by its chain of outer values. 0, or 1016 when memory runs out.
int nest_subjects(ProcContext *ctx) {
    HostMemory *pool = ctx->work_pool;
    HostMemory *tmp = host_pool_create(0, 1024, 6);
    if (!tmp) return kStatusNoMemory;
    int result = 0;
    int top = ctx->n_random - 1;
    for (SubjectRecord *s = ctx->levels[top]->subjects; s && result == 0; s = s->next) {
        s->nested_name = static_cast<char *>(mod_alloc(pool, size_t(s->value_text_len) + 1, kGroupBlock));
        if (!s->nested_name) {
            result = kStatusNoMemory;
            break;
        }
        std::memcpy(s->nested_name, s->value_text, size_t(s->value_text_len));
        s->nested_name_len = s->value_text_len;
    }
    for (int li = top - 1; li >= 0 && result == 0; li--) {
        RandomLevel *lv = ctx->levels[li];
        SubjectRecord **outer_of = ctx->levels[li + 1]->obs_subject;
        auto outer = [&](int obs) { return outer_of[obs - 1]; };
        // First pass: sort by outer name, split where the outer subject changes.
        auto name_less = [&](int32_t x, int32_t y) {
            const SubjectRecord *a = outer(x), *b = outer(y);
            return compare_names(a->nested_name, a->nested_name_len, b->nested_name, b->nested_name_len) < 0;
        };
        for (SubjectRecord *s = lv->subjects, *next; s && result == 0; s = next) {
            next = s->next;
            if (s->n_obs > 1) {
                int32_t *buf = take<int32_t>(tmp, size_t(s->n_obs));
                if (!buf) {
                    result = kStatusNoMemory;
                    break;
                }
                stable_merge_sort(s->obs, buf, s->n_obs, name_less);
            }
            const SubjectRecord *F = outer(s->obs[0]);
            if (!set_nested_name(pool, s, F)) {
                result = kStatusNoMemory;
                break;
            }
            SubjectRecord *cur = s;
            cur->split_count = 0;
            for (int i = 0; i < s->n_obs; i++) {
                const SubjectRecord *o = outer(s->obs[i]);
                if (compare_names(o->nested_name, o->nested_name_len, F->nested_name, F->nested_name_len) == 0) {
                    cur->split_count++;
                    continue;
                }
                SubjectRecord *t = take<SubjectRecord>(pool, 1);
                if (!t) {
                    result = kStatusNoMemory;
                    break;
                }
                t->value_num = s->value_num;
                if (s->value_chr) {
                    if (!(t->value_chr = take<char>(pool, size_t(s->value_len)))) {
                        result = kStatusNoMemory;
                        break;
                    }
                    std::memcpy(t->value_chr, s->value_chr, size_t(s->value_len));
                    t->value_len = s->value_len;
                }
                t->value_text = s->value_text;
                t->value_text_len = s->value_text_len;
                if (!set_nested_name(pool, t, o)) {
                    result = kStatusNoMemory;
                    break;
                }
                t->split_count = 1;
                t->next = cur->next;
                cur->next = t;
                cur = t;
                F = o;
                lv->n_subjects++;
            }
        }
        // Second pass: each original keeps its first run; the new records after it
        // take the following runs of its sorted numbers.
        const int32_t *saved = nullptr;
        for (SubjectRecord *s = lv->subjects; s && result == 0; s = s->next) {
            if (s->n_obs > 0) {
                if (s->split_count < s->n_obs) {
                    int32_t *rest = take<int32_t>(tmp, size_t(s->n_obs));
                    int32_t *mine = take<int32_t>(pool, size_t(s->split_count));
                    int32_t *scratch = take<int32_t>(pool, size_t(s->split_count));
                    if (!rest || !mine || !scratch) {
                        result = kStatusNoMemory;
                        break;
                    }
                    std::memcpy(rest, s->obs, size_t(s->n_obs) * sizeof(int32_t));
                    std::memcpy(mine, s->obs, size_t(s->split_count) * sizeof(int32_t));
                    s->obs = mine;
                    s->obs_scratch = scratch;
                    saved = rest + s->split_count;
                }
                s->n_obs = s->split_count;
                continue;
            }
            if (!(s->obs = take<int32_t>(pool, size_t(s->split_count))) ||
                !(s->obs_scratch = take<int32_t>(pool, size_t(s->split_count))) || !fill_record(ctx, lv, s, li)) {
                result = kStatusNoMemory;
                break;
            }
            std::memcpy(s->obs, saved, size_t(s->split_count) * sizeof(int32_t));
            saved += s->split_count;
            s->n_obs = s->split_count;
            for (int i = 0; i < s->n_obs; i++) {
                lv->obs_subject[s->obs[i] - 1] = s;
                lv->obs_number[s->obs[i] - 1] = s->obs[i];
            }
        }
    }
    host_pool_destroy(tmp);
    return result;
}

// An outer subject's observations listed inner subject by inner subject, in the order
// the inner subjects first occur in it.
bool outer_obs_order(ProcContext *ctx) {
    int N = ctx->n_obs_read;
    uint8_t *flag = take<uint8_t>(ctx->work_pool, size_t(N));
    if (!flag) return false;
    // The flags a subject set are cleared after it, not the whole array before each
    // subject: that would cost observations times subjects.
    std::memset(flag, 0, size_t(N));
    for (int li = 1; li < ctx->n_random; li++) {
        SubjectRecord **inner_of = ctx->levels[li - 1]->obs_subject;
        for (SubjectRecord *s = ctx->levels[li]->subjects; s; s = s->next) {
            int n = 0;
            for (int i = 0; i < s->n_obs; i++) {
                int k = s->obs[i];
                if (flag[k - 1]) continue;
                const SubjectRecord *t = inner_of[k - 1];
                for (int j = 0; j < t->n_obs && n < s->n_obs; j++) {
                    s->obs_scratch[n++] = t->obs[j];
                    flag[t->obs[j] - 1] = 1;
                }
            }
            std::memcpy(s->obs, s->obs_scratch, size_t(n) * sizeof(int32_t));
            for (int i = 0; i < n; i++) flag[s->obs[i] - 1] = 0;
        }
    }
    mod_free_any(ctx->work_pool, flag);
    return true;
}

}  // namespace

int vt_subject_structure(ProcContext *ctx) {
    int N = ctx->n_obs_read;
    if (N == 0) {
        host_message(kVtMsgs, kVtMsgNoValidObs, ctx->by_label);
        return 2;
    }
    for (int li = 0; li < ctx->n_random; li++) {
        int r = build_level(ctx, li);
        if (r != 0) return r;
    }
    value_texts(ctx);
    if (ctx->n_random >= 2) {
        if (nest_subjects(ctx) != 0) return kStatusNoMemory;
        if (!outer_obs_order(ctx)) return kStatusNoMemory;
    }
    if (ctx->reobsinfo) vt_reparameters_table(ctx);
    return 0;
}
