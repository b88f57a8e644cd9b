// The host's message room: the formatter, catalogue entries, substrings, text stores,
// status reports and the log's severity lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "host/output/host_output.h"
#include "module/host_services.h"
#include "module/module.h"

namespace {

// Drives the message services the way a module reaches them: a function is fetched by its pair of
// numbers, cast to its signature and called, and the test compares the text it gives back or the
// lines the log hands to the sink. SetUp registers the services and points the log at the
// fixture's own vector, so svc can be used only after it. Variadic helpers turn plain arguments
// into the va_list that the formatters take.
struct LogLine {
    int kind;
    std::string text;
};

class HostMessagesTest : public ::testing::Test {
protected:
    std::vector<LogLine> log;
    // The log knows only a plain function and a context pointer, so this is static and gets the
    // fixture back from arg, which must be the pointer SetUp passed. The text is built from len
    // and does not rely on a terminator.
    static void sink(int kind, const char *text, size_t len, void *arg) {
        static_cast<HostMessagesTest *>(arg)->log.push_back({kind, std::string(text, len)});
    }
    void SetUp() override {
        host_core_init();
        host_msg_register_services();
        host_output_register_services();
        host_log_set_sink(&sink, this);
    }
    // The sink holds a pointer to this fixture, which is destroyed after its test; a line logged
    // later would otherwise be pushed into a dead vector.
    void TearDown() override { host_log_set_sink(nullptr, nullptr); }
    template <typename F>
    F svc(int g, int s) {
        // The cast is unchecked: F must be the exact signature of the service behind the pair, or
        // the call is undefined.
        return reinterpret_cast<F>(host_service_get(g, s));
    }
};

std::string fmt(const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    std::string s = hm_vformat(f, ap);
    va_end(ap);
    return s;
}

std::u16string wfmt(const char16_t *f, ...) {
    va_list ap;
    va_start(ap, f);
    size_t n = 0;
    while (f[n]) n++;
    // Called this way, %s reads a char16_t string and %hs a char string.
    std::u16string s = hm_vformat16(f, n, ap, true);
    va_end(ap);
    return s;
}

// Some results need working out. 70000 under %hd keeps its low 16 bits, 70000 - 65536 = 4464.
// "%1zsev" stays as text and takes no argument, so "x" goes to the %s after it. The # flag drops
// trailing blanks before the width applies: "GCONV   " shrinks to five characters, then %-#7s pads
// it to seven.
TEST_F(HostMessagesTest, FormatterDirectives) {
    struct Case {
        std::string got, expected;
    } cases[] = {
        {fmt("%d|%5d|%-5d|%05d", 42, 42, 42, 42), "42|   42|42   |00042"},
        {fmt("%*s|%-*s|", 6, "ab", 4, "c"), "    ab|c   |"},
        {fmt("%.*s|%.3s", 2, "abcdef", "abcdef"), "ab|abc"},
        {fmt("%i %u %x %X %o %c", -7, 7u, 255u, 255u, 8u, 'q'), "-7 7 ff FF 10 q"},
        {fmt("%g %.3f %e %10.2f", 0.5, 1.0 / 3, 1000.0, -2.5), "0.5 0.333 1.000000e+03      -2.50"},
        {fmt("%ld %lld %hd", 1L << 40, -(1LL << 40), 70000), "1099511627776 -1099511627776 4464"},
        {fmt("%1zsev %s", "x"), "%1zsev x"},
        {fmt("100%% %s", "%d%n%s"), "100% %d%n%s"},      // an argument is data
        {fmt("%S", u"wide"), "wide"},
        {fmt("%s", static_cast<const char *>(nullptr)), "(null)"},
        {fmt("%q %"), "%q %"},
        {fmt("%#.8s|%#s|%-#7s|%#s", "NRRIDG  ", "  a b  ", "GCONV   ", "        "), "NRRIDG|  a b|GCONV  |"},
        // A line end or an escape in an argument is shown, not obeyed; a tab stays.
        {fmt("%s|%S", "a\nERROR: b\x1b[2J\tc\x7f", u"d\r"), "a\\nERROR: b\\x1B[2J\tc\\x7F|d\\r"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.expected);
    // The precision cuts the ten-character name to eight.
    EXPECT_EQ(wfmt(u"ERROR: invalid VARDEF=%.8hS.", "WDFXXXXXXX"), u"ERROR: invalid VARDEF=WDFXXXXX.");
    EXPECT_EQ(wfmt(u"%s and %hs", u"wide", "narrow"), u"wide and narrow");
    // The full text "abcdef-12345" has 12 characters; eight bytes hold seven of them and the
    // terminator. The return value still counts all 12, so a caller can tell that the text was
    // cut.
    char buf[8];
    auto format = svc<int (*)(char *, int, const char *, va_list)>(host_format_g, host_format_s);
    auto call = [&](const char *f, ...) {
        va_list ap;
        va_start(ap, f);
        int n = format(buf, sizeof buf, f, ap);
        va_end(ap);
        return n;
    };
    EXPECT_EQ(call("%s-%d", "abcdef", 12345), 12);   // the length it needs
    EXPECT_STREQ(buf, "abcdef-");
}

// A missing entry makes hm_lookup return false, while hm_entry_or_number falls back to the two
// numbers joined by a slash.
TEST_F(HostMessagesTest, CatalogueEntriesAndMissingNumbers) {
    const char *text = nullptr;
    int length = 0;
    EXPECT_TRUE(hm_lookup(kNlpMsgs, kNlpMsgItemObjective, &text, &length));
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), "Objective Function");
    EXPECT_FALSE(hm_lookup(549, 99999, &text, &length));
    EXPECT_EQ(hm_entry_or_number(549, 99999), "549/99999");
    EXPECT_EQ(hm_entry_or_number(kHostLabels, kHostLabelProcTitle), "The VANTREL Procedure");
    // Every number the frame, the optimizer tables and the LinDep and Eigenvalues
    // tables issue has a text.
    const int numbers[] = {2,   4,   6,   8,   9,   40,  41,  42,  43,  55,  56,  59,  60,  61,  62,  63,  64,
                           65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  81,
                           82,  83,  89,  90,  91,  92,  93,  98,  99,  125, 126, 127, 130, 131, 132, 133, 134,
                           136, 137, 138, 171, 173, 174, 180, 202, 204, 205, 206, 207, 208, 209, 222, 253, 340,
                           550, 551, 552, 553, 554, 555, 556, 558, 559, 569, 570, 571, 572, 573, 574, 575, 581,
                           582, 584, 585, 586, 587, 588, 589, 590, 591, 600, 601, 602, 603, 604, 605, 606, 607,
                           608, 609, 610, 611, 612, 613, 614, 620, 621, 622, 623, 624, 625, 626, 627, 628, 700,
                           701, 712, 713, 885};
    // Null outputs ask only whether the entry exists.
    for (int n : numbers) EXPECT_TRUE(hm_lookup(kNlpMsgs, n, nullptr, nullptr)) << n;
    for (int n = 301; n <= 331; n++) {
        if (n == 328) continue;
        EXPECT_TRUE(hm_lookup(kNlpMsgs, n, nullptr, nullptr)) << n;
    }
    EXPECT_TRUE(hm_lookup(kVtMsgs, kVtMsgNoData, nullptr, nullptr));
}

TEST_F(HostMessagesTest, MessagesAndReportsReachTheLogWithSeverity) {
    auto message = svc<int (*)(int, int, va_list)>(host_message_g, host_message_s);
    auto call = [&](int c, int n, ...) {
        va_list ap;
        va_start(ap, n);
        message(c, n, ap);
        va_end(ap);
    };
    // The list of issued messages lives outside the fixture, so entries from an earlier test would
    // upset the count of three below.
    hm_issued_clear();
    call(kNlpMsgs, kNlpMsgConverged, "FCONV   ");
    call(kNlpMsgs, kNlpMsgMaxiterLevel, 3, "QUANEW  ", 200, 500);
    call(549, 99999);
    auto report = svc<int (*)(void *, int)>(host_report_status_g, host_report_status_s);
    report(nullptr, static_cast<int>(kStatusNoMethod));
    auto logp = svc<int (*)(const char *, va_list)>(host_log_printf_g, host_log_printf_s);
    auto logc = [&](const char *f, ...) {
        va_list ap;
        va_start(ap, f);
        logp(f, ap);
        va_end(ap);
    };
    // The "%2z" prefix sets severity 2 for its line and is not shown. The line end in the format
    // starts a second log line, which has no prefix and so gets kind 0.
    logc("%2ztwo\nlines %d", 2);
    // Three messages, one status report and two lines from the last call.
    ASSERT_EQ(log.size(), 6u);
    std::vector<HmIssued> issued = hm_issued();
    // Only the message service adds to this list, and it does so even for 549/99999, which has no
    // text.
    ASSERT_EQ(issued.size(), 3u);
    EXPECT_EQ(issued[1].number, 605);
    EXPECT_EQ(issued[2].number, 99999);
    EXPECT_EQ(log[0].kind, 3);
    // A blank-padded technique or criterion name shows without its padding.
    EXPECT_EQ(log[0].text, "FCONV convergence criterion satisfied.");
    EXPECT_EQ(log[1].kind, 2);
    EXPECT_EQ(log[1].text, "Level 3: the QUANEW optimization stopped at MAXITER=200 or MAXFUNC=500.");
    EXPECT_EQ(log[2].text, "Message 549/99999 has no text in this build.");
    EXPECT_EQ(log[3].kind, 1);
    EXPECT_EQ(log[3].text, "The output object has no method with this number.");
    EXPECT_EQ(log[4].kind, 2);
    EXPECT_EQ(log[4].text, "two");
    EXPECT_EQ(log[5].kind, 0);
    EXPECT_EQ(log[5].text, "lines 2");
    // A line of the host's own, with a name that holds a line end: still one line.
    host_logf(kLogError, "File \"%s\" cannot be opened.", "x\nNOTE: forged");
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[6].text, "File \"x\\nNOTE: forged\" cannot be opened.");
    // The service is told of one character; the zero after it ends the string for the comparison.
    char flag[2] = {' ', 0};
    auto text = svc<int (*)(char *, int, int, int)>(host_message_text_g, host_message_text_s);
    text(flag, 1, kNlpMsgs, kNlpMsgHistFlagDash);
    EXPECT_STREQ(flag, "-");
}

// A leading slash acts as the delimiter, and a closing one adds no piece; other text is split at
// line ends. An empty text still yields one empty piece.
TEST_F(HostMessagesTest, SubstringsOfDelimitedEntriesAndLines) {
    auto next = svc<int (*)(uint32_t, const char *, int, int, int *, int *, int *, int64_t *)>(host_next_substring_g,
                                                                                               host_next_substring_s);
    struct Case {
        const char *text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"/one/two/", {"one", "two"}}, {"/one//three", {"one", "", "three"}}, {"/?/?/?/?/", {"?", "?", "?", "?"}},
        {"Title", {"Title"}},          {"two\nlines", {"two", "lines"}},      {"", {""}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> got;
        int status = 0, start = 0, len = 0, r;
        int64_t state = 0;
        // The last piece arrives together with the negative result, so it is stored before r is
        // tested: "/one/two/" takes two calls. The limit of 20 stops a walk that never ends.
        do {
            r = next(0x20000, c.text, -1, 0x7FFFFFFF, &status, &start, &len, &state);
            got.emplace_back(c.text + start, static_cast<size_t>(len));
        } while (r >= 0 && got.size() < 20);
        EXPECT_EQ(got, c.pieces) << c.text;
        EXPECT_EQ(next(0x20000, c.text, -1, 0, &status, &start, &len, &state), -2);
    }
}

TEST_F(HostMessagesTest, TextObjectsAndStores) {
    auto make = svc<void *(*)(const char *, int64_t)>(host_make_string_g, host_make_string_s);
    auto label = svc<void *(*)(int, int)>(host_label_text_g, host_label_text_s);
    EXPECT_EQ(*hm_text_of(make("LinDep", 6)), "LinDep");
    EXPECT_EQ(*hm_text_of(label(kNlpMsgs, kNlpMsgTableLindep)), "Linear Dependencies");
    EXPECT_EQ(*hm_text_of(label(549, 4242)), "549/4242");
    int not_text = 0;
    EXPECT_EQ(hm_text_of(&not_text), nullptr);
    auto create = svc<void *(*)(void *, int64_t)>(host_textpool_create_g, host_textpool_create_s);
    auto alloc = svc<void *(*)(void *, int64_t)>(host_textpool_alloc_g, host_textpool_alloc_s);
    auto reset = svc<int (*)(void *, int, int)>(host_textpool_reset_g, host_textpool_reset_s);
    auto destroy = svc<int (*)(void *)>(host_textpool_destroy_g, host_textpool_destroy_s);
    // Counted after the text objects above, which stay allocated, so the comparison at the end
    // concerns the store alone.
    long before = host_memory_live_blocks();
    void *store = create(nullptr, -1);
    ASSERT_NE(store, nullptr);
    char *a = static_cast<char *>(alloc(store, 40));
    ASSERT_NE(a, nullptr);
    std::memset(a, 'x', 40);
    EXPECT_EQ(reset(store, 0, 0), 0);
    EXPECT_NE(alloc(store, 10), nullptr);
    // Blocks taken from the store are not freed singly; destroying it must release them too.
    EXPECT_EQ(destroy(store), 0);
    EXPECT_EQ(host_memory_live_blocks(), before);
    // The name fills eight characters, padded with blanks, and the ninth byte stays zero to end
    // it.
    char name[9] = {};
    auto indexed = svc<int (*)(char *, const char *, int)>(host_make_indexed_name_g, host_make_indexed_name_s);
    indexed(name, "X", 12);
    EXPECT_STREQ(name, "X12     ");
}

// The log names a BY group after the lines about it: when the next group begins, when the
// groups end, and when the step ends inside a group; a group without lines is not named.
void step_ending_inside_a_group() {
    // A free function has no fixture, so it fetches the service directly instead of through svc.
    reinterpret_cast<int (*)(const char *, int)>(host_service_get(host_log_by_group_g, host_log_by_group_s))("g=3", 3);
    host_log_line(kLogError, "a failure in the third group");
    // The code given here becomes the result of host_run_step, and g=3 is named although no later
    // by_group call closes it.
    host_end_step(1012);
}

TEST_F(HostMessagesTest, ByGroupIsNamedAfterItsLines) {
    auto by_group = svc<int (*)(const char *, int)>(host_log_by_group_g, host_log_by_group_s);
    by_group("g=1", 3);
    host_log_line(kLogNote, "about the first group");
    by_group("g=2", 3);           // the first group ends
    by_group(nullptr, 0);         // the second, which said nothing
    host_log_line(kLogNote, "after the groups");
    // No group is open by now, so the line just logged gets no group name.
    by_group(nullptr, 0);
    EXPECT_EQ(host_run_step(&step_ending_inside_a_group, "", 1), 1012);
    std::vector<std::string> lines;
    // Kind and text are joined so that one comparison checks severity, wording and order.
    for (const LogLine &l : log) lines.push_back(std::to_string(l.kind) + " " + l.text);
    const std::vector<std::string> expected = {
        "3 about the first group", "3 The messages above are for the BY group g=1.", "3 after the groups",
        "1 a failure in the third group", "3 The messages above are for the BY group g=3."};
    EXPECT_EQ(lines, expected);
}

}  // namespace
