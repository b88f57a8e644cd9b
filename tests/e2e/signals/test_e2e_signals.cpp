// What a long step tells while it runs and how soon it ends on a signal: the note of the
// reading comes before the reading's own messages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/e2e/bad_input/bad_program_kit.h"

namespace {

// Two RANDOM statements keep their subjects with the cache, built while the data are read:
// a SUBJECT value missing there is told after the note that the reading began.
TEST(Signals, TheReadingIsAnnouncedBeforeItsMessages) {
    const std::string data = write_csv("reading_note.csv", {"a", "b", "y"}, {{1, 1, 1}, {1, NAN, 2}, {2, 1, 3}});
    QalRun r = run_qal("proc vantrel data='" + data +
                           "' lognote;\n  parms m=0 s2=1 s3=1 se=1;\n  model y ~ normal(m+u+v, se);\n"
                           "  random u ~ normal(0, s2) subject=a;\n  random v ~ normal(0, s3) subject=b(a);\nrun;\n",
                       "reading_note.qal");
    EXPECT_EQ(r.status, 2) << r.log;
    const size_t note = r.log.find("Reading the data."), error = r.log.find("Observation 2 has a missing SUBJECT");
    ASSERT_NE(error, std::string::npos) << r.log;
    ASSERT_NE(note, std::string::npos) << r.log;
    EXPECT_LT(note, error) << r.log;
}

}  // namespace
