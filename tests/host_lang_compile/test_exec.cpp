// Statements and values: control flow, missing values and domain errors, retained state.
#include <gtest/gtest.h>

#include "host/lang/lang_value.h"
#include "lang_fixture.h"

TEST(LangExec, Placeholder) {
    LangFixture fx;
    ASSERT_TRUE(fx.parse("y = 1 + 2;")) << fx.error;
    ASSERT_TRUE(fx.compile()) << fx.error;
    fx.run(0);
    EXPECT_EQ(fx.get("y"), 3);
}
