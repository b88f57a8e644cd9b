// The procedure's one pseudo-random generator: a multiplicative congruential
// generator modulo 2^31-1 with Box-Muller normals, and the seed's publication.
#pragma once

// Advances the seed word and returns it divided by 2^31-1: in (0, 1) for a usable seed.
double num_uniform(int *seed);
// One standard normal deviate from two uniforms (the cosine member of Box-Muller).
double num_normal_deviate(int *seed);
// What num_random_seed does with the seed.
enum RandomSeedMode {
    kSeedPrepare = 0,        // make the seed usable (from the clock if needed)
    kSeedPublishStart = 1,   // make it usable and publish it as SYSRANDOM
    kSeedPublishEnd = 2,     // publish it as SYSRANEND
};
// Returns the seed after the mode's work.
int num_random_seed(int *seed, int mode);
