// A harness for the marginal-likelihood routines: the real host core and messages,
// an in-memory data set behind the host's cursor services, and a program-run service
// that evaluates a C++ model with its derivative slots, registered in the host's table.
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "proc/likelihood/vt_likelihood.h"

// A model of one observation: reads the data row, the parameters and the effects and
// leaves the log-likelihood, its effect derivatives and the RANDOM expressions.
struct LkModel {
    int n_params = 0;
    int q = 1;
    bool character_subject = false;
    // ll and its derivatives by the effects: d1[q], d2 packed q(q+1)/2.
    void (*eval)(const double *row, const double *theta, const double *u, int q, double *ll, double *d1,
                 double *d2) = nullptr;
    // The q means and the q(q+1)/2 elements of G from the parameters.
    void (*exprs)(const double *theta, const double *row, double *out) = nullptr;
    // Mixed second derivatives mixed[r n + c] = d2 ll / du_r dtheta_c and third derivatives
    // third[v qq + (r,c)] = d3 ll / du_r du_c dv over the joint variables v; given, the
    // harness requests derivatives with respect to the parameters too.
    void (*eval_d3)(const double *row, const double *theta, const double *u, int q, int n, double *mixed,
                    double *third) = nullptr;
    // Derivatives of the expressions by the parameters, out[e n + p].
    void (*dexprs)(const double *theta, double *out) = nullptr;
    int n_exprs = 0;          // expressions of the RANDOM statement; 0 = q + q(q+1)/2
    int support_points = 0;   // a discrete level with this many points (the last implied)
    // Partial derivatives of ll by the parameters, out[p]; given, the first-derivative
    // request covers the parameters as well (the objective's gradient).
    void (*eval_dp)(const double *row, const double *theta, const double *u, int n, double *out) = nullptr;
};

// One observation of the data set: numeric variables y, x, s (subject), t (subject text).
struct LkRow {
    double y, x, s;
    std::string t;
};

struct LkHarness {
    ProcContext ctx{};
    RandomLevel level{};
    RandomLevel *levels[1] = {&level};
    NlpProblem optrec{};
    LkModel model;
    std::vector<LkRow> rows;
    std::vector<double> x;
    std::vector<std::vector<double>> blocks;   // owned arrays
    // Program symbols and their cells.
    ProgramSymbol syms[4]{};
    double y_cell = 0, x_cell = 0, s_cell = 0;
    char t_cell[8]{};
    CompiledProgramRecord prog{};
    CompileArea *area = nullptr;
    ObsCursor cursor{};
    ReadBinding binding{};
    HostDataSetHead ds_head{};
    double ll_cell = 0;
    std::vector<double> d1_cells, d2_cells, expr_cells, dp_cells;
    std::vector<double *> d1_ptrs, d2_ptrs, expr_ptrs;
    std::vector<int32_t> d1_wrt, d1_func, d2_wrt, d2_func;
    DerivRequest d1{}, d2{}, d3{}, dx{};
    std::vector<double> mixed_cells, third_cells, dx_cells;
    std::vector<double *> d3_ptrs, dx_ptrs;
    std::vector<int32_t> d3_wrt, d3_func, dx_wrt, dx_func;
    // A PARMS data set read BY group, column layout: one row of values per observation.
    std::vector<std::vector<double>> parms_rows;
    int parms_match = 0;                       // result of matching its BY group
    HostDataSetHead parms_head{};
    ObsCursor parms_cursor{};
    ReadBinding parms_binding{};
    ParmsData parms{};
    std::vector<double> parms_values;
    std::vector<ProgramSymbol *> parms_symbols;
    void use_parms(const std::vector<std::vector<double>> &values);
    // Whether the data set shows the cache its numeric columns (else the cache copies them).
    bool show_columns = true;
    int fail_at_run = -1;                      // make this run (0-based count) fail
    int runs = 0;
    int runs_by_mode[4] = {0, 0, 0, 0};        // runs by ProgramRunMode
    // Runs whose x exceeds this say they left a trace (a note, PUT output), counted in traced.
    double trace_above = std::numeric_limits<double>::infinity();
    int traced = 0;

    // Sets up everything for the model and the rows; levels = 0 for no RANDOM statement.
    void init(const LkModel &m, const std::vector<LkRow> &data, const std::vector<double> &theta, int levels = 1);
    double *block(size_t n);
    void level_arrays(int n, int q, int qq, int n_exprs);
    // vt_read_by_group, vt_initial_data_pass, the rule and one objective: the objective's
    // value; the int results land in the last_* fields.
    double evaluate(int Q);
    // The objective and its analytic gradient (deriv_order 1) at the current parameters.
    double evaluate_gradient(int Q, std::vector<double> &grad);
    int last_read = 0, last_pass = 0;
    // vt_read_by_group alone, from the group's first observation.
    int read_group();
    // Messages (503/number) issued since the last clear.
    std::vector<int> messages() const;
    void clear_messages() const;
};

extern LkHarness *lk_current;
