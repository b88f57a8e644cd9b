// The generated text of one-compartment models: whole texts for a table of option and
// keyword combinations (golden files), and the messages, statuses and stopping points of
// the option and keyword checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/cmpt/cmpt_case.h"

namespace {

// Feeds option and keyword statements to CmptCase and checks the status returned by run, the
// collected messages and the generated text in lines. One table compares whole texts with files;
// the other compares statuses and messages exactly, and the text only where a row asks for it.
// Each row gets a CmptCase of its own, so nothing carries over between statements. The remaining
// tests call the helpers for dosing variable names directly and look at the dosing macro's bounds
// and select blocks.
struct GoldenCase {
    const char *file;
    const char *statement;
    bool dosing;
};

// Rows must give status 0 and no message, which limits the statements. The dosing rows leave out
// TIME, since with dosing records it brings message 916. Only a dosing row can give both RATE and
// DURN, since an infusion otherwise reports 907.
const GoldenCase kGolden[] = {
    {"ivb_p1", "ncomps=1 admtype=ivb parmtype=1 time=t pconc=c ke=ke dose1=d scale1=v", false},
    {"ivb_p2", "ncomps=1 admtype=ivb parmtype=2 time=t pconc=c cl=cl vol=v", false},
    {"inf_p1_rate", "ncomps=1 admtype=inf parmtype=1 time=t pconc=c ke=ke dose1=d rate=r", false},
    {"inf_p2_durn", "ncomps=1 admtype=inf parmtype=2 time=t pconc=c cl=cl vol=v dose1=d durn=tt", false},
    {"oral_p1", "ncomps=1 admtype=oral parmtype=1 time=t pconc=c ka=ka ke=ke dose0=d pconc0=c0", false},
    {"oral_p2_dose1", "ncomps=1 admtype=oral parmtype=2 time=t pconc=c ka=ka cl=cl vol=v dose0=d dose1=d1 scale1=v", false},
    {"ivb_p1_dosing", "ncomps=1 admtype=ivb parmtype=1 pconc=c ke=ke scale1=v", true},
    {"inf_p1_dosing", "ncomps=1 admtype=inf parmtype=1 pconc=c ke=ke rate=r durn=tt", true},
    {"oral_p2_dosing", "ncomps=1 admtype=oral parmtype=2 pconc=c ka=ka cl=cl vol=v", true},
    {"two_oral_p1", "ncomps=2 admtype=oral parmtype=1 time=t pconc=c pconc2=c2 ka=ka ke=ke k12=a k21=b dose0=d", false},
    {"three_inf_p2", "ncomps=3 admtype=inf parmtype=2 time=t pconc=c cl=cl vol=v cl2=q2 vol2=v2 cl3=q3 vol3=v3 rate=r",
     false},
    {"two_ivb_p1_dosing", "ncomps=2 admtype=ivb parmtype=1 pconc=c ke=ke k12=a k21=b scale1=v", true},
};

// A file that cannot be opened yields an empty string and no error, so a missing golden file shows
// up as a text mismatch.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// VT_CMPT_GOLDEN=write rewrites the files from the generator (to be read before committing).
TEST(CmptText, GoldenTexts) {
    // getenv returns null for an unset variable, and a std::string must not be built from null, so
    // the pointer is tested first.
    const bool write = std::getenv("VT_CMPT_GOLDEN") && std::string(std::getenv("VT_CMPT_GOLDEN")) == "write";
    for (const GoldenCase &c : kGolden) {
        CmptCase m(c.statement);
        EXPECT_EQ(m.run(c.dosing), 0) << c.file;
        EXPECT_TRUE(m.messages.empty()) << c.file << ": " << (m.messages.empty() ? "" : m.messages[0]);
        const std::string path = std::string(VT_SOURCE_DIR "/tests/cmpt/golden/") + c.file + ".txt";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the next line reads it back. In write mode the comparison therefore
        // shows that the file was written, not that its text is right.
        if (write) std::ofstream(path) << m.lines;
        EXPECT_EQ(m.lines, read_file(path)) << c.file;
    }
}

struct CheckCase {
    const char *what;
    const char *statement;
    bool dosing;
    // In the rows below 910, 912 and 914 lead to 3000, 911 and 915 to 4, while 907, 913 and 916
    // leave 0. The most severe one wins: 912 followed by 915 expects 3000.
    int status;
    // Compared as a whole, so order and number count too. From 910 to 915 a message carries the
    // keyword, NCOMPS, ADMTYPE and PARMTYPE: 910 CL 1 IVB 2 means CL is missing with NCOMPS 1,
    // ADMTYPE IVB and PARMTYPE 2. Message 916 carries the keyword only.
    std::vector<std::string> messages;
    const char *last_line;   // the text's last line ("" for no text at all), or null
    const char *contains;    // a line the text holds, or null
    const char *lacks;       // a piece the text must not hold, or null
};

// Complete on its own, so a row can append keywords and see just their effect. It includes TIME,
// so with dosing records 916 has to be expected as well.
const char *const kIvb = "ncomps=1 admtype=ivb parmtype=1 time=t pconc=c ke=ke";

std::vector<CheckCase> check_cases() {
    const std::string ivb = kIvb;
    // Owns the statements put together at run time. CheckCase holds bare pointers, so the strings
    // have to outlive this function.
    static std::vector<std::string> keep;
    auto s = [](const std::string &x) { return keep.emplace_back(x).c_str(); };
    // Must come before the first call of s and cover all of them. If the vector grew, its strings
    // would move, and a short string may keep its characters inside the object, so pointers
    // already handed out could dangle.
    keep.reserve(64);
    // Refused options, 900 to 905, expect an empty text. A missing required keyword, 910, expects
    // the last line written before the stop, which pins how far generation got.
    return {
        {"nothing given", "", false, 3000, {"900"}, "", nullptr, nullptr},
        {"NCOMPS out of range", "ncomps=4 admtype=ivb parmtype=1", false, 3000, {"901"}, "", nullptr, nullptr},
        {"NCOMPS 0.5 reads as 0", "ncomps=0.5 admtype=ivb parmtype=1", false, 3000, {"901"}, "", nullptr, nullptr},
        {"NCOMPS -100 reads as not given", "ncomps=-100 admtype=ivb parmtype=1", false, 3000, {"900"}, "", nullptr, nullptr},
        {"ADMTYPE missing", "ncomps=1 parmtype=1", false, 3000, {"902"}, "", nullptr, nullptr},
        {"ADMTYPE out of range", "ncomps=1 admtype=7 parmtype=1", false, 3000, {"903"}, "", nullptr, nullptr},
        {"PARMTYPE missing", "ncomps=1 admtype=ivb", false, 3000, {"904"}, "", nullptr, nullptr},
        // No family predicts with PARMTYPE 3: refused rather than a text without a prediction.
        {"PARMTYPE 3", "ncomps=1 admtype=ivb parmtype=3 time=t pconc=c ke=ke", false, 3000, {"905"}, "", nullptr, nullptr},
        {"KE missing stops the text", "ncomps=1 admtype=ivb parmtype=1 time=t pconc=c", false, 3000, {"910 KE 1 IVB 1"},
         "_1cmpt_dose1 = 1;", nullptr, nullptr},
        {"CL missing stops before VOL", "ncomps=1 admtype=ivb parmtype=2 time=t pconc=c vol=v", false, 3000,
         {"910 CL 1 IVB 2"}, "_1cmpt_dose1 = 1;", nullptr, nullptr},
        {"TIME missing", "ncomps=1 admtype=oral parmtype=1 pconc=c ka=ka ke=ke", false, 3000, {"910 TIME 1 ORAL 1"},
         "_1cmpt_oral_err = 0;", nullptr, nullptr},
        {"KA missing in an oral model", "ncomps=1 admtype=oral parmtype=1 time=t pconc=c ke=ke", false, 3000,
         {"910 KA 1 ORAL 1"}, "_1cmpt_scale1 = 1;", nullptr, nullptr},
        {"keywords that do not apply", s(ivb + " cl=cl ka=ka k21=k"), false, 4, {"911 CL 1 IVB 1", "911 KA 1 IVB 1", "911 K21 1 IVB 1"},
         nullptr, nullptr, nullptr},
        {"PCONC2 not allowed", s(ivb + " pconc2=c2"), false, 3000, {"912 PCONC2 1 IVB 1"}, nullptr,
         "c = _1cmpt_dose1*exp(-ke*t)/_1cmpt_scale1;", nullptr},
        {"PCONC0 not allowed in a bolus model", s(ivb + " pconc0=c0 pconc3=c3"), false, 3000, {"912 PCONC0 1 IVB 1"},
         nullptr, nullptr, nullptr},
        {"dosing records: TIME and RATE", s(ivb + " rate=r"), true, 0, {"916 TIME", "913 RATE 1 IVB 1"}, nullptr,
         "_1cmpt_rate = r;", "if t < 0"},
        {"dosing records: DURN not given", s(ivb), true, 0, {"916 TIME"}, nullptr, "_1cmpt_durn = -101;", nullptr},
        {"dosing records: PCONC0 in an oral model",
         "ncomps=1 admtype=oral parmtype=1 pconc=c ka=ka ke=ke pconc0=c0", true, 3000, {"914 PCONC0 1 ORAL 1"},
         "_1cmpt_k10 = ke;", nullptr, "%macro"},
        {"dosing records: DOSE0, DOSE1 and SCALE0 in an oral model",
         "ncomps=1 admtype=oral parmtype=1 pconc=c ka=ka ke=ke dose0=d0 dose1=d1 scale0=s0", true, 4,
         {"916 DOSE0", "915 DOSE1 1 ORAL 1", "915 SCALE0 1 ORAL 1"}, nullptr, "_1cmpt_dose1 = d1;", nullptr},
        {"infusion without RATE and DURN goes on", "ncomps=1 admtype=inf parmtype=1 time=t pconc=c ke=ke", false, 3000,
         {"906"}, nullptr, "if _1cmpt_rate < 0 or _1cmpt_durn < 0 then _1cmpt_inf_err = 1;", "_1cmpt_rate = "},
        {"infusion with RATE and DURN uses the rate", "ncomps=1 admtype=inf parmtype=1 time=t pconc=c ke=ke rate=r durn=tt",
         false, 0, {"907"}, nullptr, "_1cmpt_durn = _1cmpt_dose1/_1cmpt_rate;", "= tt;"},
        {"infusion with dosing records keeps both settings",
         "ncomps=1 admtype=inf parmtype=1 pconc=c ke=ke rate=r durn=tt", true, 0, {}, nullptr, "_1cmpt_durn = tt;",
         nullptr},
        {"PCONC0 without dosing records gets a missing value on the error branch",
         "ncomps=1 admtype=oral parmtype=1 time=t pconc=c ka=ka ke=ke pconc0=c0", false, 0, {}, nullptr,
         "else do; c0 = . ;", nullptr},
        {"an expression value is parenthesised", "ncomps=1 admtype=ivb parmtype=1 time=t pconc=c ke=a+b", false, 0, {},
         nullptr, "c = _1cmpt_dose1*exp(-(a+b)*t)/_1cmpt_scale1;", nullptr},
        // Two and three compartments.
        {"2 compartments: K12 missing stops after the doses", "ncomps=2 admtype=ivb parmtype=1 time=t pconc=c ke=ke k21=b",
         false, 3000, {"910 K12 2 IVB 1"}, "_2cmpt_dose2 = 0;", nullptr, nullptr},
        {"3 compartments: K13 missing", "ncomps=3 admtype=ivb parmtype=1 time=t pconc=c ke=ke k12=a k21=b k31=d",
         false, 3000, {"910 K13 3 IVB 1"}, "_3cmpt_dose3 = 0;", nullptr, nullptr},
        {"2 compartments: KA missing in an oral model", "ncomps=2 admtype=oral parmtype=1 time=t pconc=c ke=ke k12=a k21=b",
         false, 3000, {"910 KA 2 ORAL 1"}, "_2cmpt_scale0 = 1;", nullptr, nullptr},
        {"clearances out of the central volume", "ncomps=3 admtype=oral parmtype=2 time=t pconc=c ka=ka cl=cl vol=v "
         "cl2=q2 vol2=v2 cl3=q3 vol3=v3", false, 0, {}, nullptr, "_3cmpt_k10 = cl/v; _3cmpt_k12 = q2/v; _3cmpt_k13 = q3/v;",
         nullptr},
        {"keywords of the other parameterisation and of three compartments",
         "ncomps=2 admtype=ivb parmtype=2 time=t pconc=c cl=cl vol=v cl2=q vol2=v2 ke=ke k13=x", false, 4,
         {"911 KE 2 IVB 2", "911 K13 2 IVB 2"}, nullptr, nullptr, nullptr},
        // PCONC3 ends nothing: the checks after it still report.
        {"PCONC3 in a two-compartment model", "ncomps=2 admtype=ivb parmtype=1 pconc=c ke=ke k12=a k21=b pconc3=c3 dose2=d2",
         true, 3000, {"912 PCONC3 2 IVB 1", "915 DOSE2 2 IVB 1"}, nullptr, nullptr, nullptr},
        {"K20 with dosing records", "ncomps=2 admtype=oral parmtype=1 pconc=c ka=ka ke=ke k12=a k21=b k20=z", true, 4,
         {"915 K20 2 ORAL 1"}, nullptr, "_2cmpt_E2 = _2cmpt_k21;", nullptr},
        {"K20 without dosing records", "ncomps=2 admtype=oral parmtype=1 time=t pconc=c ka=ka ke=ke k12=a k21=b k20=z",
         false, 0, {}, nullptr, "_2cmpt_E2 = z+_2cmpt_k21;", nullptr},
        {"K20 in an infusion model", "ncomps=2 admtype=inf parmtype=1 time=t pconc=c ke=ke k12=a k21=b k20=z rate=r",
         false, 4, {"911 K20 2 INF 1"}, nullptr, "_2cmpt_E2 = _2cmpt_k21;", nullptr},
        {"2 compartments: infusion with RATE and DURN", "ncomps=2 admtype=inf parmtype=1 time=t pconc=c ke=ke k12=a k21=b "
         "rate=r durn=tt", false, 0, {"907"}, nullptr, "_2cmpt_durn = _2cmpt_dose1/_2cmpt_rate;", "= tt;"},
        {"3 compartments: infusion without RATE and DURN goes on", "ncomps=3 admtype=inf parmtype=1 time=t pconc=c ke=ke "
         "k12=a k21=b k13=x k31=y", false, 3000, {"906"}, nullptr,
         "if _3cmpt_rate < 0 or _3cmpt_durn < 0 then _3cmpt_inf_err = 1;", nullptr},
        {"3 compartments: PCONC2 not allowed with an infusion", "ncomps=3 admtype=inf parmtype=1 time=t pconc=c ke=ke "
         "k12=a k21=b k13=x k31=y durn=tt pconc2=c2 pconc3=c3", false, 3000, {"912 PCONC2 3 INF 1"}, nullptr, nullptr,
         nullptr},
        {"3 compartments: PCONC0 with dosing records ends after the macro", "ncomps=3 admtype=oral parmtype=1 pconc=c "
         "ka=ka ke=ke k12=a k21=b k13=x k31=y pconc0=c0", true, 3000, {"914 PCONC0 3 ORAL 1"}, "end;", nullptr, nullptr},
        {"3 compartments: PCONC2 with dosing records", "ncomps=3 admtype=ivb parmtype=1 pconc=c ke=ke k12=a k21=b k13=x "
         "k31=y pconc2=c2 scale3=s3", true, 3000, {"914 PCONC2 3 IVB 1"}, nullptr, "_3cmpt_scale3 = s3;", nullptr},
        {"a negative number is parenthesised", "ncomps=1 admtype=ivb parmtype=1 time=-2 pconc=c ke=ke", false, 0, {},
         nullptr, "if (-2) < 0 then do;", nullptr},
    };
}

std::string last_line(const std::string &text) {
    // size() is unsigned, so taking 1 from it on an empty text would wrap around.
    if (text.empty()) return "";
    // The text is expected to end in a newline; end is its index, and the search starts one before
    // it. For the two lines "a;" and "end;" the size is 8, end is 7 and the earlier newline is at
    // 2, so the result is the 4 characters from 3.
    size_t end = text.size() - 1, start = text.rfind('\n', end - 1);
    // A single line has no earlier newline, rfind gives npos, and the line starts at 0.
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

TEST(CmptText, OptionAndKeywordChecks) {
    for (const CheckCase &c : check_cases()) {
        CmptCase m(c.statement);
        EXPECT_EQ(m.run(c.dosing), c.status) << c.what;
        EXPECT_EQ(m.messages, c.messages) << c.what;
        if (c.last_line) {
            EXPECT_EQ(last_line(m.lines), c.last_line) << c.what;
        }
        if (c.contains) {
            // The added newline ties the match to the end of a line, so a longer line that merely
            // begins with the piece does not count. The front is open: other text may precede the
            // piece on its line.
            EXPECT_NE(m.lines.find(std::string(c.contains) + "\n"), std::string::npos) << c.what << "\n" << m.lines;
        }
        if (c.lacks) {
            // A search over the whole text, so a short piece is enough: "= tt;" shows that the
            // DURN value is assigned nowhere when the rate is used.
            EXPECT_EQ(m.lines.find(c.lacks), std::string::npos) << c.what;
        }
    }
}

// The answer is at least 1, even with no names at all. The fourth row holds a name numbered 12,
// yet expects 1, so the answer is not simply the highest number found; a trailing letter, a
// leading letter and a bare stem do not raise it either.
TEST(CmptText, DoseArrayBounds) {
    struct Case {
        std::vector<const char *> names;
        const char *stem;
        int32_t want;
    } cases[] = {
        {{"_CMPT_DTIME_", "_CMPT_DTIME1", "_CMPT_DTIME2", "_CMPT_DTIME3"}, "_CMPT_DTIME", 3},
        {{"_CMPT_DTIME_"}, "_CMPT_DTIME", 1},
        {{}, "_CMPT_DTIME", 1},
        {{"_CMPT_DTIME12", "_CMPT_DTIME1X", "X_CMPT_DTIME2", "_CMPT_DTIME"}, "_CMPT_DTIME", 1},
        {{"_CMPT_SSDTIME_", "_CMPT_SSDTIME1", "_CMPT_SSDTIME2"}, "_CMPT_SSDTIME", 2},
    };
    for (const Case &c : cases) {
        std::vector<int32_t> lens;
        for (const char *n : c.names) lens.push_back(static_cast<int32_t>(std::strlen(n)));
        // For the row without names the count is 0 and data() may be null, so the function must
        // not look at either array then.
        EXPECT_EQ(cmpt_numbered_count(c.names.data(), lens.data(), static_cast<int32_t>(c.names.size()), c.stem), c.want);
    }
}

// The variables the macro reads as numbers, which must not hold text: the numbered ones only
// as far as the loops reach (3 dose times, 2 steady-state dose times here).
TEST(CmptText, VariablesTheMacroReadsAsNumbers) {
    // Matching ignores case. With the limits 3 and 2, _CMPT_DTIME3 counts, but _CMPT_DOSE4 and
    // _CMPT_SSDTIME3 do not, and neither does _CMPT_DTIME0, as numbers start at 1. A bare stem or
    // a trailing letter rules a name out.
    const struct {
        const char *name;
        bool numeric;
    } cases[] = {
        {"_CMPT_DOSE_", true},   {"_cmpt_dose_", true},     {"_CMPT_DOSE_CNT_", true}, {"_CMPT_SSDOSE_CNT_", true},
        {"_CMPT_DTIME3", true},  {"_CMPT_RATE1", true},     {"_CMPT_II2", true},       {"_CMPT_SSRATE_", true},
        {"_CMPT_DOSE4", false},  {"_CMPT_SSDTIME3", false}, {"_CMPT_DTIME0", false},   {"_CMPT_TYPE_", false},
        {"_CMPT_DOSE", false},   {"_CMPT_NOTE_", false},    {"DOSE", false},           {"_CMPT_DOSE1X", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cmpt_numeric_dosing_variable(c.name, static_cast<int32_t>(std::strlen(c.name)), 3, 2), c.numeric)
            << c.name;
}

TEST(CmptText, DosingMacroBoundsAndCall) {
    // kIvb includes TIME, which brings message 916 with dosing records, but that leaves the status
    // at 0.
    CmptCase m(kIvb);
    // The two bounds differ, so swapping them would show in the next two checks.
    ASSERT_EQ(m.run(true, 4, 2), 0);
    EXPECT_NE(m.lines.find("_maxdata_mvr= 4, "), std::string::npos);
    EXPECT_NE(m.lines.find("_maxsdata_mvr= 2, "), std::string::npos);
    EXPECT_NE(m.lines.find("select (_CMPT_TYPE_);\n"), std::string::npos);
    // Every select of the macro has an otherwise clause.
    size_t selects = 0, otherwise = 0;
    // find returns the position of the match itself, so the step of one in the loop header is what
    // moves past it. The search is textual and counts the word wherever it stands.
    for (size_t p = 0; (p = m.lines.find("select", p)) != std::string::npos; ++p) ++selects;
    for (size_t p = 0; (p = m.lines.find("otherwise", p)) != std::string::npos; ++p) ++otherwise;
    EXPECT_EQ(selects, otherwise);
}

}  // namespace
