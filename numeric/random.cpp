// Random numbers and the random seed.
#include "numeric/random.h"

#include <cmath>
#include <cstdint>

#include "module/module.h"

namespace {
constexpr uint32_t kMultiplier = 397204094u;
constexpr uint32_t kModulus = 2147483647u;

// Zero would stay zero under the multiplication and 2147483647 would reduce to zero, so neither
// can start a sequence.
bool usable(int seed) { return seed > 0 && seed < 2147483647; }

void *macro_table() {
    HostTask *current = mod_root->current_task;
    HostTask *task = current;
    if (!task) {
        task = mod_root->task->first;
        if (reinterpret_cast<uintptr_t>(task) == kHostTaskSelf) task = mod_root->task;
    }
    return host_macro_table(task->output_env, current);
}
}  // namespace

double num_uniform(int *seed) {
    // s * a mod (2^31 - 1) by the high/low split the Mersenne modulus allows: no division.
    uint64_t p = static_cast<uint64_t>(static_cast<uint32_t>(*seed)) * kMultiplier;
    // The product stays below 2^60, so the sum fits in 32 bits and one subtraction completes the
    // reduction; seed 1 gives 397204094 and a return of about 0.18496.
    uint32_t r = static_cast<uint32_t>(p >> 31) + static_cast<uint32_t>(p & 0x7FFFFFFFu);
    if (r >= kModulus) r -= kModulus;
    *seed = static_cast<int>(r);
    return r / 2147483647.0;
}

double num_normal_deviate(int *seed) {
    // Separate statements fix the order of the draws: the first sets the radius, the second the
    // angle.
    double u1 = num_uniform(seed);
    double u2 = num_uniform(seed);
    return std::cos(u2 * 6.283185307179586) * std::sqrt(std::log(u1) * -2.0);  // 2 pi
}

int num_random_seed(int *seed, int mode) {
    VT_ASSERT(mode == kSeedPrepare || mode == kSeedPublishStart || mode == kSeedPublishEnd);
    void *table = mode != kSeedPrepare ? macro_table() : nullptr;
    // The end mode returns before the usability check, so the seed is published as it stands.
    if (mode == kSeedPublishEnd) {
        host_set_macro_var(table, "SYSRANEND", 9, static_cast<double>(*seed), 70, 0);
        return *seed;
    }
    if (!usable(*seed)) {
        double x = host_clock_value() * 0.001;
        // Scaling the fraction and adding 1 gives a seed from 1 to about 1e9, usable even when the
        // fraction is zero.
        double f = x - std::floor(x);
        *seed = static_cast<int>(std::floor(f * 1e9) + 1.0);
    }
    if (mode == kSeedPublishStart) host_set_macro_var(table, "SYSRANDOM", 9, static_cast<double>(*seed), 70, 0);
    return *seed;
}
