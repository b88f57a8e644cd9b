// The subjects of every RANDOM level in a BY group: observations grouped by SUBJECT
// value, subjects in order of first appearance, the observation-to-subject map, and
// with several levels the inner subjects split and named by their outer subject.
#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

constexpr uint32_t kGroupBlock = 0x2002;

// A pool's blocks come zero-filled, a large chunk's without a write: what is never written
// (the unused ends of the arrays sized by the observations) costs no page of memory.
template <class T>
T *take(HostMemory *pool, size_t count) {
    size_t bytes = count > 0 ? count * sizeof(T) : sizeof(T);
    return static_cast<T *>(mod_alloc(pool, bytes, kGroupBlock));
}

// The work arrays a subject record owns, in their order in the record's block. The joint
// mode search's record and arrays (its iteration, member sweeps and mode derivatives) are
// taken only with nested levels, the only models that search jointly: with one level they
// would be most of the memory of a subject of few observations, never touched.
template <class Array>
void record_arrays(const ProcContext *ctx, const RandomLevel *lv, SubjectRecord *s, SubjectJoint *j, Array array) {
    const size_t q = size_t(lv->n_effects), qq = q * (q + 1) / 2, n = size_t(ctx->n_params);
    // What every search reads and writes first, side by side (56 bytes for a single
    // effect): the mode, the joint gradient, the saved mode, the joint variance and the
    // gradient's work.
    array(&s->eb_mode, q);
    if (j) {
        for (double **p : {&j->joint_grad, &j->saved_mode, &j->joint_var}) array(p, q);
        array(&j->adj_work, 3 * qq);
    }
    for (double **p : {&s->scale_factor, &s->g_factor, &s->g_inv_factor}) array(p, qq);
    array(&s->dg_sandwich, n * qq);
    array(&s->dg, n * qq);
    if (j) {
        for (double **p : {&j->prev_mode, &j->prior_mean, &j->joint_grad_perturbed}) array(p, q);
        for (double **p : {&j->adj_factor, &j->hess_block, &j->block_swept, &j->block_addend}) array(p, qq);
        array(&j->mode_dparam, n * q);
        array(&j->block_work, q + 1);
        array(&j->block_diag, q + 1);
        array(&j->square_work, q * q);
        array(&j->hess_block_saved, qq + q + 1);
    }
    if (ctx->n_random == 1 && ctx->n_predict > 0) array(&s->pred_matrix, (q + n) * (q + n + 1) / 2);
}

// Each array in whole doubles, at least one.
size_t array_bytes(size_t count) { return (count > 0 ? count : 1) * sizeof(double); }

// The joint record's bytes at the head of a nested subject's block.
size_t joint_head_bytes(const ProcContext *ctx) {
    return ctx->n_random >= 2 ? (sizeof(SubjectJoint) + 15) & ~size_t(15) : 0;
}

// Points the record's arrays at their places in its block, from `at` on (after the
// joint record's head).
void place_arrays(const ProcContext *ctx, const RandomLevel *lv, SubjectRecord *s, SubjectJoint *j, char *at) {
    record_arrays(ctx, lv, s, j, [&](double **p, size_t count) {
        *p = reinterpret_cast<double *>(at);
        at += array_bytes(count);
    });
}

// The record's arrays (and with nested levels its joint record, first) from one block of
// the pool, zero-filled.
bool fill_record(ProcContext *ctx, const RandomLevel *lv, SubjectRecord *s, int level_index) {
    s->q = lv->n_effects;
    s->level_index = level_index;
    const size_t head = joint_head_bytes(ctx);
    SubjectJoint sizing{};
    size_t bytes = head;
    record_arrays(ctx, lv, s, head ? &sizing : nullptr, [&](double **, size_t count) { bytes += array_bytes(count); });
    char *at = take<char>(ctx->work_pool, bytes);
    if (!at) return false;
    SubjectJoint *j = head ? reinterpret_cast<SubjectJoint *>(at) : nullptr;
    s->joint = j;
    place_arrays(ctx, lv, s, j, at + head);
    return true;
}

}  // namespace

void vt_record_own_g(const ProcContext *ctx, const RandomLevel *lv, SubjectRecord *s, bool keep_values) {
    SubjectRecord own{};
    SubjectJoint own_joint{};
    place_arrays(ctx, lv, &own, &own_joint, reinterpret_cast<char *>(s->joint) + joint_head_bytes(ctx));
    const size_t q = size_t(lv->n_effects), qq = q * (q + 1) / 2, nqq = size_t(ctx->n_params) * qq;
    auto take_back = [keep_values](double *&array, double *own_array, size_t count) {
        if (keep_values && array != own_array) std::memcpy(own_array, array, count * sizeof(double));
        array = own_array;
    };
    take_back(s->g_factor, own.g_factor, qq);
    take_back(s->g_inv_factor, own.g_inv_factor, qq);
    take_back(s->dg_sandwich, own.dg_sandwich, nqq);
    take_back(s->dg, own.dg, nqq);
    take_back(s->joint->prior_mean, own_joint.prior_mean, q);
}

namespace {

// SipHash-1-3 under a key drawn for each BY group. The table only finds the subject a
// value already has: the subjects are numbered by first appearance, so no result and no
// order depends on the key. Without a secret key, values chosen to collide (a few
// seconds' search against a fixed hash) would make every look-up walk all the subjects
// before it.
struct HashKey {
    uint64_t k0, k1;
};

HashKey draw_key(const void *salt) {
    HashKey key{};
    if (getrandom(&key, sizeof key, GRND_NONBLOCK) == ssize_t(sizeof key)) return key;
    // No entropy to be had yet (early boot): the clock and an address still differ
    // from run to run, which is all an attacker must not know in advance.
    double t = host_clock_seconds();
    uint64_t z;
    std::memcpy(&z, &t, sizeof z);
    z ^= uint64_t(reinterpret_cast<uintptr_t>(salt));
    for (uint64_t *k : {&key.k0, &key.k1}) {
        z += 0x9e3779b97f4a7c15ull;
        uint64_t m = z;
        m = (m ^ (m >> 30)) * 0xbf58476d1ce4e5b9ull;
        m = (m ^ (m >> 27)) * 0x94d049bb133111ebull;
        *k = m ^ (m >> 31);
    }
    return key;
}

class SipHash {
public:
    explicit SipHash(const HashKey &k)
        : v0(k.k0 ^ 0x736f6d6570736575ull), v1(k.k1 ^ 0x646f72616e646f6dull), v2(k.k0 ^ 0x6c7967656e657261ull),
          v3(k.k1 ^ 0x7465646279746573ull) {}
    // The bytes of one value in words of 8 (their byte order does not matter: no result
    // depends on the hash), the last with the length in its top byte.
    uint64_t of(const unsigned char *p, size_t len) {
        size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            uint64_t m;
            std::memcpy(&m, p + i, sizeof m);
            block(m);
        }
        uint64_t last = uint64_t(len) << 56;
        for (size_t j = 0; i + j < len; j++) last |= uint64_t(p[i + j]) << (8 * j);
        block(last);
        v2 ^= 0xff;
        for (int r = 0; r < 3; r++) round();
        return v0 ^ v1 ^ v2 ^ v3;
    }

private:
    uint64_t v0, v1, v2, v3;
    static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void round() {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    }
    void block(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// A level's SUBJECT values, one per observation: a number, or a text, the blank-padded text
// of the declared length or, packed (ends not null), the text without its trailing blanks.
// Values group by equality (a number by ==, so -0 and 0 are one subject; a text by its bytes
// blank-padded).
struct Keys {
    const uint8_t *base;   // the first observation's value, the next `stride` bytes on
    int64_t stride;
    bool numeric;
    int len;
    HashKey key;
    const int64_t *ends = nullptr;   // packed: observation i's text ends ends[i] bytes past base
    const char *text(int i) const {
        if (ends) return reinterpret_cast<const char *>(base + (i > 0 ? ends[i - 1] : 0));
        return reinterpret_cast<const char *>(base + i * stride);
    }
    // The bytes of observation i's text before its trailing blanks.
    int text_len(int i) const {
        if (ends) return int(ends[i] - (i > 0 ? ends[i - 1] : 0));
        const char *t = text(i);
        int n = len;
        while (n > 0 && t[n - 1] == ' ') n--;
        return n;
    }
    double number(int i) const {
        double v;
        std::memcpy(&v, base + i * stride, sizeof v);
        return v;
    }
    bool equal(int a, int b) const {
        if (numeric) return number(a) == number(b);
        if (!ends) return std::memcmp(text(a), text(b), size_t(len)) == 0;
        const int la = text_len(a);
        return la == text_len(b) && std::memcmp(text(a), text(b), size_t(la)) == 0;
    }
    bool missing(int i) const {
        if (numeric) return !std::isfinite(number(i));
        return text_len(i) == 0;
    }
    uint64_t hash(int i) const {
        SipHash h(key);
        if (!numeric) return h.of(reinterpret_cast<const unsigned char *>(text(i)), size_t(ends ? text_len(i) : len));
        const double v = number(i) + 0.0;   // -0 hashes as 0
        unsigned char bytes[sizeof v];
        std::memcpy(bytes, &v, sizeof v);
        return h.of(bytes, sizeof bytes);
    }
};

// The set-up's scratch arrays, sized by the group's observations and kept from level to
// level so that their pages are touched once; they go with the pool.
struct Scratch {
    HostMemory *pool = nullptr;
    int n = 0;
    int32_t *subject = nullptr; // (n) each observation's subject, in order of first appearance
    int32_t *first = nullptr;   // (n) each subject's first observation
    int32_t *count = nullptr;   // (n + 1) each subject's observations, then their positions
    int32_t *slots = nullptr;   // open-addressing table: subject + 1, or 0
    size_t n_slots = 0;
    HashKey key{};              // of the table's hash, one per BY group
    explicit Scratch(int N) : n(N) {
        pool = host_pool_create(0, 1024, 2);
        if (!pool) return;
        subject = take<int32_t>(pool, size_t(N));
        first = take<int32_t>(pool, size_t(N));
        count = take<int32_t>(pool, size_t(N) + 1);
    }
    ~Scratch() {
        if (pool) host_pool_destroy(pool);
    }
    bool ok() const { return pool && subject && first && count; }
    // A cleared table of at least `want` slots.
    bool table(size_t want) {
        if (want > n_slots) {
            size_t size = 1024;
            while (size < want) size *= 2;
            if (!(slots = take<int32_t>(pool, size))) return false;
            n_slots = size;
        } else {
            std::memset(slots, 0, n_slots * sizeof(int32_t));
        }
        return true;
    }
};

constexpr int kGroupNoMemory = -1, kGroupStopped = -2;

// Numbers the subjects of one level in order of first appearance: w.subject per
// observation, w.first and w.count per subject. The table doubles at half full. The number
// of subjects; kGroupNoMemory, or kGroupStopped when a signal asked the run to stop.
int group_values(ProcContext *ctx, const Keys &keys, int N, Scratch &w) {
    int n_sub = 0;
    if (!w.table(1024)) return kGroupNoMemory;
    size_t mask = w.n_slots - 1;
    for (int i = 0; i < N; i++) {
        if (vt_pass_stopped(ctx, 1)) return kGroupStopped;
        size_t h = size_t(keys.hash(i)) & mask;
        int32_t s;
        while ((s = w.slots[h]) != 0 && !keys.equal(w.first[s - 1], i)) h = (h + 1) & mask;
        if (s == 0) {
            w.first[n_sub] = i;
            w.count[n_sub] = 0;
            w.slots[h] = s = ++n_sub;
            if (size_t(n_sub) * 2 > w.n_slots) {
                if (!w.table(w.n_slots * 2)) return kGroupNoMemory;
                mask = w.n_slots - 1;
                for (int t = 0; t < n_sub; t++) {
                    size_t g = size_t(keys.hash(w.first[t])) & mask;
                    while (w.slots[g] != 0) g = (g + 1) & mask;
                    w.slots[g] = t + 1;
                }
            }
        }
        w.subject[i] = s - 1;
        w.count[s - 1]++;
    }
    return n_sub;
}

// The host's own column of a data variable, where the cache reads it (vt_obs_cache.cpp).
const VtCacheSource *shown_column(const ProcContext *ctx, const ProgramSymbol *sym) {
    const ProgramSymbol *const *vars = static_cast<ProgramSymbol *const *>(ctx->data_vars);
    for (int k = 0; vars && ctx->cache_sources && k < ctx->n_data_vars; k++)
        if (vars[k] == sym) return ctx->cache_sources[k].base ? &ctx->cache_sources[k] : nullptr;
    return nullptr;
}

// One level: read the values, group them, build the records in first-appearance order,
// each with its observations ascending.
int build_level(ProcContext *ctx, int li, Scratch &w) {
    RandomLevel *lv = ctx->levels[li];
    HostMemory *pool = ctx->work_pool;
    int N = ctx->n_obs_read;
    const ProgramSymbol *sym = lv->subject_list.entries[0];
    bool numeric = lv->subject_type != kVarCharacter;
    int len = numeric ? 8 : sym->length;
    // Where the host shows the variable's column the values are read there, as the
    // transfer would deliver them; otherwise the group is read again into a copy, kept
    // only while the subjects are formed (each record keeps its own value).
    const VtCacheSource *column = shown_column(ctx, sym);
    Keys keys{nullptr, len, numeric, len, w.key};
    if (column) {
        keys.base = column->base;
        keys.stride = column->stride;
        keys.ends = column->ends;
    } else if (!numeric) {
        // Packed: one long value among short ones must not widen every observation's copy.
        const int st = vt_read_packed_texts(ctx, w.pool, &sym, 1, &keys.base, &keys.ends, true);
        if (st == kVtSubjectsStopped) host_message(kVtMsgs, vt_by_message(ctx, kVtMsgInterruptedSubjects), ctx->by_label);
        if (st != 0) return st;
    } else {
        uint8_t *copy = take<uint8_t>(w.pool, size_t(N) * size_t(len));
        if (!copy) return kStatusNoMemory;
        keys.base = copy;
        host_ds_rewind(ctx->input_ds, kDsRewindGroup);
        for (int i = 0; i < N && vt_read_next_obs(ctx, 1); i++) {
            if (vt_pass_stopped(ctx, 1)) {
                host_message(kVtMsgs, vt_by_message(ctx, kVtMsgInterruptedSubjects), ctx->by_label);
                return 2;
            }
            std::memcpy(copy + size_t(i) * size_t(len), sym->value, size_t(len));
        }
    }
    for (int i = 0; i < N; i++)
        if (keys.missing(i)) {
            host_message(kVtMsgs, kVtMsgSubjectMissing, i + 1, int(sym->name_len), sym->name);
            return kVtSubjectsStopped;
        }
    const int n_sub = group_values(ctx, keys, N, w);
    if (n_sub == kGroupStopped) {
        host_message(kVtMsgs, vt_by_message(ctx, kVtMsgInterruptedSubjects), ctx->by_label);
        return kVtSubjectsStopped;
    }
    if (n_sub < 0) return kStatusNoMemory;

    lv->obs_subject = take<SubjectRecord *>(pool, size_t(N));
    int32_t *obs = take<int32_t>(pool, size_t(N));   // every subject's list, one after another
    if (ctx->n_predict > 0 && ctx->n_random >= 2) lv->obs_aux = take<int32_t>(pool, size_t(N));
    if (!lv->obs_subject || !obs || (ctx->n_predict > 0 && ctx->n_random >= 2 && !lv->obs_aux))
        return kStatusNoMemory;
    SubjectRecord **link = &lv->subjects;
    lv->subjects = nullptr;
    lv->max_value_len = numeric ? 0 : len;
    lv->n_subjects = n_sub;
    lv->subject_width = 1;
    lv->subject_decimals = 0;
    int at = 0;
    for (int s = 0; s < n_sub; s++) {
        SubjectRecord *r = take<SubjectRecord>(pool, 1);
        if (!r || !fill_record(ctx, lv, r, li)) return kStatusNoMemory;
        const int i = w.first[s];
        if (numeric) {
            r->value_num = keys.number(i);
            vt_widen_subject_format(lv, r->value_num);
        } else {
            // Without its trailing blanks: the blank-padded value is these bytes padded.
            const int value_len = keys.text_len(i);
            if (!(r->value_chr = take<char>(pool, size_t(value_len)))) return kStatusNoMemory;
            std::memcpy(r->value_chr, keys.text(i), size_t(value_len));
            r->value_len = value_len;
        }
        r->n_obs = r->split_count = w.count[s];
        r->obs = obs + at;
        w.count[s] = at;   // from here the next free position of the subject's list
        at += r->n_obs;
        *link = r;
        link = &r->next;
    }
    for (int i = 0; i < N; i++) obs[w.count[w.subject[i]]++] = i + 1;
    for (SubjectRecord *r = lv->subjects; r; r = r->next)
        for (int k = 0; k < r->n_obs; k++) lv->obs_subject[r->obs[k] - 1] = r;
    return 0;
}

// A numeric subject's text, which names it to users: the shortest text that reads back
// as the same double ("%g" would print 1000001 and 1000002 both as 1e+06). A whole
// number that is exact in a double (the usual subject number) prints as its digits,
// written here without the formatter, which costs more than the grouping of the subject.
constexpr double kExactIntegers = 9007199254740992.0;   // 2^53: below it every whole double is exact

int value_text(char *buf, int size, double v) {
    if (!(std::fabs(v) < kExactIntegers) || v != std::trunc(v) || (v == 0 && std::signbit(v))) {
        const std::to_chars_result r = std::to_chars(buf, buf + size - 1, v);
        const int n = r.ec == std::errc() ? int(r.ptr - buf) : 0;
        buf[n] = 0;
        return n;
    }
    char digits[20];
    int n = 0;
    for (int64_t k = v < 0 ? -int64_t(v) : int64_t(v); n == 0 || k > 0; k /= 10) digits[n++] = char('0' + k % 10);
    int at = 0;
    if (v < 0) buf[at++] = '-';
    while (n > 0) buf[at++] = digits[--n];
    buf[at] = 0;
    return at;
}

void value_texts(ProcContext *ctx) {
    for (int li = 0; li < ctx->n_random; li++) {
        RandomLevel *lv = ctx->levels[li];
        for (SubjectRecord *s = lv->subjects; s; s = s->next) {
            char buf[32];
            const char *text = s->value_chr;
            int len = s->value_len;
            if (lv->subject_type != kVarCharacter) {
                text = buf;
                len = value_text(buf, int(sizeof buf), s->value_num);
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
    bool sorted = true;
    for (int i = 1; i < n && sorted; i++) sorted = !less(a[i], a[i - 1]);
    if (sorted) return;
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

// Each observation's rank of its outer subject among the subjects of the outer level,
// ordered by nested name and, where names are equal (texts with "-" in them can join into
// one name), by their order in the level: comparing ranks compares the names without the
// texts, and equal ranks are one outer subject, never two that print alike.
bool name_ranks(const RandomLevel *outer, Scratch &w, int32_t *rank) {
    int n = 0;
    for (const SubjectRecord *s = outer->subjects; s; s = s->next) n++;
    const SubjectRecord **list = take<const SubjectRecord *>(w.pool, size_t(n));
    int32_t *by_name = take<int32_t>(w.pool, size_t(n));
    if (!list || !by_name) return false;
    n = 0;
    for (const SubjectRecord *s = outer->subjects; s; s = s->next, n++) list[n] = s, by_name[n] = n;
    std::sort(by_name, by_name + n, [list](int32_t x, int32_t y) {
        const SubjectRecord *a = list[x], *b = list[y];
        const int c = compare_names(a->nested_name, a->nested_name_len, b->nested_name, b->nested_name_len);
        return c != 0 ? c < 0 : x < y;
    });
    for (int k = 0; k < n; k++)
        for (int i = 0; i < list[by_name[k]]->n_obs; i++) rank[list[by_name[k]]->obs[i] - 1] = k;
    return true;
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
int nest_subjects(ProcContext *ctx, Scratch &w) {
    HostMemory *pool = ctx->work_pool;
    int top = ctx->n_random - 1;
    for (SubjectRecord *s = ctx->levels[top]->subjects; s; s = s->next) {
        s->nested_name = static_cast<char *>(mod_alloc(pool, size_t(s->value_text_len) + 1, kGroupBlock));
        if (!s->nested_name) return kStatusNoMemory;
        std::memcpy(s->nested_name, s->value_text, size_t(s->value_text_len));
        s->nested_name_len = s->value_text_len;
    }
    int32_t *rank = w.subject;   // free once the levels are built
    int32_t *buf = w.first;
    for (int li = top - 1; li >= 0; li--) {
        RandomLevel *lv = ctx->levels[li];
        SubjectRecord **outer_of = ctx->levels[li + 1]->obs_subject;
        if (!name_ranks(ctx->levels[li + 1], w, rank)) return kStatusNoMemory;
        // First pass: sort by outer name, split where the outer subject changes.
        auto name_less = [rank](int32_t x, int32_t y) { return rank[x - 1] < rank[y - 1]; };
        for (SubjectRecord *s = lv->subjects, *next; s; s = next) {
            next = s->next;
            if (s->n_obs > 1) stable_merge_sort(s->obs, buf, s->n_obs, name_less);
            const SubjectRecord *F = outer_of[s->obs[0] - 1];
            int32_t name = rank[s->obs[0] - 1];
            if (!set_nested_name(pool, s, F)) return kStatusNoMemory;
            SubjectRecord *cur = s;
            cur->split_count = 0;
            for (int i = 0; i < s->n_obs; i++) {
                if (rank[s->obs[i] - 1] == name) {
                    cur->split_count++;
                    continue;
                }
                const SubjectRecord *o = outer_of[s->obs[i] - 1];
                SubjectRecord *t = take<SubjectRecord>(pool, 1);
                if (!t) return kStatusNoMemory;
                t->value_num = s->value_num;
                if (s->value_chr) {
                    if (!(t->value_chr = take<char>(pool, size_t(s->value_len)))) return kStatusNoMemory;
                    std::memcpy(t->value_chr, s->value_chr, size_t(s->value_len));
                    t->value_len = s->value_len;
                }
                t->value_text = s->value_text;
                t->value_text_len = s->value_text_len;
                if (!set_nested_name(pool, t, o)) return kStatusNoMemory;
                t->split_count = 1;
                t->next = cur->next;
                cur->next = t;
                cur = t;
                name = rank[s->obs[i] - 1];
                lv->n_subjects++;
            }
        }
        // Second pass: each original keeps its first run; the new records after it
        // take the following runs of its sorted numbers, which stay where they are.
        const int32_t *saved = nullptr;
        for (SubjectRecord *s = lv->subjects; s; s = s->next) {
            if (s->n_obs > 0) {
                saved = s->obs + s->split_count;
                s->n_obs = s->split_count;
                continue;
            }
            if (!fill_record(ctx, lv, s, li)) return kStatusNoMemory;
            s->obs = const_cast<int32_t *>(saved);
            saved += s->split_count;
            s->n_obs = s->split_count;
            for (int i = 0; i < s->n_obs; i++) lv->obs_subject[s->obs[i] - 1] = s;
        }
    }
    return 0;
}

// An outer subject's observations listed inner subject by inner subject, in the order
// the inner subjects first occur in it.
bool outer_obs_order(ProcContext *ctx, Scratch &w) {
    // The flags a subject set are cleared after it, not the whole array before each
    // subject: that would cost observations times subjects.
    uint8_t *flag = reinterpret_cast<uint8_t *>(w.subject);
    int32_t *list = w.first;
    std::memset(flag, 0, size_t(ctx->n_obs_read));
    for (int li = 1; li < ctx->n_random; li++) {
        SubjectRecord **inner_of = ctx->levels[li - 1]->obs_subject;
        for (SubjectRecord *s = ctx->levels[li]->subjects; s; s = s->next) {
            int n = 0;
            for (int i = 0; i < s->n_obs; i++) {
                int k = s->obs[i];
                if (flag[k - 1]) continue;
                const SubjectRecord *t = inner_of[k - 1];
                for (int j = 0; j < t->n_obs && n < s->n_obs; j++) {
                    list[n++] = t->obs[j];
                    flag[t->obs[j] - 1] = 1;
                }
            }
            std::memcpy(s->obs, list, size_t(n) * sizeof(int32_t));
            for (int i = 0; i < n; i++) flag[s->obs[i] - 1] = 0;
        }
    }
    return true;
}

}  // namespace

int vt_subject_structure(ProcContext *ctx) {
    int N = ctx->n_obs_read;
    if (N == 0) {
        host_message(kVtMsgs, vt_by_message(ctx, kVtMsgNoValidObs), ctx->by_label);
        return kVtSubjectsStopped;
    }
    Scratch w(N);
    if (!w.ok()) return kStatusNoMemory;
    w.key = draw_key(&w);
    // The grouping answers a signal as the reading around it does (an observation a unit of
    // work): a BY group it stops ends before its fit, with nothing computed to lose.
    for (int li = 0; li < ctx->n_random; li++) {
        int r = build_level(ctx, li, w);
        if (r != 0) return r;
    }
    value_texts(ctx);
    if (ctx->n_random >= 2) {
        if (nest_subjects(ctx, w) != 0) return kStatusNoMemory;
        if (!outer_obs_order(ctx, w)) return kStatusNoMemory;
    }
    if (ctx->reobsinfo) vt_reparameters_table(ctx);
    return 0;
}
