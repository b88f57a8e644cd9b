// The asymmetries of a finite-difference Hessian left by the gradient test, shown three
// ways: their distribution (ResDistr), the matrix with the entries below a robust
// threshold blanked (SymDif, with its note) and the largest ones ranked (SymDifRO).
#include "nlp/diagnostics/diag_internal.h"

#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"

namespace {

// Classes of the distribution: 6 to 50 of a quarter unit, else 6 or 50 of the spread,
// which can reach 52 when the values have both signs.
constexpr int kMaxClasses = 52;
// Sizes the ranking buffers and also sets which order statistic caps the threshold in
// blanked_matrix, so a change here affects both tables.
constexpr int kRanked = 10;
constexpr double kBoundZero = 1.110223024625157e-14;    // a class bound this close to 0 is 0
// The square root of 2^-53.
constexpr double kRankFloor = 1.053671212772351e-8;     // absolute and relative floor of a ranked entry

// All five pointers lead into one pool made by nlp_asymmetry_tables and become invalid when it is
// destroyed.
struct Analysis {
    int *counts;        // [kMaxClasses]
    double *values;     // [kRanked] ranked values
    int *rows, *cols;   // [kRanked] their positions
    double *copy;       // [P] working copy of the matrix
};

// Must stay in step with the allocations in nlp_asymmetry_tables. For P = 6 it gives 208 + 80 + 40
// + 40 + 48 = 416 bytes.
int64_t analysis_bytes(long P) {
    return 4 * kMaxClasses + 8 * kRanked + 4 * kRanked + 4 * kRanked + 8 * static_cast<int64_t>(P);
}

// Shell's sort, ascending.
void shell_sort(double *a, long P) {
    // The gap halves down to 1 (5, 2, 1 for ten values); the last pass is a plain insertion sort,
    // which guarantees the order.
    for (long g = P / 2; g > 0; g /= 2)
        for (long l = g; l < P; ++l)
            for (long k = l; k >= g && a[k - g] > a[k]; k -= g) {
                double t = a[k];
                a[k] = a[k - g];
                a[k - g] = t;
            }
}

// Class i runs from s0 + i * w to s0 + (i + 1) * w, lower bound included.
struct Histogram {
    int nb = 0;           // 0: no histogram
    double w = 0, s0 = 0;
};

// Finds the range of M, picks a class width from it and then counts the entries. counts needs room
// for kMaxClasses, and is left unset when the result has nb = 0.
Histogram classes(const double *M, long P, int *counts) {
    Histogram hg;
    double lo = kNumBig, hi = -kNumBig;
    for (long k = 0; k < P; ++k) {
        if (M[k] < lo) lo = M[k];
        if (M[k] > hi) hi = M[k];
    }
    // A spread that is not a finite number has no classes.
    if (!(hi - lo <= kNumBig)) return hg;
    // When the values have both signs, the bounds are put on whole multiples of the width, so that
    // zero is itself a bound.
    const bool mixed = lo < 0 && hi > 0;
    // The first count on quarter units, in doubles: a wide spread must not overflow an int.
    double nbd = mixed ? std::trunc(4 * hi) + 1 - (std::trunc(4 * lo) - 1) : std::trunc(4 * (hi - lo)) + 1;
    double w = 0.25;
    int nb, k0 = 0;
    // For values from -0.6 to 1.1 the count is 5 - (-3) = 8 with k0 = -3, which gives classes from
    // -0.75 to 1.25.
    if (nbd >= 6 && nbd <= 50) {
        nb = static_cast<int>(nbd);
        if (mixed) k0 = static_cast<int>(std::trunc(4 * lo)) - 1;
    } else {
        // The two extra classes come from rounding outward at both ends. For values from -10 to 10
        // the quarter units would give 82 classes, so w = 20 / 50 = 0.4, k0 = -26 and nb = 26 + 26
        // = 52, the capacity of counts.
        w = (hi - lo) / (nbd < 6 ? 6.0 : 50.0);
        // All entries equal, or nearly so: there is no usable width, and the caller leaves the
        // table out.
        if (w <= kNumMinNormal) return hg;
        if (mixed) {
            k0 = static_cast<int>(std::trunc(lo / w)) - 1;
            nb = static_cast<int>(std::trunc(hi / w)) + 1 - k0;
        } else {
            nb = static_cast<int>(std::trunc((hi - lo) / w)) + 1;
        }
    }
    VT_ASSERT(nb >= 1 && nb <= kMaxClasses);
    hg.nb = nb;
    hg.w = w;
    // With one sign only, the classes are centred on the middle of the range. From 0 to 2 there
    // are 9 classes of 0.25, starting at 1 - 1.125 = -0.125.
    hg.s0 = mixed ? k0 * w : (hi + lo) / 2 - nb * w / 2;
    for (int i = 0; i < nb; ++i) counts[i] = 0;
    for (long k = 0; k < P; ++k) {
        // The upper bound is built by repeated addition with the same snap to zero as in
        // distribution_table, so the counts agree with the bounds printed there. A value equal to
        // a bound belongs to the class above it.
        double e = hg.s0 + w;
        int i = 0;
        while (i < nb) {
            if (std::fabs(e) <= kBoundZero) e = 0.0;
            if (e > M[k]) break;
            ++i;
            e += w;
        }
        // An entry that passes every bound through rounding goes to the last class, so the counts
        // still add up to P.
        counts[i < nb - 1 ? i : nb - 1] += 1;
    }
    return hg;
}

void distribution_table(NlpProblem *p, const Histogram &hg, const int *counts, long P) {
    int cmax = 1;
    for (int i = 0; i < hg.nb; ++i)
        if (counts[i] > cmax) cmax = counts[i];
    // The bar gets 31 places less the digits of the largest count beyond its first. For a largest
    // count of 250, digits = 2 and scale = 249 / 29 + 1 = 9, so the longest bar is 250 / 9 = 27.
    // Starting cmax at 1 keeps the logarithm defined.
    const int digits = static_cast<int>(std::log10(static_cast<float>(cmax)));
    const int scale = (cmax - 1) / (31 - digits) + 1;

    double lower = 0, upper = 0, pct = 0;
    int number = 0, cast = 0;
    char dash = '-';
    char bar[3] = {' ', ' ', ' '};
    host_message_text(bar, 3, kNlpMsgs, kNlpMsgBarChar);
    ModTableWriter t = nlp_table_writer(p);
    if (!mod_table_create(t, {.name = "ResDistr", .label = kNlpMsgTableResdistr, .create_option = true})) return;
    mod_table_title(t, "TitleText2", host_message_object(kNlpMsgs, kNlpMsgTitleResdistr, scale, scale == 1 ? "" : "s"));
    // The columns are given the addresses of these locals, so the loop below sets the variables
    // and then asks for a row.
    mod_table_column(t, {kOutTypeDouble, "LowerB", &lower});
    mod_table_column(t, {kOutTypeFixedText, "Dash", &dash, 1});
    mod_table_column(t, {kOutTypeDouble, "UpperB", &upper});
    mod_table_column(t, {kOutTypeInt4, "Number", &number});
    mod_table_column(t, {kOutTypeDouble, "Pct", &pct});
    mod_table_column(t, {kOutTypeFixedText, "Bar", bar, 3});
    mod_table_column(t, {kOutTypeInt4, "Cast", &cast});
    mod_table_columns_end(t);
    mod_table_template(t, "Lume.NLP.ResDistr");
    double v = hg.s0;
    for (int k = 0; k < hg.nb && !t.failed; ++k) {
        lower = std::fabs(v) <= kBoundZero ? 0.0 : v;
        upper = v + hg.w;
        if (std::fabs(upper) <= kBoundZero) upper = 0.0;
        v = upper;
        number = counts[k];
        pct = static_cast<double>(counts[k]) / static_cast<double>(P) * 100.0;
        // Integer division: a class with fewer values than scale, such as 8 at a scale of 9, gets
        // 0 here although its Number is not zero.
        cast = counts[k] / scale;
        mod_table_row(t);
    }
    mod_table_finish(t);
}

// The matrix with every entry below the threshold shown as missing, and the note with
// the threshold: the median plus the median deviation from it, but never above the
// tenth-largest entry.
void blanked_matrix(NlpProblem *p, const double *M, double *a, long P) {
    // The work array a serves three times: for the sorted magnitudes, for the sorted deviations
    // and for the matrix to print. M is only read, because the ranking still needs it.
    const int n = p->n;
    for (long k = 0; k < P; ++k) a[k] = std::fabs(M[k]);
    shell_sort(a, P);
    // The position counts off-diagonal entries only: for n = 10, P = 55 and im = 45 / 2 = 22.
    const long im = (P - n) / 2;
    const double med = a[im];
    // Must be taken before a is overwritten with the deviations. For n = 10 it is a[45]; for n =
    // 4, P - 10 = 0 lies below im = 3, so the median itself is the cap.
    const double top = a[P - kRanked > im ? P - kRanked : im];
    for (long k = 0; k < P; ++k) a[k] = std::fabs(a[k] - med);
    shell_sort(a, P);
    const double dev = a[im];
    const double t = dev + med < top ? dev + med : top;
    // Only entries strictly below t are blanked. Since t never exceeds top, the ten largest
    // magnitudes stay visible whenever top is a[P - kRanked].
    for (long k = 0; k < P; ++k) a[k] = std::fabs(M[k]) < t ? num_missing : M[k];
    nlp_print_matrix(p->output, "SymDif", 0, n, a, p->param_names, kNlpMsgTitleSymdif, kNlpMsgTableSymdif);
    diag_note(p, host_message_object(kNlpMsgs, kNlpMsgSymdifThreshold, t), true, 99);
}

// A parameter's name for a label: its own, or X and its number.
int label_name(const NlpProblem *p, int i, char *made, const char **text) {
    // The returned text may point into made, which needs 8 bytes, so a second call with the same
    // buffer overwrites the first name. The length must be used with it, as the text need not be
    // terminated.
    if (p->param_names) {
        *text = p->param_names[i].text;
        return p->param_names[i].len;
    }
    host_make_indexed_name(made, "X", i + 1);
    *text = made;
    return static_cast<int>(num_text_length(made, 8));
}

// The largest entries, ranked (ties in storage order), with labels "row,column".
void ranked_entries(NlpProblem *p, const double *M, Analysis &an) {
    const int n = p->n;
    const long P = num_packed_length(n);
    // At most half of the entries are ranked: 3 of the 6 for n = 3, and none for n = 1.
    const int K = P / 2 < kRanked ? static_cast<int>(P / 2) : kRanked;
    int listed = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            const double v = M[num_packed_index(i, j)];
            // Keeps the list sorted by falling magnitude. The strict comparison puts a new entry
            // behind equal ones already listed.
            int pos = 0;
            while (pos < listed && !(std::fabs(v) > std::fabs(an.values[pos]))) ++pos;
            if (pos >= K) continue;
            const int last = listed < K ? listed : K - 1;
            // Shifts the smaller entries down by one; once the list is full, its last entry drops
            // out.
            for (int q = last; q > pos; --q) {
                an.values[q] = an.values[q - 1];
                an.rows[q] = an.rows[q - 1];
                an.cols[q] = an.cols[q - 1];
            }
            an.values[pos] = v;
            an.rows[pos] = i;
            an.cols[pos] = j;
            if (listed < K) ++listed;
        }
    int kept = 0;
    // The list is sorted, so the first entry that fails ends it. With a largest magnitude of 1000
    // the relative floor is about 1.05e-5 and outweighs the absolute one.
    while (kept < listed && std::fabs(an.values[kept]) > kRankFloor &&
           std::fabs(an.values[kept]) >= kRankFloor * std::fabs(an.values[0]))
        ++kept;
    if (kept == 0) return;

    char made[8];
    const char *text;
    int d = 6;
    for (int k = 0; k < kept; ++k) {
        // Only the lengths are used here, so both calls may share made.
        int a = label_name(p, an.rows[k], made, &text), b = label_name(p, an.cols[k], made, &text);
        if (a > d) d = a;
        if (b > d) d = b;
    }
    // Both names get d places around a comma at a fixed position, so the commas line up. With d =
    // 6 the width is 13.
    const int width = 2 * d + 1;
    const int64_t size = static_cast<int64_t>(kept) * width;
    void *pool = diag_pool_create(size);
    char *labels = static_cast<char *>(nlp_pool_alloc(pool, size));
    if (!pool || !labels) {
        host_set_error_state(static_cast<int>(size));
        diag_pool_destroy(pool);
        return;
    }
    std::memset(labels, ' ', static_cast<size_t>(size));
    for (int k = 0; k < kept; ++k) {
        char *label = labels + static_cast<size_t>(k) * width;
        // The row name must be copied before the next call, which may reuse made for the column
        // name.
        int len = label_name(p, an.rows[k], made, &text);
        std::memcpy(label, text, static_cast<size_t>(len));
        label[d] = ',';
        len = label_name(p, an.cols[k], made, &text);
        std::memcpy(label + d + 1, text, static_cast<size_t>(len));
    }
    OutputAttr a[10];
    int c = 0;
    a[c++] = mod_attr_text(kOutKeyTemplate, host_make_string("Lume.NLP.SymDifRO", 17));
    a[c++] = mod_attr_text(kOutKeyName, host_make_string("SymDifRO", 8));
    a[c++] = mod_attr_text(kOutKeyCaption, host_message_object(kNlpMsgs, kNlpMsgTitleSymdifRanked, kept));
    a[c++] = mod_attr_text(kOutKeyLabel, host_label_text(kNlpMsgs, kNlpMsgTableSymdifRanked));
    // The slot is filled first and its type replaced before c moves on. The values and the labels
    // are passed as pointers into pool memory, so both pools must live until the method call below
    // is over.
    a[c] = mod_attr_object(kOutKeyMatrix, an.values);
    a[c++].type = kAttrWord11;
    a[c++] = mod_attr_int(kOutKeyRows, kept);
    a[c++] = mod_attr_int(kOutKeyColumns, 1);
    a[c] = mod_attr_object(kOutKeyRowLabels, labels);
    a[c++].type = kAttrFixedTexts;
    a[c++] = mod_attr_int(kOutKeyRowLabelWidth, width);
    a[c++] = mod_attr_counted(kOutKeyStorageForm, "rb", 2);
    int st = p->output ? mod_invoke_method(p->output, nullptr, kOutMatrix, c, a) : -1;
    if (st < 0) host_report_status(nullptr, st);
    diag_pool_destroy(pool);
}

}  // namespace

// M is a packed lower triangle, row by row. All the working memory comes from one pool, and the
// three tables are produced from the same unchanged M.
void nlp_asymmetry_tables(NlpProblem *p, const double *M) {
    const int n = p->n;
    const long P = num_packed_length(n);
    const int64_t size = analysis_bytes(P);
    void *pool = diag_pool_create(size);
    Analysis an{};
    bool ok = pool != nullptr;
    if (!ok) {
        host_set_error_state(static_cast<int>(size));
    } else {
        an.counts = static_cast<int *>(nlp_pool_alloc(pool, 4 * kMaxClasses));
        an.values = static_cast<double *>(nlp_pool_alloc(pool, 8 * kRanked));
        an.rows = static_cast<int *>(nlp_pool_alloc(pool, 4 * kRanked));
        an.cols = static_cast<int *>(nlp_pool_alloc(pool, 4 * kRanked));
        an.copy = static_cast<double *>(nlp_pool_alloc(pool, 8 * static_cast<int64_t>(P)));
        // One test covers all the allocations. The code stored is the error state already present
        // plus 20000.
        if (int e = host_error_state(); e != 0 || !an.counts || !an.values || !an.rows || !an.cols || !an.copy) {
            host_set_error_state(e + 20000);
            ok = false;
        }
    }
    if (!ok) {
        // Without working memory there is no threshold, so the matrix is printed unblanked, and
        // only when the job's pall is set.
        if (p->job && p->job->pall)
            nlp_print_matrix(p->output, "SymDif", 0, n, M, p->param_names, kNlpMsgTitleSymdif, kNlpMsgTableSymdif);
        diag_pool_destroy(pool);
        return;
    }
    // Must run first: it fills the counts that distribution_table prints, and nb = 0 means there
    // is nothing to show.
    const Histogram hg = classes(M, P, an.counts);
    if (hg.nb > 0) distribution_table(p, hg, an.counts, P);
    blanked_matrix(p, M, an.copy, P);
    ranked_entries(p, M, an);
    diag_pool_destroy(pool);
}
