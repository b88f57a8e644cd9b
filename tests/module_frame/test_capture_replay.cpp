// Captured worker messages replayed into the log: order, piece sizes, labels and
// markers, line mode, the encoding, and the event wait through thread objects.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/core/host_core.h"
#include "module/module.h"
#include "tests/support/frame_fixture.h"

namespace {

// Prints messages into capture objects and replays them, checking the text and kind of the log
// lines that come out. Most tests go through the whole replay, while the piece-size and page-mark
// tests call the narrow and wide text routines directly with their own descriptor. Some tests swap
// entries in the session's operation table or set a session option, and must put them back. The
// last test adds threads: workers fill their captures, signal an event, and the main thread
// replays only after waiting for those events.
class ReplayTest : public FrameTest {
protected:
    // The table holds untyped pointers, so the slot is cast back to its function type before the
    // call.
    MessageObject *new_capture() {
        auto create = reinterpret_cast<SessionCreateCaptureFn>(mod_session->ops->slot[kSessionCreateCapture]);
        return create(mod_session, "grun");
    }
    // Every field but tag and flags stays zero, which is enough to call the piece routines without
    // a capture object.
    ReplayDescriptor descriptor(uint32_t flags) {
        ReplayDescriptor d;
        std::memset(&d, 0, sizeof d);
        d.tag = kReplayTag;
        d.flags = flags;
        return d;
    }
};

int g_option_queries;
// Stands in for the session's option query. It is called through a cast pointer, so its parameters
// must match those of the slot.
int counting_option(HostSession *, const char16_t *, int, int, void *, int) {
    g_option_queries++;
    return 1;
}

TEST_F(ReplayTest, NothingCapturedAsksNothing) {
    MessageObject *c = new_capture();
    void *saved = mod_session->ops->slot[kSessionOptionValue];
    host_session_set_operation(kSessionOptionValue, reinterpret_cast<void *>(&counting_option));
    g_option_queries = 0;
    // With an empty capture the replay returns before it asks for any option; the single note
    // printed below then causes exactly one query.
    EXPECT_EQ(mod_replay_captured_log(nullptr, c, 0), 0);
    EXPECT_EQ(g_option_queries, 0);
    EXPECT_TRUE(log.empty());
    mod_msgobj_print(c, kMsgNote, u"x", -1);
    EXPECT_EQ(mod_replay_captured_log(nullptr, c, 0), 0);
    EXPECT_EQ(g_option_queries, 1);
    // The operation table belongs to the session, so a counter left in the slot would answer other
    // callers too.
    host_session_set_operation(kSessionOptionValue, saved);
}

TEST_F(ReplayTest, WidePiecesSplitAt8180WithMarkerOnEach) {
    std::u16string big(20000, u'a');
    // A repeating alphabet makes a shifted cut visible: the second piece starts at letter 8180 %
    // 26 = 16 and the third at 16360 % 26 = 6. The pieces are 8180, 8180 and 3640 long.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char16_t>(u'a' + i % 26);
    std::string narrow_big(big.begin(), big.end());
    // Flag 8 strips the text up to the colon and turns the message kind into the line's marker, 2
    // for a warning. Stripping comes before splitting, so the first piece still holds 8180
    // characters of the big text. A kMsgLabel text and a text without a colon stay whole with
    // marker 0, and "NOTE:" leaves nothing, hence no line. Flag 1 is line mode: a leading "%1z" is
    // consumed, and other percent signs are plain data.
    struct Case {
        uint32_t flags;
        int kind;
        std::u16string text;
        std::vector<CapturedLine> lines;
    } cases[] = {
        {0, kMsgPlain, big,
         {{0, narrow_big.substr(0, 8180)}, {0, narrow_big.substr(8180, 8180)}, {0, narrow_big.substr(16360)}}},
        {8, kMsgWarning, u"Worker: " + big,
         {{2, narrow_big.substr(0, 8180)}, {2, narrow_big.substr(8180, 8180)}, {2, narrow_big.substr(16360)}}},
        {8, kMsgWarning, u"WARNING: value out of range", {{2, "value out of range"}}},
        {8, kMsgLabel, u"Label: kept", {{0, "Label: kept"}}},
        {8, kMsgError, u"no colon here", {{0, "no colon here"}}},
        {8, kMsgNote, u"NOTE:", {}},
        {0, kMsgError, u"ERROR: stays %s %n as data", {{0, "ERROR: stays %s %n as data"}}},
        {1, kMsgPlain, u"%1zline mode %s %d as data", {{1, "line mode %s %d as data"}}},
        {9, kMsgError, u"E: strip, mark, print as data %s", {{1, "strip, mark, print as data %s"}}},
    };
    for (const Case &c : cases) {
        log.clear();
        MessageObject *cap = new_capture();
        mod_msgobj_print(cap, c.kind, c.text.data(), static_cast<int64_t>(c.text.size()));
        ASSERT_EQ(mod_replay_captured_log(nullptr, cap, static_cast<int>(c.flags)), 0);
        // Stops the test on a wrong count, since the loop below indexes the log by the expected
        // lines.
        ASSERT_EQ(log.size(), c.lines.size()) << c.flags << " " << c.kind;
        for (size_t i = 0; i < c.lines.size(); i++) {
            EXPECT_EQ(log[i].kind, c.lines[i].kind);
            EXPECT_EQ(log[i].text, c.lines[i].text);
        }
        EXPECT_EQ(cap->ops->has_data(cap), 0);   // reset after the replay
    }
}

TEST_F(ReplayTest, NarrowPiecesOf999Bytes) {
    std::string text(2500, 'n');
    // Digits repeat every 10 and pieces are 999 long, so the second piece starts with '9' and the
    // third with '8'. The last one has 2500 - 1998 = 502 bytes.
    for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('0' + i % 10);
    ReplayDescriptor d = descriptor(0);
    EXPECT_EQ(mod_replay_narrow_text(&d, text.data(), 2500), 0);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].text, text.substr(0, 999));
    EXPECT_EQ(log[1].text, text.substr(999, 999));
    EXPECT_EQ(log[2].text, text.substr(1998));
    log.clear();
    EXPECT_EQ(mod_replay_narrow_text(&d, text.data(), 0), 0);
    EXPECT_TRUE(log.empty());
}

TEST_F(ReplayTest, LineModePageMarkStartsNewPage) {
    ReplayDescriptor d = descriptor(kReplayLineMode);
    std::u16string text = u"page";
    // The run of eight 0x05 characters is what makes this text a page mark; the word before it is
    // not logged either.
    text.append(8, u'\x05');
    mod_replay_wide_text(&d, text.data(), static_cast<int64_t>(text.size()), kMsgPlain);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(listing.size(), 1u);   // the page break
    EXPECT_EQ(ho_print_state_record()->lines_left, 60);
}

TEST_F(ReplayTest, SessionEncodingChoosesTheTranscoder) {
    std::u16string t = u"\u00e9t\u00e9 \u4e2d";
    // The last character shows the difference. The default writes it as three UTF-8 bytes, "1" has
    // no code for it and gives '?', and "777" keeps only the low byte of 0x4E2D, which is 0x2D.
    struct Case {
        const char *encoding;   // nullptr: the session default
        std::string expected;
    } cases[] = {{nullptr, "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad"}, {"1", "\xe9t\xe9 ?"}, {"777", "\xe9t\xe9 \x2d"}};
    for (const Case &c : cases) {
        // Once set, the option holds for the following cases, so the case that needs the default
        // has to come first.
        if (c.encoding) host_option_set("HXNLS.QVA_SESSION_CEI", c.encoding);
        log.clear();
        MessageObject *cap = new_capture();
        mod_msgobj_print(cap, kMsgPlain, t.data(), static_cast<int64_t>(t.size()));
        mod_replay_captured_log(nullptr, cap, 0);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, c.expected);
    }
    host_option_clear("HXNLS.QVA_SESSION_CEI");
}

int failing_replay(MessageObject *, uint32_t, int64_t, ReplayDescriptor *, int64_t, int64_t, int64_t, int64_t,
                   int64_t) {
    return 1;
}
int has_data_yes(MessageObject *) { return 0x101; }

TEST_F(ReplayTest, FailedReplayGivesStatus) {
    MessageObjectOps ops;
    // Only the two operations set below can be called on this object; the others are null.
    std::memset(&ops, 0, sizeof ops);
    ops.has_data = has_data_yes;
    ops.replay = failing_replay;
    MessageObject fake{&ops};
    EXPECT_EQ(static_cast<uint32_t>(mod_replay_captured_log(nullptr, &fake, 0)), kStatusReplayFailed);
}

void *no_thread(HostSession *) { return nullptr; }

TEST_F(ReplayTest, WaitWithoutThreadObjects) {
    void *saved = mod_session->ops->slot[kSessionCurrentThread];
    void *main = mod_session->main_thread;
    // Both sources of a thread object are taken away, the current-thread operation and the
    // session's main thread; with either one left the wait could find one.
    host_session_set_operation(kSessionCurrentThread, reinterpret_cast<void *>(&no_thread));
    mod_session->main_thread = nullptr;
    int index = -1;
    EXPECT_EQ(static_cast<uint32_t>(mod_thread_wait(nullptr, 0, nullptr, &index, 1, -1)), kStatusNoThread);
    EXPECT_EQ(index, -1);
    host_session_set_operation(kSessionCurrentThread, saved);
    mod_session->main_thread = main;
    // The failure is reported by the return value alone; the session's last error stays 0.
    EXPECT_EQ(mod_session_last_error(), 0);
}

// Workers report into their own capture objects and signal their done events; the
// main thread waits for all of them, then replays each capture in worker order.
TEST_F(ReplayTest, WorkerMessagesReplayedInWorkerOrder) {
    constexpr int kWorkers = 4;
    auto create_event = reinterpret_cast<SessionCreateEventFn>(mod_session->ops->slot[kSessionCreateEvent]);
    // One set has to release all four workers, so the signal must last beyond the first wait that
    // sees it.
    HostEvent *start = static_cast<HostEvent *>(create_event(mod_session, 1, 0));
    void *done[kWorkers];
    MessageObject *capture[kWorkers];
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; w++) {
        done[w] = create_event(mod_session, 1, 0);
        capture[w] = new_capture();
    }
    for (int w = 0; w < kWorkers; w++) {
        // The worker number is captured by value because the loop variable moves on; the arrays
        // are shared by reference, and each thread uses only its own element.
        threads.emplace_back([&, w] {
            void *go = start;
            mod_thread_wait(nullptr, 1, &go, nullptr, 1, -1);
            for (int k = 0; k < 3; k++) {
                std::u16string t = u"NOTE: worker " + std::u16string(1, static_cast<char16_t>(u'0' + w)) +
                                   u" message " + std::u16string(1, static_cast<char16_t>(u'0' + k));
                mod_msgobj_print(capture[w], kMsgNote, t.c_str(), -1);
            }
            mod_msgobj_report(capture[w], kMsgWarning, kStatusNoMethod);
            // Must be the worker's last step. The main thread reads the capture once this event is
            // set, so a later print would race with the replay.
            static_cast<HostEvent *>(done[w])->ops->set(static_cast<HostEvent *>(done[w]));
        });
    }
    start->ops->set(start);
    int index = -1;
    EXPECT_EQ(mod_thread_wait(nullptr, kWorkers, done, &index, 1, -1), 0);
    // A wait does not consume the signal: a second wait returns at once.
    EXPECT_EQ(mod_thread_wait(nullptr, kWorkers, done, &index, 1, 0), 0);
    // Can run before the joins because each done event follows its worker's last print. Flag 8
    // strips the "NOTE: " prefix.
    for (int w = 0; w < kWorkers; w++) EXPECT_EQ(mod_replay_captured_log(host_root()->task->output_env, capture[w], 8), 0);
    for (std::thread &t : threads) t.join();
    ASSERT_EQ(log.size(), 4u * kWorkers);
    for (int w = 0; w < kWorkers; w++) {
        for (int k = 0; k < 3; k++) {
            // Each worker gives three notes and one report, so worker 2's message 1 is at 4 * 2 +
            // 1 = 9.
            EXPECT_EQ(log[4 * w + k].kind, 3);
            EXPECT_EQ(log[4 * w + k].text, "worker " + std::to_string(w) + " message " + std::to_string(k));
        }
        EXPECT_EQ(log[4 * w + 3].kind, 2);
        EXPECT_EQ(log[4 * w + 3].text, "The output object has no method with this number.");
    }
    HostEvent *never = static_cast<HostEvent *>(create_event(mod_session, 1, 0));
    void *n = never;
    // Nobody sets this event, so the wait ends by its time limit.
    EXPECT_EQ(mod_thread_wait(nullptr, 1, &n, nullptr, 1, 10), kWaitTimeout);
}

}  // namespace
