// The optimizer test kit: hyper-dual derivatives, the problem catalogue, the record
// builder, the recording hook, and the host fixture with its clock and a work stream.
#include "tests/support/harness.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/core/host_core.h"
#include "host/data/host_data.h"
#include "host/msg/host_msg.h"
#include "module/module.h"
#include "numeric/numeric.h"

// --- hyper-dual arithmetic ------------------------------------------------------
Hd operator+(Hd a, Hd b) { return {a.v + b.v, a.d1 + b.d1, a.d2 + b.d2, a.d12 + b.d12}; }
Hd operator-(Hd a, Hd b) { return {a.v - b.v, a.d1 - b.d1, a.d2 - b.d2, a.d12 - b.d12}; }
Hd operator-(Hd a) { return {-a.v, -a.d1, -a.d2, -a.d12}; }
// The parts with two equal seeds vanish, so d12 gathers just the mixed products. Seeding x = 3
// with d1 = d2 = 1, x * x gives v = 9, d1 = d2 = 6 and d12 = 1 + 1 = 2, the exact second
// derivative.
Hd operator*(Hd a, Hd b) {
    return {a.v * b.v, a.v * b.d1 + a.d1 * b.v, a.v * b.d2 + a.d2 * b.v,
            a.v * b.d12 + a.d1 * b.d2 + a.d2 * b.d1 + a.d12 * b.v};
}
// g applied to a with value g0, first derivative g1 and second g2 at a.v.
static Hd chain(Hd a, double g0, double g1, double g2) {
    // The g2 term carries the curvature of g. Without it a freshly seeded variable, whose own d12
    // is 0, would lose its second derivative through exp, sqrt and the rest.
    return {g0, g1 * a.d1, g1 * a.d2, g1 * a.d12 + g2 * a.d1 * a.d2};
}
Hd operator/(Hd a, Hd b) {
    double iv = 1.0 / b.v;
    // Division is a product with the reciprocal, whose derivatives are -1/b^2 and 2/b^3. At b = 2
    // chain receives 0.5, -0.25 and 0.25.
    return a * chain(b, iv, -iv * iv, 2.0 * iv * iv * iv);
}
Hd exp(Hd a) {
    double e = std::exp(a.v);
    return chain(a, e, e, e);
}
Hd sqrt(Hd a) {
    double s = std::sqrt(a.v);
    // s * a.v is a to the power 3/2, so a.v = 4 passes 2, 0.25 and -0.03125. The argument must be
    // above zero for finite derivatives.
    return chain(a, s, 0.5 / s, -0.25 / (s * a.v));
}
Hd atan(Hd a) {
    double q = 1.0 / (1.0 + a.v * a.v);
    // q is the first derivative, and differentiating 1 / (1 + a^2) once more gives -2a q^2, so q
    // serves both orders.
    return chain(a, std::atan(a.v), q, -2.0 * a.v * q * q);
}
Hd sin(Hd a) { return chain(a, std::sin(a.v), std::cos(a.v), -std::sin(a.v)); }
Hd cos(Hd a) { return chain(a, std::cos(a.v), -std::sin(a.v), -std::cos(a.v)); }

// --- the catalogue --------------------------------------------------------------
namespace {

using std::exp;
using std::sqrt;
using std::atan;

template <class T> T sq(T a) { return a * a; }

// Convex quadratic 0.5 (x - c)'A(x - c) + 5 with A = [[4,1,0],[1,3,1],[0,1,2]].
template <class T> T quadratic(const T *x) {
    // a, b and c are offsets from the minimiser (1, -2, 0.5). At the origin they are -1, 2 and
    // -0.5, and the value is 8.25 - 2 - 1 + 5 = 10.25. The off-diagonal products carry no 0.5
    // because each occurs twice in the symmetric form.
    T a = x[0] - 1.0, b = x[1] + 2.0, c = x[2] - 0.5;
    return 0.5 * (4.0 * a * a + 3.0 * b * b + 2.0 * c * c) + a * b + b * c + 5.0;
}
// At the catalogue start (-1.2, 1) the inner difference is -0.44, so the value is 19.36 + 4.84 =
// 24.2.
template <class T> T rosenbrock(const T *x) { return 100.0 * sq(x[1] - x[0] * x[0]) + sq(1.0 - x[0]); }
template <class T> T beale(const T *x) {
    return sq(1.5 - x[0] * (1.0 - x[1])) + sq(2.25 - x[0] * (1.0 - x[1] * x[1])) +
           sq(2.625 - x[0] * (1.0 - x[1] * x[1] * x[1]));
}
// The last product can be negative, but 19.8 is below 2 * 10.1, so the final two terms together
// stay nonnegative and the minimum is 0 at (1, 1, 1, 1).
template <class T> T wood(const T *x) {
    return 100.0 * sq(x[1] - x[0] * x[0]) + sq(1.0 - x[0]) + 90.0 * sq(x[3] - x[2] * x[2]) + sq(1.0 - x[2]) +
           10.1 * (sq(x[1] - 1.0) + sq(x[3] - 1.0)) + 19.8 * (x[1] - 1.0) * (x[3] - 1.0);
}
// The two quartic terms have no second derivative at the origin, so the Hessian there has rank 2
// out of 4. This makes the minimum a test of singular curvature.
template <class T> T powell_singular(const T *x) {
    return sq(x[0] + 10.0 * x[1]) + 5.0 * sq(x[2] - x[3]) + sq(sq(x[1] - 2.0 * x[2])) + 10.0 * sq(sq(x[0] - x[3]));
}
// Ten squared residuals at t = 0.1 to 1.0. They vanish at (1, 10, 1), but also wherever x0 = x1
// and x2 = 0, so a value of 0 does not prove that the search reached the listed point.
template <class T> T box3(const T *x) {
    T s = 0.0;
    for (int i = 1; i <= 10; ++i) {
        double t = 0.1 * i;
        s = s + sq(exp(-t * x[0]) - exp(-t * x[1]) - x[2] * (std::exp(-t) - std::exp(-10.0 * t)));
    }
    return s;
}

}  // namespace

// The branch of the helical valley needs the value of x1 in either number type.
static double value_of(double x) { return x; }
static double value_of(const Hd &x) { return x.v; }

// Expands to two initialisers separated by a comma, which fill f and f_hd in that order. The
// lambdas capture nothing, so they convert to plain function pointers.
#define NLP_INSTANCE(fn) \
    [](const double *x) { return fn<double>(x); }, [](const Hd *x) { return fn<Hd>(x); }

namespace {
template <class T> T helical_valley(const T *x) {
    T theta = atan(x[1] / x[0]) * (1.0 / (2.0 * M_PI));
    // atan of the ratio covers just the right half plane, so a negative x0 needs half a turn more.
    // At the start (-1, 0, 0) theta becomes 0.5 and the value is 100 * 25 = 2500. The shift is a
    // constant and leaves the derivatives alone.
    if (value_of(x[0]) < 0) theta = theta + 0.5;
    return 100.0 * (sq(x[2] - 10.0 * theta) + sq(sqrt(x[0] * x[0] + x[1] * x[1]) - 1.0)) + x[2] * x[2];
}
}  // namespace

const std::vector<NlpTestFunction> &nlp_test_catalogue() {
    // Built on the first call and kept until the program ends, so references into it stay valid
    // and a NlpTestProblem may hold a pointer to an entry.
    static const std::vector<NlpTestFunction> cat = {
        {"quadratic", 3, NLP_INSTANCE(quadratic), {0.0, 0.0, 0.0}, 5.0, {1.0, -2.0, 0.5}},
        {"rosenbrock", 2, NLP_INSTANCE(rosenbrock), {-1.2, 1.0}, 0.0, {1.0, 1.0}},
        {"beale", 2, NLP_INSTANCE(beale), {1.0, 1.0}, 0.0, {3.0, 0.5}},
        {"helical_valley", 3, NLP_INSTANCE(helical_valley), {-1.0, 0.0, 0.0}, 0.0, {1.0, 0.0, 0.0}},
        {"wood", 4, NLP_INSTANCE(wood), {-3.0, -1.0, -3.0, -1.0}, 0.0, {1.0, 1.0, 1.0, 1.0}},
        {"powell_singular", 4, NLP_INSTANCE(powell_singular), {3.0, -1.0, 0.0, 1.0}, 0.0, {0.0, 0.0, 0.0, 0.0}},
        {"box3", 3, NLP_INSTANCE(box3), {0.0, 10.0, 20.0}, 0.0, {1.0, 10.0, 1.0}},
    };
    return cat;
}

const NlpTestFunction &nlp_test_function(const std::string &name) {
    for (const NlpTestFunction &f : nlp_test_catalogue())
        if (f.name == name) return f;
    throw std::runtime_error("no test function " + name);
}

void nlp_test_gradient(const NlpTestFunction &fn, const double *x, double *g) {
    std::vector<Hd> h(fn.n);
    for (int i = 0; i < fn.n; ++i) {
        // Rebuilding every entry clears the seed of the previous pass. If it stayed, g[1] would be
        // the sum of the first two partial derivatives.
        for (int k = 0; k < fn.n; ++k) h[k] = Hd(x[k]);
        h[i].d1 = 1.0;
        g[i] = fn.f_hd(h.data()).d1;
    }
}

// Fills the lower triangle row by row, element (i, j) at i(i + 1)/2 + j, so (2, 1) lands at 4. It
// takes one evaluation per element: 6 for n = 3.
void nlp_test_hessian(const NlpTestFunction &fn, const double *x, double *hp) {
    std::vector<Hd> h(fn.n);
    for (int i = 0; i < fn.n; ++i)
        for (int j = 0; j <= i; ++j) {
            for (int k = 0; k < fn.n; ++k) h[k] = Hd(x[k]);
            h[i].d1 = 1.0;
            // On the diagonal both seeds sit on the same variable, and d12 is then its pure second
            // derivative.
            h[j].d2 = 1.0;
            hp[i * (i + 1) / 2 + j] = fn.f_hd(h.data()).d12;
        }
}

// --- the record builder -----------------------------------------------------------
namespace {

// Valid just for records whose owner was set by the NlpTestProblem constructor; the cast cannot
// check this.
NlpTestProblem *owner_of(NlpProblem *p) { return static_cast<NlpTestProblem *>(p->owner); }

int test_objective(NlpProblem *p) {
    NlpTestProblem *t = owner_of(p);
    // Counted before the failure test, so a failed evaluation still adds to the calls. A failure
    // returns 1 and leaves p->f as it was.
    p->func_calls += 1;
    if (t->fail_objective && t->fail_objective(*p)) return 1;
    if (t->custom) {
        // The custom callback writes straight into the record and skips the sign change below, so
        // under maximize it has to negate its own results.
        t->custom(*p, 1);
        return 0;
    }
    double v = t->fn->f(p->x);
    p->f = p->maximize ? -v : v;
    return 0;
}

int test_gradient(NlpProblem *p) {
    NlpTestProblem *t = owner_of(p);
    p->grad_calls += 1;
    if (t->fail_gradient && t->fail_gradient(*p)) return 1;
    if (t->custom) {
        t->custom(*p, 2);
        return 0;
    }
    nlp_test_gradient(*t->fn, p->x, p->gradient);
    // The sign must match the one test_objective gives p->f, or the gradient would point the wrong
    // way for a maximisation.
    if (p->maximize)
        for (int i = 0; i < p->n; ++i) p->gradient[i] = -p->gradient[i];
    return 0;
}

int test_hessian(NlpProblem *p) {
    NlpTestProblem *t = owner_of(p);
    p->hess_calls += 1;
    if (t->fail_hessian && t->fail_hessian(*p)) return 1;
    if (t->custom) {
        t->custom(*p, 3);
        return 0;
    }
    // A Hessian call refreshes the gradient as well, so both belong to the same x. It does not add
    // to grad_calls.
    nlp_test_gradient(*t->fn, p->x, p->gradient);
    std::vector<double> h(static_cast<size_t>(p->packed_len));
    nlp_test_hessian(*t->fn, p->x, h.data());
    double sign = p->maximize ? -1.0 : 1.0;
    for (int i = 0; i < p->n; ++i) p->gradient[i] *= sign;
    // Storage 2 keeps n diagonal elements alone, picked from the packed triangle at i(i + 3)/2: 0,
    // 2, 5 for n = 3.
    if (p->hess_storage == 2)
        for (int i = 0; i < p->n; ++i) p->hessian[i] = sign * h[static_cast<size_t>(i) * (i + 3) / 2];
    else
        for (int k = 0; k < p->packed_len; ++k) p->hessian[k] = sign * h[static_cast<size_t>(k)];
    return 0;
}

int recording_hook(NlpProblem *p, int event) {
    NlpTestProblem *t = owner_of(p);
    // Taken before the call is recorded, so indices start at 0. Nothing here clears hook_calls, so
    // script keys keep counting across successive runs on one object.
    int index = static_cast<int>(t->hook_calls.size());
    // The library's hook runs even when a scripted result then replaces its answer, so its effects
    // on the record still take place.
    int result = t->pass_through ? nlp_iteration_hook(p, event) : 0;
    auto s = t->script.find(index);
    if (s != t->script.end()) result = s->second;
    // The state is copied after the library's hook has run, and the result kept is the one
    // returned, scripted or not.
    t->hook_calls.push_back({event, p->iteration, p->f, p->ridge, p->radius,
                             std::vector<double>(p->x, p->x + p->n), result});
    return result;
}

}  // namespace

NlpTestProblem::NlpTestProblem(const NlpTestFunction &f, int technique) : NlpTestProblem(f.n, technique) {
    // Keeps a pointer, not a copy, so f must outlive this object. Catalogue entries do.
    fn = &f;
    set_start(f.start);
}

NlpTestProblem::NlpTestProblem(int n, int technique) {
    const double big = kNumBig;
    const size_t un = static_cast<size_t>(n);
    const size_t packed = un * (un + 1) / 2;
    // The arrays a technique uses, as the set-up sizes them; the others stay null so
    // that a technique reaching for one fails loudly.
    x.assign(un, 0.0);
    // Four vectors of n are sliced off below and work gets the remaining 2n + 1. For n = 3 the
    // block has 19 doubles and work starts at 12.
    vector_block.assign(6 * un + 1, 0.0);
    tech_work.assign(nlp_technique_work(technique, un) + 1, 0.0);
    hessian.assign(packed + 1, 0.0);
    reduced_hessian.assign(packed + 1, 0.0);
    // hessian2 exists for these techniques alone; matrix_flags[2] is derived from its presence
    // further down.
    if (technique == kNlpTrureg || technique == kNlpNewrap || technique == kNlpNrridg || technique == kNlpOldrap ||
        technique == kNlpHyquan)
        hessian2.assign(packed + 1, 0.0);
    if (technique == kNlpTrureg || technique == kNlpNewrap || technique == kNlpNrridg || technique == kNlpLevmar ||
        technique == kNlpDbldog || technique == kNlpGaunew || technique == kNlpHyquan)
        hescal_d.assign(un + 1, 1.0);
    if (technique == kNlpQuanew10 || technique == kNlpQuadas) qn_vector.assign(un + 1, 0.0);
    proj_gradient.assign(un + 1, 0.0);
    lower.assign(un, -big);
    upper.assign(un, big);
    status.assign(un, 0);
    free_index.resize(un);
    for (int i = 0; i < n; ++i) free_index[static_cast<size_t>(i)] = i;
    // data() of an empty vector need not be null, so the null for an unused array has to be given
    // explicitly.
    auto or_null = [](std::vector<double> &v) { return v.empty() ? nullptr : v.data(); };

    p.n = n;
    p.packed_len = static_cast<int>(packed);
    p.technique = technique;
    p.plain_objective = 1;
    p.x = x.data();
    p.vector_block = vector_block.data();
    p.x0 = p.vector_block;
    p.gradient = p.x0 + n;
    p.step_vec = p.gradient + n;
    p.direction = p.step_vec + n;
    p.work = p.direction + n;
    p.tech_work = tech_work.data();
    p.hessian = hessian.data();
    p.hessian2 = or_null(hessian2);
    p.reduced_hessian = reduced_hessian.data();
    p.hescal_d = or_null(hescal_d);
    p.qn_vector = or_null(qn_vector);
    p.proj_gradient = proj_gradient.data();
    p.lower = lower.data();
    p.upper = upper.data();
    p.status = status.data();
    p.free_index = free_index.data();
    // Must come after p.n is set, because the sizes are computed from it.
    size_working_set(0);
    p.matrix_flags[0] = p.matrix_flags[1] = 1;
    p.matrix_flags[2] = p.hessian2 ? 1 : 0;
    p.crit_runs = crit_runs;
    p.owner = this;

    // The set-up's defaults for a minimisation (FDIGITS 12.65..., so FCONV 10^-FDIGITS).
    const double missing = num_missing;
    // Tests a range, so it depends on the order of the technique constants from kNlpDbldog to
    // kNlpHyquan.
    p.max_iter = technique >= kNlpDbldog && technique <= kNlpHyquan ? 200 : 50;
    p.max_func = 500;
    p.max_time = big;
    p.min_iter = -1;
    p.aux_limit = 20;
    p.absconv = -1.3407807929942596e154;
    p.absfconv = 0;
    // About 2.2e-13. The exponent repeats the number stored in fdigits below, so change the two
    // together.
    p.fconv = std::pow(10.0, -12.653559774527022);
    p.fconv2 = 0;
    p.absxconv = 0;
    p.xconv = 0;
    p.absgconv = 1e-5;
    p.gconv = 1e-8;
    p.gconv2 = 0;
    p.fsize = 0;
    p.xsize = 0;
    p.feas_tol = 1e-8;
    p.lin_sing_tol = 1e-8;
    p.release_tol = missing;
    p.hess_sing_tol = 1e-8;
    p.optcheck_radius = missing;
    p.step_warn = 1e20;
    p.fd_switch = 100;
    p.fdigits = 12.653559774527022;
    p.cdigits = 15.653559774527022;
    p.instep = 1;
    p.max_step = big;
    p.damp_step = missing;
    p.ls_precision = missing;
    p.inhessian = missing;
    p.max_step_iters = 2147483647;
    p.restart = 2147483647;
    p.deriv_level = technique == kNlpNrridg ? 4 : 1;
    p.f_decrease = missing;
    p.iter_msg_level = 1;

    p.objective_fn = &test_objective;
    p.gradient_fn = &test_gradient;
    p.hessian_fn = &test_hessian;
    p.iteration_hook = &nlp_iteration_hook;
    p.job = &job;
    job.vardef[0] = 'N';
    for (int i = 1; i < 8; ++i) job.vardef[i] = ' ';
}

void NlpTestProblem::record_hook() { p.iteration_hook = &recording_hook; }

void NlpTestProblem::size_working_set(int n_con) {
    // A negative n_con counts as 0. With n = 3 and n_con = 5, cap is 5, ws_lists gets 10 entries,
    // int_work 8 and multipliers 9.
    const size_t n = static_cast<size_t>(p.n), cap = std::max(n, static_cast<size_t>(std::max(n_con, 0)));
    ws_lists.assign(2 * cap, 0);
    int_work.assign(n + cap, 0);
    pivot_order.assign(n, 0);
    null_basis.assign(n * n + 1, 0.0);
    // The identity spans the whole space, which fits a start with no active constraints.
    for (size_t j = 0; j < n; ++j) null_basis[j * n + j] = 1.0;
    active_factor.assign(n * (n + 1) / 2 + 1, 0.0);
    rotations.assign(2 * n + 1, 0.0);
    multipliers.assign(n + cap + 1, 0.0);
    multipliers2.assign(n + cap + 1, 0.0);
    row_buffer.assign(n + 1, 0.0);
    // assign may move the storage, so each pointer in the record is set again; copies taken before
    // a resize no longer hold.
    p.working_set = ws_lists.data();
    p.working_set_saved = ws_lists.data() + cap;
    p.int_work = int_work.data();
    p.pivot_order = pivot_order.data();
    p.null_basis = null_basis.data();
    p.active_factor = active_factor.data();
    p.rotations = rotations.data();
    p.multipliers = multipliers.data();
    p.multipliers2 = multipliers2.data();
    p.row_buffer = row_buffer.data();
}

void NlpTestProblem::set_start(const std::vector<double> &start) {
    // Writes in place, which keeps p.x valid. Surplus start values are ignored, and a short list
    // leaves the remaining coordinates unchanged.
    for (size_t i = 0; i < start.size() && i < x.size(); ++i) x[i] = start[i];
}

void NlpTestProblem::add_names(const std::vector<std::string> &list) {
    names.assign(list.size(), NlpName{});
    for (size_t i = 0; i < list.size(); ++i) {
        names[i].len = static_cast<int16_t>(list[i].size());
        // Names are padded with blanks and carry no terminator; len gives the true length. The
        // copy below takes the whole string, so a name has to fit the field.
        std::memset(names[i].text, ' ', 32);
        std::memcpy(names[i].text, list[i].data(), list[i].size());
    }
    p.param_names = names.data();
}

// --- the host fixture -------------------------------------------------------------
namespace {
double g_clock = 0.0;
double fake_clock() { return g_clock; }

void log_sink(int kind, const char *text, size_t len, void *arg) {
    static_cast<std::vector<std::pair<int, std::string>> *>(arg)->push_back({kind, std::string(text, len)});
}
std::vector<std::pair<int, std::string>> g_log;
// The listing is checked through the capture; its lines are dropped.
void listing_sink(int, const char *, size_t, void *) {}
}  // namespace

void use_host_core() {
    static bool done = false;
    if (done) return;
    HostCoreConfig cfg;
    cfg.detect_cpu = true;
    host_core_init(cfg);
    mod_root = host_root();
    mod_session = host_session();
    mod_load_cpu_features();
    // Set last, so a set-up that ends in an exception is tried again on the next call.
    done = true;
}

int abort_status(const std::function<void()> &fn) {
    use_host_core();
    try {
        fn();
    } catch (const HostStepEnd &end) {
        return end.code;
    }
    return -1;
}

void nlp_test_host_init() {
    host_core_init();
    host_msg_register_services();
    host_output_register_services();
    mod_root = host_root();
    mod_session = host_session();
}

void nlp_test_host_once() {
    static bool done = false;
    if (done) return;
    done = true;
    nlp_test_host_init();
}

void nlp_test_extended_rosenbrock(NlpProblem &p, int what) {
    const int n = p.n;
    p.f = 0.0;
    // The pair loop writes no entry outside its own pairs, so the zeros are what remains for
    // couplings between pairs and for the last variable when n is odd.
    if (what >= 2)
        for (int i = 0; i < n; ++i) p.gradient[i] = 0.0;
    if (what == 3)
        for (int k = 0; k < p.packed_len; ++k) p.hessian[k] = 0.0;
    // With n = 5 the pairs start at 0 and 2, and x[4] has no influence on the value.
    for (int k = 0; k + 1 < n; k += 2) {
        double a = p.x[k], b = p.x[k + 1];
        double r = b - a * a;
        p.f += 100.0 * r * r + (1.0 - a) * (1.0 - a);
        if (what >= 2) {
            // For a = -1.2 and b = 1, r is -0.44, which gives -211.2 - 4.4 = -215.6 here and -88
            // for the partner.
            p.gradient[k] = -400.0 * a * r - 2.0 * (1.0 - a);
            p.gradient[k + 1] = 200.0 * r;
        }
        if (what == 3) {
            // kk is the diagonal element of row k and k1 the first element of row k + 1. For k = 2
            // they are 5 and 6, so the pair's elements are 5, 8 and 9. This is the packed layout
            // whatever hess_storage says.
            long kk = static_cast<long>(k) * (k + 3) / 2;
            long k1 = static_cast<long>(k + 1) * (k + 2) / 2;
            p.hessian[kk] = 1200.0 * a * a - 400.0 * b + 2.0;
            p.hessian[k1 + k] = -400.0 * a;
            p.hessian[k1 + k + 1] = 200.0;
        }
    }
}

void NlpHostTest::SetUp() {
    nlp_test_host_init();
    // g_log outlives each fixture object, so lines of the previous test have to be dropped before
    // the sink is attached.
    g_log.clear();
    hm_issued_clear();
    host_log_set_sink(&log_sink, &g_log);
    host_listing_set_sink(&listing_sink, nullptr);
    reset_output();
}

void NlpHostTest::reset_output() {
    ho_reset();
    // The first attribute names the class with its length, 7 characters; the second is the slot
    // from which the new manager's handle is read after the call.
    OutputAttr a[2] = {mod_attr_counted(kOutKeyClass, "manager", 7), mod_attr_object(kOutKeyCreated, nullptr)};
    ASSERT_GE(mod_invoke_method(host_output_root(), nullptr, kOutCreate, 2, a), 0);
    manager = a[1].value.p;
}

void NlpHostTest::TearDown() {
    host_log_set_sink(nullptr, nullptr);
    host_listing_set_sink(nullptr, nullptr);
}

std::string NlpHostTest::log_line(const std::string &fragment) const {
    std::string found;
    for (const auto &l : g_log)
        if (l.second.find(fragment) != std::string::npos) found = l.second;
    return found;
}

bool NlpHostTest::log_has(const std::string &fragment) const {
    for (const auto &l : g_log)
        if (l.second.find(fragment) != std::string::npos) return true;
    return false;
}

bool NlpHostTest::issued(int catalogue, int number) {
    for (const HmIssued &m : hm_issued())
        if (m.catalogue == catalogue && m.number == number) return true;
    return false;
}

// Time stands still between calls, so a test moves it forward by calling this again with a larger
// value.
void NlpHostTest::set_clock(double seconds) {
    g_clock = seconds;
    host_service_set(host_clock_seconds_g, host_clock_seconds_s, reinterpret_cast<void *>(&fake_clock));
}

std::vector<const HoTable *> NlpHostTest::tables(const std::string &name) const {
    std::vector<const HoTable *> out;
    // The pointers refer to the capture itself, so fetch them again after reset_output.
    for (const HoTable &t : ho_capture().tables)
        if (t.name == name) out.push_back(&t);
    return out;
}

std::vector<std::string> NlpHostTest::column_names(const HoTable &t) {
    std::vector<std::string> out;
    for (const HoColumn &c : t.columns) out.push_back(c.name);
    return out;
}

std::vector<std::string> NlpHostTest::item_labels(const HoTable &t) {
    std::vector<std::string> out;
    for (const HoFactoidItem &i : t.items) out.push_back(i.label);
    return out;
}

// Unlike abort_status it sets up no host, because SetUp has already done so.
int NlpHostTest::abort_code(const std::function<void()> &f) {
    try {
        f();
    } catch (const HostStepEnd &e) {
        return e.code;
    }
    return -1;
}

void NlpStreamTest::SetUp() {
    NlpHostTest::SetUp();
    for (int i = 0; i < host_data_service_count; i++)
        host_service_set(host_data_service_list[i].group, host_data_service_list[i].slot, host_data_service_list[i].fn);
    host_data_set_report([](int, int, const char *) {});
    HostUtilOpenDesc d{};
    // Library and member are fixed fields of eight bytes, padded with blanks and without a
    // terminator.
    std::memcpy(d.library, "WORK    ", 8);
    std::memcpy(d.member, "        ", 8);
    ASSERT_EQ(host_util_open(&stream, &d), kUtilOpened);
}

void NlpStreamTest::TearDown() {
    // Disarms each fault before the close, so that an injected failure neither hits the close nor
    // carries over into the next test.
    for (int k = 0; k < kFaultCount; k++) host_data_inject_fault(static_cast<HostDataFault>(k), 0);
    if (stream) host_util_close(stream);
    stream = nullptr;
    // The base class comes last, so the log capture is still attached while the stream closes.
    NlpHostTest::TearDown();
}

int run_prepared(NlpProblem *p) {
    const int code = nlp_run(p, 1, 0, 0, 0);
    // The second run relies on the state the first one prepared, so a failed preparation must not
    // reach it.
    if (code != 0) return code;
    return nlp_run(p, 2, 0, 0, 0);
}
