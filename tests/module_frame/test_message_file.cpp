// Message-file access: labels cut into fixed slots, entries copied into fields and
// the text store, the internal-error report, the VARDEF divisor and debug words.
#include <cstring>
#include <string>

#include "module/message_numbers.h"
#include "module/module.h"
#include "tests/support/frame_fixture.h"

namespace {

// Reads message-file entries into fixed slots, caller buffers or the session's text store, and
// checks both the bytes and the error lines in the log. A null buffer sends the text to the store,
// which stays until it is dropped, so the teardown drops it and also undoes the debug option and
// the planned memory failure. The internal-error report, the divisor lookup and the debug-word
// lookup are tested through the same fixture.
class MessageFileTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
    }
    void TearDown() override {
        // -2 drops the text store. This has to come before the base teardown, while the session is
        // still there.
        zmsgsav(-2);
        host_option_clear("4163");
        // Cancels a planned failure that a test armed but did not reach, so it cannot strike a
        // later allocation.
        host_memory_fail_at(0);
        FrameTest::TearDown();
    }
};

TEST_F(MessageFileTest, LabelsIntoBlankPaddedSlots) {
    // Two slots of 12 and one guard byte, which must still be '#' after the labels are stored.
    char buffer[25] = {};
    buffer[24] = '#';
    EXPECT_EQ(zmsgtxa(kNlpMsgs, kNlpMsgLabelsBoundFeasibility, buffer, 12, 2), buffer);
    EXPECT_EQ(std::string(buffer, 25), "Feasible    Infeasible  #");
    EXPECT_TRUE(log.empty()) << log_text();
}

TEST_F(MessageFileTest, WrongCountAndLongLabelAreReportedAndCut) {
    char buffer[24];
    std::memset(buffer, '#', sizeof buffer);
    // The count is a requirement, not a limit: the two slots are filled, the third label is
    // dropped and the mismatch is logged.
    zmsgtxa(kNlpMsgs, kNlpMsgLabelsActiveBounds, buffer, 12, 2);   // three labels asked as two
    EXPECT_EQ(std::string(buffer, 24), "Fixed       Lower BC    ");
    EXPECT_EQ(log_text(),
              "ERROR: Internal error: error in message file: group=549 message=171 length=25; error detected by "
              "zmsgtxa.\n"
              "found 3 strings when exactly 2 were required.\n");
    log.clear();
    char slots[32];
    std::memset(slots, '#', sizeof slots);
    zmsgtxa(kNlpMsgs, kNlpMsgLabelsParmEst, slots, 8, 4);     // "Parameter" has 9 characters
    EXPECT_EQ(std::string(slots, 32), "ParameteEstimateGradientStd Erro");
    EXPECT_EQ(log.at(1).text, "length of substring 1 is 9 which exceeds maximum allowed length of 8.");
    // Each label that is too long logs two lines, the general error and the detail, so two of them
    // give four.
    EXPECT_EQ(log.size(), 4u);          // and the fourth, "Std Error"
}

TEST_F(MessageFileTest, StoreBlocksOfNulTerminatedSlots) {
    // A null buffer takes the block from the text store. The negative width makes slots of 13
    // bytes that end in a NUL, so the labels start at 0, 13 and 26.
    char *block = zmsgtxa(kNlpMsgs, kNlpMsgLabelsActiveBounds, nullptr, -13, 3);
    ASSERT_NE(block, nullptr);
    EXPECT_NE(mod_proc_session()->text_store, nullptr);
    EXPECT_STREQ(block, "Fixed");
    EXPECT_STREQ(block + 13, "Lower BC");
    EXPECT_STREQ(block + 26, "Upper BC");
    EXPECT_TRUE(log.empty()) << log_text();
    // A missing entry works on the fallback: four question marks.
    char q[8];
    zmsgtxa(549, 9999, q, 2, 4);
    EXPECT_EQ(std::string(q, 8), "? ? ? ? ");
}

TEST_F(MessageFileTest, SaveIntoStoreAndBuffer) {
    EXPECT_EQ(zmsgsav(0), nullptr);     // no store: nothing to do
    const char *t = nullptr;
    int len = 0;
    ASSERT_EQ(host_message_lookup(kNlpMsgs, kNlpMsgItemObjective, &t, &len), 0);
    // With no buffer and length 0 the block is made to fit the entry, here 18 characters and a
    // NUL.
    char *block = zmsgsav(kNlpMsgs, kNlpMsgItemObjective, nullptr, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block), "Objective Function");
    EXPECT_EQ(static_cast<int>(std::strlen(block)), len);
    char field[10];
    // The entry has 18 characters and the field 10, so it is cut after "Objective " without a NUL,
    // and the cut is logged.
    EXPECT_EQ(zmsgsav(kNlpMsgs, kNlpMsgItemObjective, field, 10), field);
    EXPECT_EQ(std::string(field, 10), "Objective ");
    EXPECT_EQ(log.at(1).text, "message length exceeds maximum allowed length of 10.");
    EXPECT_EQ(std::string(zmsgsav(549, 9999, field, 6), 6), "????  ");
    EXPECT_EQ(zmsgsav(0), nullptr);
    EXPECT_EQ(zmsgsav(-2), nullptr);
    EXPECT_EQ(mod_proc_session()->text_store, nullptr);
}

TEST_F(MessageFileTest, StoreExhaustedGivesFallbackAndMessage) {
    // Creates the store beforehand, so that the failure armed next hits the text block and not the
    // store itself.
    ASSERT_NE(zmsgsav(-1, -1), nullptr);
    host_memory_fail_at(1);
    EXPECT_STREQ(zmsgsav(kNlpMsgs, kNlpMsgItemObjective, nullptr, 20), "????");
    EXPECT_EQ(log_text(), "ERROR: Out of memory in zmsgsav for group=549 message=554 msglen=18 len=20.\n");
    host_memory_fail_at(1);
    // Unlike zmsgsav, which returned the fallback text, this gives null when memory runs out, so
    // its callers must test the pointer.
    EXPECT_EQ(zmsgtxa(kNlpMsgs, kNlpMsgLabelsActiveBounds, nullptr, 12, 3), nullptr);
}

TEST_F(MessageFileTest, InternalErrorReport) {
    // The leading "%3z" is not printed; it selects the kind of line, here a note, as "%2z" below
    // selects kind 2.
    EXPECT_EQ(mod_internal_error(nullptr, u"%3zvalue %d of %hs", 7, "x"), 0);
    EXPECT_EQ(log_text(),
              "ERROR: A bug in QAL was encountered. Please include the following information if you contact "
              "Technical Support.\n"
              "NOTE: value 7 of x\n");
    log.clear();
    // A text longer than the local buffer is formatted again in a scratch pool.
    std::u16string longer(150, u'x');
    long blocks = host_memory_live_blocks();
    EXPECT_EQ(mod_internal_error(nullptr, u"%2z%s!", longer.c_str()), 0);
    EXPECT_EQ(log.at(1).kind, 2);
    EXPECT_EQ(log.at(1).text, std::string(150, 'x') + "!");
    // The count is the same as before the call, so the scratch pool was given back.
    EXPECT_EQ(host_memory_live_blocks(), blocks);
    log.clear();
    // The scratch pool cannot be had: the text is cut to 100 characters and the status reported.
    host_memory_fail_at(1);
    mod_internal_error(nullptr, u"%s", longer.c_str());
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].text, "A scratch memory pool could not be created.");
    EXPECT_EQ(log[2].text, "No scratch memory was available for a message; the message was cut to 100 characters.");
    EXPECT_EQ(log[3].text, std::string(100, 'x'));
    // The formatted text is data: a directive inside an argument stays as it is.
    log.clear();
    mod_internal_error(nullptr, u"%hs", "%s%n%d");
    EXPECT_EQ(log.at(1).text, "%s%n%d");
}

TEST_F(MessageFileTest, VardefDivisor) {
    // DF is a - b, N is a, WEIGHT and WGT are c, and WDF is c - b. A negative difference gives 0
    // (3 - 10), and so does one that is tiny beside its operands: 4 next to 1e16 is 0, while 1
    // next to 1e6 stays 1. An unknown keyword is logged and then handled as DF.
    struct Case {
        const char *keyword;
        double a, b, c, expected;
        bool error;
    } cases[] = {
        {"DF      ", 10, 3, 0, 7, false},   {"N       ", 10, 3, 0, 10, false},
        {"WEIGHT  ", 10, 3, 5, 5, false},   {"WGT     ", 10, 3, 5, 5, false},
        {"WDF     ", 0, 1e16, 1e16 + 4, 0, false}, {"WDF     ", 0, 1e6, 1e6 + 1, 1, false},
        {"DF      ", 3, 10, 0, 0, false},   {"XYZ     ", 10, 3, 0, 7, true},
    };
    for (const Case &c : cases) {
        log.clear();
        EXPECT_EQ(mod_vardef_divisor(c.keyword, c.a, c.b, c.c), c.expected) << c.keyword;
        EXPECT_EQ(log.size(), c.error ? 2u : 0u);
    }
    // The log is cleared at the start of each round, so this reads the last case; the faulty
    // keyword has to stay last in the table.
    EXPECT_EQ(log.at(1).text, "ERROR: invalid VARDEF=XYZ     .");
    EXPECT_EQ(log.at(1).kind, 0);
}

TEST_F(MessageFileTest, DebugWordValues) {
    // Case is ignored, a word without a number gives 1, and a trailing '*' matches any ending.
    // With the word given twice the later value counts, so "=2" followed by "=0" is 0. A longer
    // word such as "nlpitermsgx" does not match.
    struct Case {
        std::string option;
        int expected;
    } cases[] = {
        {"DEBUG nlpitermsg=2", 2}, {"NLPITER*", 1},        {"nlpitermsgx", 0}, {"nlpitermsg=2 nlpitermsg=0", 0},
        {"  NLPITERMSG  ", 1},     {"nlpitermsg_x=4", 0},  {"", 0},            {"nlp nlpitermsg=3 other", 3},
    };
    for (const Case &c : cases) {
        host_option_set("4163", c.option);
        EXPECT_EQ(mod_option_word_value("-nlpitermsg"), c.expected) << c.option;
    }
    host_option_clear("4163");
    EXPECT_EQ(mod_option_word_value("-nlpitermsg"), 0);
    // A value longer than the buffer is cut to 1023 characters and terminated.
    host_option_set("4163", std::string(1019, 'x') + " nlpitermsg=3");
    // 1019 characters and a blank leave 3 of the 1023 places, so only "nlp" is kept and no word
    // matches. With 1000 in the next check the word ends at 1013 and is whole.
    EXPECT_EQ(mod_option_word_value("-nlpitermsg"), 0);
    host_option_set("4163", std::string(1000, 'x') + " nlpitermsg=3");
    EXPECT_EQ(mod_option_word_value("-nlpitermsg"), 3);
}

}  // namespace
