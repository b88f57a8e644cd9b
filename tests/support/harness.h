// Library-level test kit of the optimizer: a host with captured log and output, an
// injected clock, a catalogue of test problems with exact derivatives, a builder
// that sizes an NlpProblem's arrays per technique, and a scripted, recording hook.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/output/host_output.h"
#include "nlp/nlp.h"

// ---------------------------------------------------------------------------
// Hyper-dual numbers: exact first and second derivatives of the catalogue's functions.
struct Hd {
    double v = 0, d1 = 0, d2 = 0, d12 = 0;
    Hd() = default;
    Hd(double x) : v(x) {}
    Hd(double a, double b, double c, double d) : v(a), d1(b), d2(c), d12(d) {}
};
Hd operator+(Hd a, Hd b);
Hd operator-(Hd a, Hd b);
Hd operator-(Hd a);
Hd operator*(Hd a, Hd b);
Hd operator/(Hd a, Hd b);
Hd exp(Hd a);
Hd sqrt(Hd a);
Hd atan(Hd a);
Hd sin(Hd a);
Hd cos(Hd a);

// ---------------------------------------------------------------------------
// One test problem: the objective in double and hyper-dual form, a start and a
// published minimum (x_star empty when only the value is published).
struct NlpTestFunction {
    std::string name;
    int n;
    double (*f)(const double *x);
    Hd (*f_hd)(const Hd *x);
    std::vector<double> start;
    double f_star;
    std::vector<double> x_star;
};

const std::vector<NlpTestFunction> &nlp_test_catalogue();
const NlpTestFunction &nlp_test_function(const std::string &name);

// Exact gradient and packed Hessian of a catalogue function at x.
void nlp_test_gradient(const NlpTestFunction &fn, const double *x, double *g);
void nlp_test_hessian(const NlpTestFunction &fn, const double *x, double *h);

// ---------------------------------------------------------------------------
// A problem record with its arrays, owned by the test. NlpProblem.owner points back
// at this object, so callbacks and the recording hook need no global state.
struct NlpTestProblem {
    NlpProblem p{};
    NlpJob job{};
    int crit_runs[20] = {};
    const NlpTestFunction *fn = nullptr;
    // x is the caller's point vector (n doubles); vector_block holds x0, gradient,
    // step_vec, direction and work one after the other.
    std::vector<double> x, vector_block, tech_work, hessian, hessian2, hescal_d, qn_vector, lower, upper,
        proj_gradient, reduced_hessian;
    std::vector<int> status, free_index;
    std::vector<NlpName> names;
    // The dense working set: both lists (W = max(n, n_con) entries each), Z (identity
    // until a rebuild with general constraints), T, rotations, multipliers, row buffer.
    std::vector<int> ws_lists, int_work, pivot_order;
    std::vector<double> null_basis, active_factor, rotations, multipliers, multipliers2, row_buffer;

    // Callback behaviour: evaluations fail when these return true.
    std::function<bool(const NlpProblem &)> fail_objective, fail_gradient, fail_hessian;
    // Replaces the catalogue objective (value, gradient, packed Hessian) when set.
    std::function<void(NlpProblem &, int what)> custom;

    // Recording hook: every call is kept; scripted results replace the library's.
    struct HookCall {
        int event;
        double iteration, f, ridge, radius;
        std::vector<double> x;
        int result;
    };
    std::vector<HookCall> hook_calls;
    std::map<int, int> script;     // call index -> result returned instead
    bool pass_through = true;      // results from nlp_iteration_hook

    NlpTestProblem(const NlpTestFunction &f, int technique);
    NlpTestProblem(int n, int technique);
    NlpTestProblem(const NlpTestProblem &) = delete;
    NlpTestProblem &operator=(const NlpTestProblem &) = delete;

    void record_hook();            // installs the recording hook
    // Sizes the working-set arrays for lists of max(n, n_con) entries (n at construction);
    // NlpProblem.n_con itself is the caller's.
    void size_working_set(int n_con);
    void set_start(const std::vector<double> &start);
    void add_names(const std::vector<std::string> &n);
};

// The preparing run, then the technique's (nlp_run modes 1 and 2): the first nonzero code.
int run_prepared(NlpProblem *p);

// ---------------------------------------------------------------------------
// The real host core for tests without the host fixture (the linear algebra, the working
// set): the core and the module data pointed at it, once per process, with the
// processor-feature word loaded (the dispatched kernels take their wide build where the
// processor has one).
void use_host_core();
// Runs fn under that host core; the status host_abort ended it with, or -1 when it returned.
int abort_status(const std::function<void()> &fn);

// The host for library tests: the real host core with messages and output, the log
// and the listing captured, an output manager for the library's tables and a clock
// the test sets.
// The host core with messages and output, and module data pointed at it; the _once
// form builds it on the first call only (benchmarks).
void nlp_test_host_init();
void nlp_test_host_once();

// Extended Rosenbrock: the sum over pairs of 100 (x2k+1 - x2k^2)^2 + (1 - x2k)^2, with
// its gradient (what >= 2) and packed Hessian (what == 3); a custom problem callback.
void nlp_test_extended_rosenbrock(NlpProblem &p, int what);

class NlpHostTest : public ::testing::Test {
protected:
    struct Line {
        int kind;
        std::string text;
    };
    std::vector<Line> log;
    void *manager = nullptr;

    void SetUp() override;
    void TearDown() override;
    bool log_has(const std::string &fragment) const;
    // The last log line that holds fragment, or an empty text.
    std::string log_line(const std::string &fragment) const;
    // True when the numbered message was issued to the log since the test began.
    static bool issued(int catalogue, int number);
    // Empties the output capture and makes a new manager (the old one is released).
    void reset_output();
    static void set_clock(double seconds);
    // Tables of the capture by name, in creation order.
    std::vector<const HoTable *> tables(const std::string &name) const;
    static std::vector<std::string> column_names(const HoTable &t);
    static std::vector<std::string> item_labels(const HoTable &t);
    // Runs f; returns the status a host_abort ended it with, or -1 when it returned.
    static int abort_code(const std::function<void()> &f);
};

// The host fixture with the data services and a utility stream in WORK (the work stream
// of a job, or the row stream of a Jacobian).
class NlpStreamTest : public NlpHostTest {
protected:
    HostUtilFile *stream = nullptr;
    void SetUp() override;
    void TearDown() override;
};
