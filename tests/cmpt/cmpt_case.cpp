// A CMPTMODEL statement from text, the generator run on it with a recording sink, and the
// program compiled from its text.
#include "tests/cmpt/cmpt_case.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "host/lang/host_lang.h"

namespace {

// Keyword codes and names as the statement's model tables number them.
const char *const kNames[] = {"PCONC", "SCALE0", "DOSE0", "DOSE1", "DOSE2", "DOSE3", "TIME", "VOL", "CL", "KE",
                              "KA", "VOL2", "CL2", "K12", "K21", "VOL3", "CL3", "K13", "K31", "SCALE1", "DURN",
                              "RATE", "SCALE2", "K20", "PCONC2", "SCALE3", "K30", "PCONC3", "PCONC0"};

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// item->symbol is the index into texts that the CmptCase constructor stored. The copy includes the
// closing NUL, so a 5-character text needs a size of at least 6; a smaller buffer is left
// untouched and the result is -1.
int text_of(void *user, const SlotItem *item, char *buf, int size) {
    auto *c = static_cast<CmptCase *>(user);
    const std::string &t = c->texts[static_cast<size_t>(item->symbol)];
    if (static_cast<int>(t.size()) >= size) return -1;
    std::memcpy(buf, t.c_str(), t.size() + 1);
    return static_cast<int>(t.size());
}

int line_of(void *user, const char *text, int len) {
    auto *c = static_cast<CmptCase *>(user);
    c->lines.append(text, static_cast<size_t>(len));
    c->lines += '\n';
    return 0;
}

// Numbers below 910 are recorded bare, 916 adds the keyword, and the others from 910 up also add
// the compartment count, route and parameterisation.
void message_of(void *user, int number, const CmptMessageArgs *a) {
    auto *c = static_cast<CmptCase *>(user);
    std::ostringstream o;
    o << number;
    if (number >= 910) o << ' ' << std::string(a->keyword, static_cast<size_t>(a->keyword_len));
    if (number >= 910 && number != 916) o << ' ' << a->ncomps << ' ' << std::string(a->route, static_cast<size_t>(a->route_len)) << ' ' << a->parmtype;
    c->messages.push_back(o.str());
}

}  // namespace

// Words are split at white space, so a value cannot contain a blank. Keywords match in either
// case, while values keep theirs.
CmptCase::CmptCase(const std::string &statement) {
    std::istringstream in(statement);
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        std::string key = upper(word.substr(0, eq)), value = word.substr(eq + 1);
        int slot = key == "NCOMPS" ? 1 : key == "ADMTYPE" ? 2 : key == "PARMTYPE" ? 3 : 0;
        if (slot) {
            // Routes match in lower case only; other text goes to std::stod, which throws when it
            // is not a number.
            double v = value == "ivb" ? 1 : value == "inf" ? 2 : value == "oral" ? 3 : std::stod(value);
            slots[static_cast<size_t>(slot)].present = 1;
            slots[static_cast<size_t>(slot)].kind = kSlotNumber;
            slots[static_cast<size_t>(slot)].number = v;
            continue;
        }
        int code = 0;
        // The code is the position in kNames plus 4: PCONC gives 4 and PCONC0, the last, gives 32.
        // Reordering the table changes the codes.
        for (int k = 0; k < 29; ++k)
            if (key == kNames[k]) code = k + 4;
        if (!code) throw std::runtime_error("unknown keyword " + key);
        SlotItem it{};
        it.kind = kSlotItemName;
        // Taken before the push below, so it is the index at which this item's text will stand.
        it.symbol = static_cast<int32_t>(texts.size());
        it.aux = code;
        items.push_back(it);
        texts.push_back(value);
    }
}

int CmptCase::run(bool dosing, int n_dtime, int n_ssdtime) {
    // Slots 1 to 3 hold numbers and slot 4 the keyword list. The slot borrows the storage of
    // items, so the pointer is set here, once the vector has stopped growing.
    OptionSlot &roles = slots[4];
    roles.present = !items.empty();
    roles.kind = kSlotItems;
    roles.count = static_cast<int32_t>(items.size());
    roles.items = items.data();
    CmptStatement st{};
    st.options = slots.data();
    st.n_options = static_cast<int32_t>(slots.size());
    st.dosing = dosing;
    st.event_text = "_CMPT_TYPE_";
    st.event_len = 11;
    st.n_dtime = n_dtime;
    st.n_ssdtime = n_ssdtime;
    CmptSink sink{this, text_of, line_of, message_of};
    lines.clear();
    messages.clear();
    status = cmpt_generate(&st, &sink);
    return status;
}

CmptProgram::CmptProgram(const char *statement, bool dosing, int n_dtime, int n_ssdtime,
                         const std::vector<const char *> &wrt, const char *of) {
    CmptCase m(statement);
    m.run(dosing, n_dtime, n_ssdtime);
    EXPECT_TRUE(m.status == 0 || m.status == 4) << statement;
    // The LENGTH statement comes first so that the event code is an 8-byte character variable
    // before the generated text uses it.
    std::string text = (dosing ? "length _CMPT_TYPE_ $ 8;\n" : "") + m.lines, expanded;
    std::vector<MacroError> errs;
    EXPECT_EQ(host_lang_macro_expand(text, &expanded, &errs), 0) << (errs.empty() ? "" : errs[0].text);
    EXPECT_TRUE(fx.parse(expanded)) << fx.error << "\n" << expanded;
    // Derivatives are requested between parse and compile, so that the compiled program contains
    // them.
    if (!wrt.empty()) results = fx.request_all(of, wrt, 2);
    EXPECT_TRUE(fx.compile()) << fx.error;
    fx.inst.put_sink = [](int, const char *put, size_t n, void *arg) { static_cast<std::string *>(arg)->append(put, n); };
    fx.inst.put_arg = &puts;
    host_lang_begin_pass(&fx.inst);
}

// Pads the code with blanks to the variable's length, as no NUL ends it: MSO becomes MSO and five
// blanks.
void CmptProgram::code(const char *event) {
    int32_t len;
    char *e = host_lang_char_addr(&fx.inst, fx.sym("_CMPT_TYPE_"), &len);
    std::string ev(event);
    ev.resize(static_cast<size_t>(len), ' ');
    std::copy(ev.begin(), ev.end(), e);
}

// Unknown names are skipped, so one record can serve programs that use different variables.
int CmptProgram::run(const std::map<std::string, double> &values) {
    for (const auto &[name, v] : values)
        if (host_sym_find(&fx.prog.ir.symbols, name.data(), name.size()) >= 0) fx.set(name.c_str(), v);
    int failure = 0;
    return fx.run(results.empty() ? 0 : 1, &failure);
}

std::vector<double> CmptProgram::derivatives() {
    std::vector<double> d;
    for (int32_t r : results) d.push_back(*host_lang_result_addr(&fx.inst, r));
    return d;
}
