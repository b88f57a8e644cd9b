// Linear dependencies among parameters: sweep a singular matrix on its largest
// admissible pivots through the host's sweep; the parameters never swept depend on
// the others, and the LinDep table writes each as a constant plus swept terms.
#include "nlp/diagnostics/lindep.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "module/module.h"
#include "nlp/diagnostics/diag_internal.h"
#include "numeric/numeric.h"

namespace {

// Each note stands alone: a failed one is reported and the output goes on.
void label_note(void *output, int number) {
    ModTableWriter w = mod_table_writer(output, kNlpMsgs, mod_report_output_status);
    mod_output_note(w, {host_label_text(kNlpMsgs, number), 1, true, 'l'});
}

void name_note(void *output, const NlpName &name) {
    ModTableWriter w = mod_table_writer(output, kNlpMsgs, mod_report_output_status);
    void *text = host_message_object(kNlpMsgs, kNlpMsgLindepParam, (int)name.len, name.text);
    mod_output_note(w, {.text = text, .align = 'l'});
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

// The sweep of a packed matrix on its largest admissible pivots, scaled to a unit diagonal
// where its scale allows (*scaled): status marks the swept parameters '1'. False, with
// nothing swept, for a matrix whose diagonal is all but zero.
bool sweep_packed(int n, double abs_tol, double rel_tol, double diag_tol, double *A, double *sweep_work, double *s,
                  double *tolerances, char *status, bool *scaled) {
    double dmax = 0.0, smin = 0.0;
    num_packed_diag_scales(n, A, s, &dmax, &smin);
    if (dmax <= kNlpSqrtTiny)
        return false;
    *scaled = smin > 1.491668147e-153;
    for (int i = 0; i < n; i++) {
        if (*scaled) {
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
        host_sweep_pivot(A, k, n, status, sweep_work, -kNumMinNormal);
        // A pivot the sweep refused stays '0'; choosing it again would never end.
        if (status[k] != '1')
            break;
    }
    return true;
}

// The swept matrix in the form the table reads its coefficients from: the dependent
// block zero, the coupling of dependent and swept parameters in the matrix's own units.
// The number of dependent parameters.
int table_form(int n, const char *status, bool scaled, const double *s, double *A) {
    int dependent = 0;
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
    return dependent;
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
        auto *sign = static_cast<OutputTextCell *>(take(sizeof(OutputTextCell) * g));
        auto *ast = static_cast<OutputTextCell *>(take(sizeof(OutputTextCell) * g));
        auto *param = static_cast<OutputTextCell *>(take(sizeof(OutputTextCell) * g));
        auto *generated = static_cast<char *>(take((size_t)(g + 1) * 8));
        OutputTextCell variable{0, 0, ""}, equal{0, 3, " = "};
        double constant = 0.0;
        ModTableWriter w = mod_table_writer(output, kNlpMsgs, mod_report_output_status);
        bool ok = mod_table_create(w, {.name = "LinDep", .label = kNlpMsgTableLindep, .create_option = true}) &&
                  mod_table_column(w, {kOutTypeCounted, "Variable", &variable, f}) &&
                  mod_table_column(w, {kOutTypeCounted, "Equal", &equal, 3}) &&
                  mod_table_column(w, {kOutTypeDouble, "Constant", &constant});
        // One group of four columns per term of the widest row, named by the template.
        for (int i = 0; ok && i < g; i++)
            ok = mod_table_column(w, {.type = kOutTypeCounted, .name = "Sign", .storage = &sign[i], .width = 3,
                                      .header = "Sign"}) &&
                 mod_table_column(w, {.type = kOutTypeDouble, .name = "Coefficient", .storage = &work[i],
                                      .header = "Coefficient"}) &&
                 mod_table_column(w, {.type = kOutTypeCounted, .name = "Asterisk", .storage = &ast[i], .width = 3,
                                      .header = "Asterisk"}) &&
                 mod_table_column(w, {.type = kOutTypeCounted, .name = "Parameter", .storage = &param[i], .width = f,
                                      .header = "Parameter"});
        ok = ok && mod_table_columns_end(w) && mod_table_template(w, "Lume.NLP.LinDep");
        // A generated name for parameter k: "X" and its number from 1, at slot `at`.
        auto name_of = [&](int k, int at, OutputTextCell *out) {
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
            ok = mod_table_row(w);
        }
        if (ok && mod_table_end(w))
            mod_table_publish(w);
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
    bool scaled = false;
    if (!sweep_packed(n, abs_tol, rel_tol, diag_tol, A, sweep_work, s, tolerances, status, &scaled)) {
        host_message(kNlpMsgs, kNlpMsgMatrixDegenerate);
        if (table_flag)
            label_note(output, kNlpMsgMatrixDegenerate);
        for (long e = 0, total = num_packed_index(n, 0); e < total; e++)
            A[e] = 0.0;
        return 0;
    }
    int dependent = 0;
    if (table_flag) {
        dependent = table_form(n, status, scaled, s, A);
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

int nlp_lindep_each(const NlpJob *job, int n, const double *H, const double *x,
                    void (*each)(void *arg, int dependent, const char *involved), void *arg) {
    if (n < 1 || !H)
        return 0;
    const DiagTolerances t = diag_tolerances(job);
    const size_t m = static_cast<size_t>(n);
    std::vector<double> A(H, H + num_packed_length(n)), work(m), s(m), tolerances(m);
    std::vector<char> status(m, '0'), involved(m);
    bool scaled = false;
    if (!sweep_packed(n, t.abs_tol, t.rel_tol, t.var_tol, A.data(), work.data(), s.data(), tolerances.data(),
                      status.data(), &scaled))
        return 0;
    const int dependent = table_form(n, status.data(), scaled, s.data(), A.data());
    if (dependent == 0 || dependent == n)
        return 0;
    // The rows of the table: a dependent parameter and the swept ones it is written through.
    int count = 0;
    for (int j = 0; j < n; j++) {
        if (status[size_t(j)] == '1')
            continue;
        gather(n, j, status.data(), A.data(), work.data());
        double P, R;
        constant_and_threshold(n, dependent, j, x, work.data(), &P, &R);
        std::fill(involved.begin(), involved.end(), char(0));
        bool terms = false;
        for (int k = 0; k < n; k++)
            if (status[size_t(k)] == '1' && std::fabs(work[size_t(k)]) >= R) {
                involved[size_t(k)] = 1;
                terms = true;
            }
        if (!terms)
            continue;
        involved[size_t(j)] = 1;
        each(arg, j, involved.data());
        count++;
    }
    return count;
}
