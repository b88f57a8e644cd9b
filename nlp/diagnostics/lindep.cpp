// Linear dependencies among parameters: sweep a singular matrix on its largest
// admissible pivots through the host's sweep; the parameters never swept depend on
// the others, and the LinDep table writes each as a constant plus swept terms.
#include "nlp/diagnostics/lindep.h"

#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "numeric/table_write.h"

namespace {

constexpr double kTiny = 2.2250738585072014e-308;

void label_note(void *output, int number) {
    OutputAttr note[] = {mod_attr_text(kOutKeyNote, host_label_text(kNlpMsgs, number)), mod_attr_int(kOutKeyLayout, 1),
                         mod_attr_int(kOutKeyFullForm, 1), mod_attr_char(kOutKeyAlign, 'l')};
    num_output_failed(mod_invoke_method(output, nullptr, kOutNote, 4, note));
}

void name_note(void *output, const NlpName &name) {
    OutputAttr note[] = {mod_attr_text(kOutKeyNote, host_message_object(kNlpMsgs, kNlpMsgLindepParam, (int)name.len, name.text)),
                         mod_attr_char(kOutKeyAlign, 'l')};
    num_output_failed(mod_invoke_method(output, nullptr, kOutNote, 2, note));
}

// Coefficients of dependent j on the swept parameters, into c (0 for unswept ones).
void gather(int n, int j, const char *status, const double *A, double *c) {
    for (int k = 0; k < n; k++) {
        if (status[k] != '1')
            c[k] = 0.0;
        else
            c[k] = k < j ? A[num_packed_index(j, k)] : -A[num_packed_index(k, j)];
    }
}

// Constant and term threshold of dependent j with coefficients c.
void constant_and_threshold(int n, int dependent, int j, const double *x, const double *c, double *P, double *R) {
    double p = x[j], sum_abs = 0.0;
    for (int k = 0; k < n; k++) {
        p -= c[k] * x[k];
        sum_abs += std::fabs(c[k]);
    }
    *P = p;
    *R = 1.053671212772351e-08 / (n - dependent) * (std::fmax(1.0, std::fabs(p)) + sum_abs);
}

}  // namespace

void nlp_lindep_write_table(int n, int dependent, const char *status, const NlpName *names, const double *x,
                            const double *s, const double *A, double *work, void *output) {
    label_note(output, kNlpMsgLindepSingular);
    // First pass: the widest row (terms) and the name width.
    int g = 0, f = 8;
    for (int j = 0; j < n; j++) {
        if (status[j] == '1')
            continue;
        gather(n, j, status, A, work);
        double P, R;
        constant_and_threshold(n, dependent, j, x, work, &P, &R);
        int terms = 0;
        if (names && names[j].len > f)
            f = names[j].len;
        for (int k = 0; k < n; k++) {
            if (status[k] == '1' && std::fabs(work[k]) >= R) {
                terms++;
                if (names && names[k].len > f)
                    f = names[k].len;
            }
        }
        if (terms > g)
            g = terms;
    }
    if (g > 0)
        label_note(output, kNlpMsgLindepFollow);
    HostMemory *pool = host_pool_create(0, 1024, 4096);
    if (!pool)
        host_abort(kStatusNoMemory, 0);
    if (g > 0) {
        auto take = [pool](size_t bytes) {
            void *p = mod_alloc(pool, bytes, 0x3000);
            if (!p)
                host_abort(kStatusNoMemory, 0);
            return p;
        };
        auto *sign = static_cast<CountedText *>(take(sizeof(CountedText) * g));
        auto *ast = static_cast<CountedText *>(take(sizeof(CountedText) * g));
        auto *param = static_cast<CountedText *>(take(sizeof(CountedText) * g));
        auto *generated = static_cast<char *>(take((size_t)(g + 1) * 8));
        CountedText variable{0, 0, ""}, equal{0, 3, " = "};
        double constant = 0.0;
        OutputAttr create[] = {mod_attr_counted(kOutKeyKind, "rvx", 3), mod_attr_counted(kOutKeyClass, "data", 4),
                               mod_attr_object(kOutKeyCreated, nullptr), mod_attr_int(kOutKeyCreateOption, -1),
                               mod_attr_text(kOutKeyName, host_make_string("LinDep", 6)),
                               mod_attr_text(kOutKeyLabel, host_label_text(kNlpMsgs, kNlpMsgTableLindep))};
        bool ok = !num_output_failed(mod_invoke_method(output, nullptr, kOutCreate, 6, create));
        void *table = create[2].value.p;
        if (ok) {
            OutputAttr cv[] = {mod_attr_int(kOutKeyColumnType, 20), mod_attr_text(kOutKeyName, host_make_string("Variable", 8)),
                               mod_attr_int(kOutKeyColumnWidth, f), mod_attr_storage(kOutKeyStorage, &variable)};
            OutputAttr ce[] = {mod_attr_int(kOutKeyColumnType, 20), mod_attr_text(kOutKeyName, host_make_string("Equal", 5)),
                               mod_attr_int(kOutKeyColumnWidth, 3), mod_attr_storage(kOutKeyStorage, &equal)};
            OutputAttr cc[] = {mod_attr_int(kOutKeyColumnType, 5), mod_attr_text(kOutKeyName, host_make_string("Constant", 8)),
                               mod_attr_storage(kOutKeyStorage, &constant)};
            ok = !num_output_failed(mod_invoke_method(table, nullptr, kOutColumn, 4, cv)) &&
                 !num_output_failed(mod_invoke_method(table, nullptr, kOutColumn, 4, ce)) &&
                 !num_output_failed(mod_invoke_method(table, nullptr, kOutColumn, 3, cc));
        }
        for (int i = 0; ok && i < g; i++) {
            OutputAttr c1[] = {mod_attr_int(kOutKeyColumnType, 20), mod_attr_text(kOutKeyName, host_make_string("Sign", 4)),
                               mod_attr_text(kOutKeyTemplate, host_make_string("Sign", 4)), mod_attr_int(kOutKeyColumnWidth, 3),
                               mod_attr_storage(kOutKeyStorage, &sign[i])};
            OutputAttr c2[] = {mod_attr_int(kOutKeyColumnType, 5), mod_attr_text(kOutKeyName, host_make_string("Coefficient", 11)),
                               mod_attr_text(kOutKeyTemplate, host_make_string("Coefficient", 11)),
                               mod_attr_storage(kOutKeyStorage, &work[i])};
            OutputAttr c3[] = {mod_attr_int(kOutKeyColumnType, 20), mod_attr_text(kOutKeyName, host_make_string("Asterisk", 8)),
                               mod_attr_text(kOutKeyTemplate, host_make_string("Asterisk", 8)), mod_attr_int(kOutKeyColumnWidth, 3),
                               mod_attr_storage(kOutKeyStorage, &ast[i])};
            OutputAttr c4[] = {mod_attr_int(kOutKeyColumnType, 20), mod_attr_text(kOutKeyName, host_make_string("Parameter", 9)),
                               mod_attr_text(kOutKeyTemplate, host_make_string("Parameter", 9)), mod_attr_int(kOutKeyColumnWidth, f),
                               mod_attr_storage(kOutKeyStorage, &param[i])};
            ok = !num_output_failed(mod_invoke_method(table, nullptr, kOutColumn, 5, c1)) &&
                 !num_output_failed(mod_invoke_method(table, nullptr, kOutColumn, 4, c2)) &&
                 !num_output_failed(mod_invoke_method(table, nullptr, kOutColumn, 5, c3)) &&
                 !num_output_failed(mod_invoke_method(table, nullptr, kOutColumn, 5, c4));
        }
        OutputAttr tmpl[] = {mod_attr_object(kOutKeyNone, nullptr), mod_attr_object(kOutKeyNone, table),
                             mod_attr_text(kOutKeyTemplate, host_make_string("Lume.NLP.LinDep", 15))};
        ok = ok && !num_output_failed(mod_invoke_method(table, nullptr, kOutColumnsEnd, 0, nullptr)) &&
             !num_output_failed(mod_invoke_method(output, nullptr, kOutTemplate, 3, tmpl));
        // A generated name for parameter k: "X" and its number from 1, at slot `at`.
        auto name_of = [&](int k, int at, CountedText *out) {
            if (names) {
                out->length = names[k].len;
                out->text = names[k].text;
                return;
            }
            char *buf = generated + 8 * at;
            std::memset(buf, ' ', 8);
            host_make_indexed_name(buf, "X", k + 1);
            int len = 8;
            while (len > 0 && (buf[len - 1] == ' ' || buf[len - 1] == '\0'))
                len--;
            out->length = len;
            out->text = buf;
        };
        for (int j = 0; ok && j < n; j++) {
            if (status[j] == '1')
                continue;
            gather(n, j, status, A, work);
            double R;
            constant_and_threshold(n, dependent, j, x, work, &constant, &R);
            // Terms are compacted to the front of work in increasing k (i <= k, so
            // each coefficient is read before its slot can be reused).
            int t = 0;
            for (int k = 0; k < n; k++) {
                double c = work[k];
                if (status[k] != '1' || !(std::fabs(c) >= R))
                    continue;
                if (t >= g)
                    host_abort(kStatusInternal, 0);
                work[t] = std::fabs(c);
                sign[t] = {0, 3, c < 0.0 ? " - " : " + "};
                ast[t] = {0, 3, " * "};
                name_of(k, t, &param[t]);
                t++;
            }
            if (t == 0)
                continue;
            for (int i = t; i < g; i++) {
                work[i] = num_missing;
                sign[i] = ast[i] = param[i] = {0, 0, ""};
            }
            name_of(j, g, &variable);
            ok = !num_output_failed(mod_invoke_method(table, nullptr, kOutAddRow, 0, nullptr));
        }
        if (ok && !num_output_failed(mod_invoke_method(table, nullptr, kOutEnd, 0, nullptr))) {
            OutputAttr pub[] = {tmpl[0]};
            num_output_failed(mod_invoke_method(output, nullptr, kOutPublish, 1, pub));
        }
    }
    host_pool_destroy(pool);
    if (names)
        for (int j = 0; j < n; j++)
            if (status[j] != '1' && s[j] < 1e-6)
                name_note(output, names[j]);
}

int nlp_lindep_table(int table_flag, int storage, int n, double abs_tol, double rel_tol, double diag_tol,
                     const NlpName *names, const double *x, double *A, double *sweep_work, double *s,
                     double *tolerances, char *status, void *output) {
    if (n < 1)
        return 0;
    for (int i = 0; i < n; i++)
        status[i] = '0';
    if (storage == kNumStorageDiagonal) {
        double vmax = 0.0;
        for (int i = 0; i < n; i++)
            vmax = std::fmax(vmax, std::fabs(A[i]));
        double t = std::fmax(abs_tol, rel_tol * vmax);
        int dependent = 0;
        for (int i = 0; i < n; i++) {
            if (!(std::fabs(A[i]) > t)) {
                A[i] = 0.0;
                dependent++;
            } else {
                status[i] = '1';
                A[i] = 1.0 / A[i];
            }
        }
        if (table_flag && dependent > 0) {
            label_note(output, kNlpMsgLindepSingular);
            if (names)
                for (int i = 0; i < n; i++)
                    if (status[i] == '0')
                        name_note(output, names[i]);
        }
        return dependent;
    }
    double dmax = 0.0, smin = 0.0;
    for (int i = 0; i < n; i++) {
        double d = std::fabs(A[num_packed_index(i, i)]);
        s[i] = std::sqrt(d);
        dmax = std::fmax(dmax, d);
        smin = i == 0 ? s[i] : std::fmin(smin, s[i]);
    }
    long total = num_packed_index(n, 0);
    if (dmax <= 1.491668147e-154) {
        host_message(kNlpMsgs, kNlpMsgMatrixDegenerate);
        if (table_flag)
            label_note(output, kNlpMsgMatrixDegenerate);
        for (long e = 0; e < total; e++)
            A[e] = 0.0;
        return 0;
    }
    bool scaled = smin > 1.491668147e-153;
    for (int i = 0; i < n; i++) {
        if (scaled) {
            for (int j = 0; j < i; j++)
                A[num_packed_index(i, j)] = A[num_packed_index(i, j)] * (1.0 / s[i]) / s[j];
            A[num_packed_index(i, i)] = 1.0;
            tolerances[i] = std::fmax(diag_tol, std::fmax(rel_tol * dmax, abs_tol) / s[i] / s[i]);
        } else {
            tolerances[i] = std::fmax(abs_tol, std::fmax(rel_tol * dmax, diag_tol * s[i] * s[i]));
        }
    }
    for (;;) {
        int k = -1;
        for (int i = 0; i < n; i++) {
            double d = A[num_packed_index(i, i)];
            if (status[i] == '0' && d > tolerances[i] && (k < 0 || d > A[num_packed_index(k, k)]))
                k = i;
        }
        if (k < 0)
            break;
        host_sweep_pivot(A, k, n, status, sweep_work, -kTiny);
        // A pivot the sweep refused stays '0'; choosing it again would never end.
        if (status[k] != '1')
            break;
    }
    int dependent = 0;
    if (table_flag) {
        for (int i = 0; i < n; i++)
            dependent += status[i] != '1';
        for (int i = 0; i < n; i++)
            for (int j = 0; j <= i; j++) {
                bool di = status[i] != '1', dj = status[j] != '1';
                if (di && dj)
                    A[num_packed_index(i, j)] = 0.0;
                else if (scaled && di != dj)
                    A[num_packed_index(i, j)] *= di ? s[i] / s[j] : s[j] / s[i];
            }
        if (dependent == 0)
            return 0;
        if (dependent < n)
            nlp_lindep_write_table(n, dependent, status, names, x, s, A, sweep_work, output);
    }
    for (int i = 0; i < n; i++)
        if (status[i] != '1')
            for (int j = 0; j < n; j++)
                A[i >= j ? num_packed_index(i, j) : num_packed_index(j, i)] = 0.0;
    return dependent;
}
