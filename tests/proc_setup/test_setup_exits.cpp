#include <gtest/gtest.h>
#include "tests/proc_setup/setup_fixture.h"
TEST(Smoke, Runs) {
    setup_write_csv("d1.csv", "id,x,y\n1,1,2.5\n1,2,3.1\n2,1,1.9\n2,2,4.0\n");
    SetupRun r = setup_run("proc vantrel data='d1.csv' seed=5; parms b0=1 b1=2 s2=1; mu = b0 + b1*x + u; model y ~ normal(mu, s2); random u ~ normal(0, s2u) subject=id;");
    std::printf("status %d\n%s\n---\n%s\n", r.status, r.log.c_str(), r.generated.c_str());
}
