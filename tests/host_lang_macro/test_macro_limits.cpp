// The macro processor's limits: endless recursion and exponential expansion stop with one
// message each instead of running for ever or until memory runs out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/lang/macro.h"

namespace {

struct LimitCase {
    const char *name;
    std::string text;
    const char *message;
};

TEST(MacroLimits, RunawayExpansionStopsWithOneMessage) {
    // Seven macros, each calling the one before ten times: 10^7 calls within a nesting of 7.
    std::string wide = "%macro m0; x = 1; %mend;\n";
    for (int k = 1; k <= 7; k++) {
        wide += "%macro m" + std::to_string(k) + ";";
        for (int j = 0; j < 10; j++) wide += " %m" + std::to_string(k - 1);
        wide += " %mend;\n";
    }
    wide += "%m7\n";
    const LimitCase cases[] = {
        // Twice per level: 2^50 calls before the nesting limit was reached.
        {"doubling recursion", "%macro m; %m %m %mend;\n%m\n", "nested too deeply"},
        {"wide expansion", wide, "too large"},
        // An argument naming its parameter twice doubles at each of the 50 levels allowed.
        {"doubling argument", "%macro a(n=1); %a(n=&n&n) %mend;\n%a(n=x)\n", "too large"},
        {"nested loops", "%macro m; %do i = 1 %to 100000; %do j = 1 %to 100000; y = 1; %end; %end; %mend;\n%m\n",
         "too large"},
    };
    for (const LimitCase &c : cases) {
        std::string out;
        std::vector<MacroError> errors;
        EXPECT_EQ(host_lang_macro_expand(c.text, &out, &errors), 1) << c.name;
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_NE(errors[0].text.find(c.message), std::string::npos) << c.name << ": " << errors[0].text;
    }
}

// Within the budget a macro still expands in full.
TEST(MacroLimits, ModestExpansionIsComplete) {
    std::string out;
    std::vector<MacroError> errors;
    EXPECT_EQ(host_lang_macro_expand("%macro m; %do i = 1 %to 1000; a&i = &i; %end; %mend;\n%m\n", &out, &errors), 0);
    EXPECT_NE(out.find("a1000 = 1000;"), std::string::npos);
}

}  // namespace
