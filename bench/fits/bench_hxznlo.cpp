// Cost of a whole optimisation through the optimizer extension's records and callbacks
// (NRRIDG on the extended Rosenbrock function of growing size, analytic gradient,
// Hessian by differences of the gradient), and of one covariance request.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "host/core/host_core.h"
#include "host/ext/host_ext.h"
#include "host/msg/host_msg.h"
#include "host/output/host_output.h"
#include "module/module.h"
#include "nlp/nlp.h"

namespace {

// Each benchmark gets the extension, poses a Rosenbrock problem over a Client it owns, and drives
// the instance through its method table until destroy. The instance's options point into the
// Client's problem and start vector, so the Client must outlive the instance and x must not be
// resized after pose. The solver comes back into this code through the two callbacks, which read
// the iterate and store the value through f_addr.
struct Client {
    NlpProblem problem{};
    std::vector<double> x;
};

// Extended Rosenbrock: sum over pairs of 100 (x2 - x1^2)^2 + (1 - x1)^2.
double rosen(const double *x, int n, double *g) {
    double f = 0;
    // Variables are taken in pairs: with an odd n the last one adds nothing to f and its gradient
    // entry is not written.
    for (int i = 0; i + 1 < n; i += 2) {
        double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
        f += 100 * a * a + b * b;
        if (g) {
            // At the start pair (-1.2, 1), a is -0.44 and b is 2.2, so f is 24.2 and the gradient
            // is (-215.6, -88).
            g[i] = -400 * x[i] * a - 2 * b;
            g[i + 1] = 200 * a;
        }
    }
    return f;
}

int value(ZnloInstance *in) {
    *in->iterate->f_addr = rosen(in->iterate->x, in->problem->n, nullptr);
    return 0;
}
int value_gradient(ZnloInstance *in) {
    *in->iterate->f_addr = rosen(in->iterate->x, in->problem->n, in->problem->gradient);
    return 0;
}

struct Host {
    Host() {
        host_core_init();
        host_msg_register_services();
        host_output_register_services();
        host_ext_register_services();
        // The module's globals are filled from the host only after its services are registered;
        // the empty sink then drops log text, so printing does not enter the timings.
        mod_root = host_root();
        mod_session = host_session();
        host_log_set_sink([](int, const char *, size_t, void *) {}, nullptr);
    }
};

ZnloInstance *pose(HostExtension *ext, Client &c, int n) {
    auto *in = static_cast<ZnloInstance *>(ext->ops->create(ext, 0));
    c.x.assign(static_cast<size_t>(n), 0.0);
    for (int i = 0; i < n; i += 2) {
        c.x[static_cast<size_t>(i)] = -1.2;
        if (i + 1 < n) c.x[static_cast<size_t>(i + 1)] = 1.0;
    }
    c.problem.n = n;
    in->methods->reset(in);
    in->callbacks->value = &value;
    in->callbacks->value_gradient = &value_gradient;
    // Defaults are fetched before the options are assigned below, so they cannot replace n, x and
    // problem.
    in->methods->get_defaults(in, in->options);
    in->options->n = n;
    in->options->x = c.x.data();
    in->options->problem = &c.problem;
    in->methods->prepare(in);
    return in;
}

HostExtension *extension() {
    // Function statics are initialised in order on the first call, so the host is up before the
    // extension is loaded; later calls return the same pointer.
    static Host host;
    static HostExtension *ext = [] {
        auto fn = reinterpret_cast<HostLoadExtensionFn>(host_session()->ops->slot[kSessionLoadExtension]);
        return fn(host_session(), u"hxznlo", 6, 0);
    }();
    return ext;
}

void BM_NrridgThroughExtension(benchmark::State &state) {
    HostExtension *ext = extension();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // A fresh client and instance per pass restart the run from the same point; creating and
        // destroying them is part of the measured time.
        Client c;
        ZnloInstance *in = pose(ext, c, n);
        benchmark::DoNotOptimize(in->methods->run(in));
        in->methods->destroy(&in);
    }
}
BENCHMARK(BM_NrridgThroughExtension)->Arg(2)->Arg(10)->Arg(40);

void BM_CovarianceRequest(benchmark::State &state) {
    HostExtension *ext = extension();
    const int n = static_cast<int>(state.range(0));
    Client c;
    ZnloInstance *in = pose(ext, c, n);
    // One untimed run brings the instance to its end point, so the loop measures the covariance
    // request alone.
    in->methods->run(in);
    in->cov_request = 2;
    for (auto _ : state) benchmark::DoNotOptimize(in->methods->covariance(in));
    in->methods->destroy(&in);
}
BENCHMARK(BM_CovarianceRequest)->Arg(2)->Arg(10)->Arg(40);

}  // namespace

BENCHMARK_MAIN();
