// Blank-padded compare, copy, join and justify, the memory routines and the power
// with status, as tables of cases.
#include <cmath>
#include <cstring>
#include <string>

#include "module/module.h"
#include "numeric/numeric.h"
#include "tests/support/frame_fixture.h"

namespace {

// Runs the fixed-width text helpers, the byte and 16-bit memory helpers and the power function
// with status against literal results. Several tests walk a table of cases, so a new rule is
// usually one more row. Output buffers are filled with '#' before a call, and the byte just behind
// the field must still be '#' afterwards, which shows where writing stopped. One test switches the
// shared module root to the host's locale compare and has to switch it back.
class BlankTextTest : public FrameTest {};

TEST_F(BlankTextTest, CompareGivesSignedPositionOfFirstDifference) {
    // The result is the 1-based position of the first difference, negative when the first text is
    // lower, with the shorter text taken as blank-padded. "AB" against "AB C" agrees up to
    // position 3, then has a blank against 'C', so -4. A tab sorts below a blank, which makes "AB"
    // the greater one at position 3. Bytes compare unsigned: 0x80 is above 0x7F, so the last case
    // is 2 and not -2.
    struct Case {
        std::string a, b;
        int64_t expected;
    } cases[] = {
        {"ABC", "ABD", -3}, {"ABD", "ABC", 3},       {"AB", "AB C", -4},  {"AB C", "AB", 4},
        {"AB  ", "AB", 0},  {"AB", "AB\t", 3},       {"AB\t", "AB", -3},  {"", "", 0},
        {"ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOPR", -17},                    {"abc", "ABC", 1},
        {"NAME                    X", "NAME", 25},  {std::string("A\x80", 2), "A\x7F", 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(num_text_compare(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.expected) << c.a << "|" << c.b;
    // A null text stands for blanks whatever its length, so it equals three blanks here and is
    // below "A" at position 1 in the next check.
    EXPECT_EQ(num_text_compare(nullptr, 5, "   ", 3), 0);
    EXPECT_EQ(num_text_compare(nullptr, 0, "A", 1), -1);
}

TEST_F(BlankTextTest, CaseInsensitiveCompareAndLocalePath) {
    EXPECT_EQ(mod_compare_padded("trureg", 6, "TRUREG  ", 8, 0), 0);
    // Letters are folded before comparing: W is below X at position 6. In the next check the
    // shorter text is padded, so 'c' meets a blank at position 4.
    EXPECT_EQ(mod_compare_padded("quanew", 6, "QUANEX", 6, 0), -6);
    EXPECT_EQ(mod_compare_padded("ab c", 4, "AB", 2, 0), 4);
    // With an active locale the host compares, with the same convention.
    mod_root->locale->active = 1;
    EXPECT_EQ(mod_compare_padded("trureg", 6, "TRUREG  ", 8, 0), 0);
    EXPECT_EQ(mod_compare_padded("ab", 2, "AB C", 4, 0), -4);
    // A group's used flag becomes 1 when one of its slots is fetched, so this is the trace that
    // the host compare leaves behind.
    EXPECT_EQ(mod_root->used[4], 1);
    // The switch sits in the shared root; left on, it would send later compares through the host
    // as well.
    mod_root->locale->active = 0;
}

TEST_F(BlankTextTest, LengthWithoutTrailingBlanks) {
    // Only trailing blanks are dropped: "A B " has length 4 and gives 3. An all-blank text, a null
    // pointer with length 4 and a length of 0 all give 0.
    struct Case {
        const char *text;
        uint64_t length, expected;
    } cases[] = {{"ABC  ", 5, 3}, {"        ", 8, 0}, {"A B ", 4, 3}, {nullptr, 4, 0},
                 {"X                   ", 20, 1}, {"ABCDEFGHIJKLMNOP        ", 24, 16}, {"A", 0, 0}};
    for (const Case &c : cases) EXPECT_EQ(num_text_length(c.text, c.length), c.expected);
}

TEST_F(BlankTextTest, CopyFieldBlankAndNulModes) {
    // The sign of the width picks the mode. A positive width pads with blanks and adds no NUL; a
    // negative one gives the buffer size including the NUL and leaves the bytes behind it alone.
    // So "ABCDEF" with -4 stores "ABC" and a NUL and returns 3, the number of text characters
    // copied. A null text counts as empty even when its length is 2.
    struct Case {
        const char *text;
        int length, width;
        // Built with an explicit length where it holds a NUL; its size also tells which byte must
        // still be '#'.
        std::string field;   // the bytes of the field afterwards
        int result;
    } cases[] = {
        {"ABCDEF", 6, 4, "ABCD", 4},
        {"AB", 2, -5, std::string("AB\0", 3), 2},
        {nullptr, 2, 3, "   ", 0},
        {nullptr, 2, -3, std::string("\0", 1), 0},
        {"ABCDEF", 6, -4, std::string("ABC\0", 4), 3},
        {"AB", 2, 6, "AB    ", 2},
    };
    for (const Case &c : cases) {
        char field[16];
        std::memset(field, '#', sizeof field);
        EXPECT_EQ(mod_copy_field(c.text, c.length, field, c.width), c.result);
        EXPECT_EQ(std::string(field, c.field.size()), c.field);
        EXPECT_EQ(field[c.field.size()], '#') << "wrote past the field";
    }
    char padded[6];
    mod_copy_padded("XYZ", 3, padded, 6);
    EXPECT_EQ(std::string(padded, 6), "XYZ   ");
    // A length of 0 is taken literally and gives an all-blank field; it does not mean a
    // NUL-terminated source.
    mod_copy_padded("XYZ", 0, padded, 6);
    EXPECT_EQ(std::string(padded, 6), "      ");
}

TEST_F(BlankTextTest, JoinFields) {
    char field[41];
    std::memset(field, '#', sizeof field);
    // The result counts pieces and separators but no padding: 4 + 1 + 5 = 10.
    EXPECT_EQ(mod_join_fields(field, 40, '.', 2, "WORK", 4, "DATA1", 5), 10);
    EXPECT_EQ(std::string(field, 40), "WORK.DATA1" + std::string(30, ' '));
    EXPECT_EQ(field[40], '#');
    std::memset(field, '#', sizeof field);
    // The field is full after "ABCD.", so the second piece is dropped and the result is the width,
    // 5.
    EXPECT_EQ(mod_join_fields(field, 5, '.', 2, "ABCD", 4, "EF", 2), 5);
    EXPECT_EQ(std::string(field, 6), "ABCD.#");
    std::memset(field, '#', sizeof field);
    // Separator -1 joins without any separator, and the negative width ends the field with a NUL
    // as in the copy.
    EXPECT_EQ(mod_join_fields(field, -16, -1, 3, "AB", 2, "", 0, "CD", 2), 4);
    EXPECT_EQ(std::string(field, 5), std::string("ABCD\0", 5));
    std::memset(field, '#', sizeof field);
    // An empty piece still keeps the separators on both sides: 2 + 1 + 0 + 1 + 2 = 6.
    EXPECT_EQ(mod_join_fields(field, 15, ' ', 3, "AB", 2, "", 0, "CD", 2), 6);
    EXPECT_EQ(std::string(field, 16), "AB  CD         #");
}

TEST_F(BlankTextTest, JustifyField) {
    // Centring rounds the left share down: three characters in ten leave 7 blanks, so the text
    // starts at 7 / 2 = 3. Mode 'n' moves nothing but still reports start and length, lower-case
    // letters work too, and a blank field gives 0 for both.
    struct Case {
        std::string before;
        int mode;
        std::string after;
        int start, length;
    } cases[] = {
        {"  abc     ", 'R', "       abc", 7, 3}, {"  abc     ", 'L', "abc       ", 0, 3},
        {"  abc     ", 'C', "   abc    ", 3, 3}, {"  abc     ", 'n', "  abc     ", 2, 3},
        {"          ", 'R', "          ", 0, 0}, {"a b       ", 'r', "       a b", 7, 3},
        {"abcd      ", 'c', "   abcd   ", 3, 4},
    };
    for (const Case &c : cases) {
        std::string f = c.before;
        int len = -1, start = -1;
        mod_justify_field(f.data(), static_cast<int>(f.size()), c.mode, &len, &start);
        EXPECT_EQ(f, c.after) << static_cast<char>(c.mode);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(len, c.length);
    }
}

TEST_F(BlankTextTest, FindAndNullSafeTexts) {
    EXPECT_EQ(mod_find_bytes("SYN SEM", 7, "SEM", 3), 4);
    EXPECT_EQ(mod_find_bytes("SYN SEM", 7, "", 0), 0);
    EXPECT_EQ(mod_find_bytes("", 0, "A", 1), -1);
    // A length of -1 takes the pattern up to its NUL. Offsets count from 0, an empty pattern is
    // found at 0, and -1 means not found.
    EXPECT_EQ(mod_find_bytes("AB_CMPT_DTIME", 13, "_CMPT_DTIME", -1), 2);
    EXPECT_EQ(mod_find_bytes("ABC", 3, "ABCD", 4), -1);
    EXPECT_EQ(mod_strlen_safe(nullptr), 0);
    EXPECT_EQ(mod_wcslen_safe(u"abc"), 3);
    char dst[8] = "zzzz";
    mod_strcpy_safe(nullptr, dst);
    EXPECT_EQ(dst[0], 0);
    mod_strcpy_safe("ab", dst);
    EXPECT_STREQ(dst, "ab");
    // Nothing to check afterwards: the call passes if it returns without writing through the null
    // pointer.
    mod_strcpy_safe("ab", nullptr);
    char16_t w[4] = u"zzz";
    mod_wcscpy_safe(u"q", w);
    EXPECT_EQ(w[0], u'q');
    EXPECT_EQ(w[1], 0);
}

TEST_F(BlankTextTest, MemoryRoutines) {
    char t[] = "abZ\xe4{";
    // Only ASCII letters change case. '{' comes directly after 'z' and catches a range that is one
    // too long; 0xE4 lies outside ASCII.
    mod_bytes_upcase(t, 5);
    EXPECT_EQ(std::string(t), "ABZ\xe4{");
    mod_bytes_lowcase(t, 5);
    EXPECT_EQ(std::string(t), "abz\xe4{");
    EXPECT_EQ(mod_bytes_all_equal(' ', "   ", 3), 1);
    EXPECT_EQ(mod_bytes_all_equal(' ', "  x", 3), 0);
    // With a length of 0, or a negative one in the next check, there is no byte that differs, so
    // the answer is yes.
    EXPECT_EQ(mod_bytes_all_equal(' ', "x", 0), 1);
    EXPECT_EQ(mod_all_bytes_equal(0, "x", -1), 1);
    const uint16_t u[] = {7, 7, 0x8001};
    EXPECT_EQ(mod_u16_all_equal(7, u, 2), 1);
    EXPECT_EQ(mod_u16_span(u, 3, 7), 2);
    EXPECT_EQ(mod_u16_compare(u, u + 1, 1), 0);
    EXPECT_EQ(mod_u16_compare(u + 1, u + 2, 1), -1);   // unsigned: 7 < 0x8001
    EXPECT_EQ(mod_bytes_compare("a\x90", "a\x10", 2), 1);
    EXPECT_EQ(mod_bytes_find("abc", 3, 'c'), 2);
    EXPECT_EQ(mod_bytes_find(nullptr, 3, 'c'), -1);
    EXPECT_EQ(mod_bytes_span("aab", 3, 'a'), 2);
    // The span is the index of the first other byte; when there is none it is -1, not the length.
    EXPECT_EQ(mod_bytes_span("aaa", 3, 'a'), -1);
    char m[] = "abcdef";
    // Source and target overlap. A plain forward byte copy would read bytes it had already
    // replaced and give "ababab".
    mod_bytes_move(m, m + 2, 4);
    EXPECT_EQ(std::string(m), "ababcd");
    uint16_t f[3];
    // The fill value is cut to its low 16 bits, 0x12345 to 0x2345.
    mod_u16_fill(f, 0x12345, 3);
    EXPECT_EQ(f[2], 0x2345);
    double v[3] = {1, 2, 3};
    EXPECT_EQ(mod_any_missing(v, 3), 0);
    uint64_t special = 0xFFFF000000000001ull;
    std::memcpy(&v[1], &special, 8);
    EXPECT_EQ(mod_any_missing(v, 3), 1);
    EXPECT_EQ(mod_max_int(-3, 2), 2);
    EXPECT_EQ(mod_min_int(-3, 2), -3);
}

TEST_F(BlankTextTest, PowerWithStatus) {
    // A negative base needs a whole exponent, so -8 to the power 1/3 is a domain error while -2
    // cubed is -8. A result too small to hold is 0 with kPowOk (10 to -400), whereas one too large
    // is an overflow. Zero to the power zero counts as a pole.
    struct Case {
        double x, y;
        int status;        // a PowStatus
        double expected;   // ignored when the status is not kPowOk
    } cases[] = {
        {0, 0, kPowPole, 0}, {-8, 1.0 / 3, kPowDomain, 0}, {-2, 3, kPowOk, -8},
        {10, 400, kPowOverflow, 0}, {10, -400, kPowOk, 0}, {0, 2.5, kPowOk, 0},
        {-7, 1, kPowOk, -7}, {5, 0, kPowOk, 1}, {-1, 7, kPowOk, -1},
        {-1, 8, kPowOk, 1}, {1, 0.3, kPowOk, 1}, {-1, 0.5, kPowDomain, 0},
        {2, -2, kPowOk, 0.25}, {2, 0.5, kPowOk, std::sqrt(2.0)}, {0.5, 1e200, kPowOk, 0},
        {2, 1e200, kPowOverflow, 0}, {3, 2, kPowOk, 9}, {-3, -3, kPowOk, -1.0 / 27},
    };
    for (const Case &c : cases) {
        int status = -1;
        double r = mod_pow_status(c.x, c.y, &status);
        EXPECT_EQ(status, c.status) << c.x << "^" << c.y;
        uint64_t bits;
        std::memcpy(&bits, &r, 8);
        // Failures are compared by bit pattern: that pins the exact missing value, and it works
        // for a NaN too, which never equals itself.
        if (c.status != kPowOk) EXPECT_EQ(bits, kMissingBits) << c.x << "^" << c.y;
        else EXPECT_EQ(r, c.expected) << c.x << "^" << c.y;
    }
}

}  // namespace
