// Host options, macro variables, the clock and the start-up services.
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "host/core/host_core.h"
#include "host/core/core_internal.h"

namespace {

// Holds the host's options and macro variables in two maps with upper-cased keys, both guarded by
// one mutex, so lookups ignore ASCII case. The host_ functions do the locked work, and the hc_
// option functions wrap them with a status code. Option text goes out as pointers into a separate
// store, so later changes to the maps do not affect it. The clocks and the integer parser use none
// of this state.
std::mutex g_lock;
std::map<std::string, std::string> g_options;   // keys upper-cased
std::map<std::string, std::string> g_macros;
int g_state_word = 0;

// Shifts ASCII letters only, whatever the locale; other bytes stay as they are.
std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
}

// Defaults every session starts with.
void ensure_defaults() {
    // Runs on each option lookup and fills only absent keys, so a value set earlier wins and a
    // cleared default comes back on the next lookup.
    if (g_options.count("FORMCHAR") == 0) g_options["FORMCHAR"] = "|----|+|---+=|-/\\<>*";
    if (g_options.count("HOST.CPUCOUNT") == 0) {
        unsigned n = std::thread::hardware_concurrency();
        // hardware_concurrency may return 0 when the count is unknown; 1 is stored then.
        g_options["HOST.CPUCOUNT"] = std::to_string(n ? n : 1);
    }
}

// Option values handed out stay valid for the step: keep them in stable strings.
const char *stable(const std::string &v) {
    // Keyed by the value itself and never erased. Map nodes do not move, so a pointer survives a
    // later set or clear of the option, and equal values share one string. The caller's g_lock
    // also guards this map.
    static std::map<std::string, std::string> keep;
    return keep.emplace(v, v).first->second.c_str();
}

}  // namespace

void host_option_set(const std::string &name, const std::string &value) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_options[upper(name)] = value;
}

void host_option_clear(const std::string &name) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_options.erase(upper(name));
}

const char *host_option_get(const std::string &name) {
    std::lock_guard<std::mutex> lock(g_lock);
    ensure_defaults();
    auto it = g_options.find(upper(name));
    return it == g_options.end() ? nullptr : stable(it->second);
}

bool host_macro_get(const std::string &name, std::string *value) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_macros.find(upper(name));
    // On a miss the caller's string is left untouched.
    if (it == g_macros.end()) return false;
    *value = it->second;
    return true;
}

void host_macro_clear_all() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_macros.clear();
}

const char *hc_option_text(const char *name, int *status) {
    const char *v = host_option_get(name);
    if (status) *status = v ? 0 : 1;
    return v;
}

// Numbered options: 4163 is the list of debug words.
const char *hc_option_by_number(int number, int *status) {
    const char *v = number == 4163 ? host_option_get("4163") : nullptr;
    if (status) *status = v ? 0 : 1;
    return v;
}

void *hc_macro_table(void *, HostTask *) { return &g_macros; }

int hc_set_macro_var(void *table, const char *name, int name_len, double value, int, int) {
    // The table pointer is only a handle: it must be the one hc_macro_table returned.
    if (table != &g_macros || !name || name_len <= 0) return 1;
    // Whole numbers are written without a decimal point, so 3.0 becomes "3"; others get 17
    // significant digits, enough to restore the same double.
    char text[64];
    if (value == static_cast<double>(static_cast<long long>(value)) && value > -1e18 && value < 1e18)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    else
        std::snprintf(text, sizeof text, "%.17g", value);
    std::lock_guard<std::mutex> lock(g_lock);
    g_macros[upper(std::string(name, name_len))] = text;
    return 0;
}

double hc_clock_value() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double hc_clock_seconds() {
    using namespace std::chrono;
    // The steady clock has no fixed calendar origin, so only differences between two readings mean
    // anything.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Skips blanks, takes one optional sign, then digits. " -42x" gives -42 and returns 2, since
// blanks and sign are not counted. Digits stop once v reaches 214748364, so the next
// multiplication cannot overflow.
int hc_parse_integer(const char *text, int len, int *value) {
    int i = 0, v = 0;
    bool neg = false;
    while (i < len && text[i] == ' ') i++;
    if (i < len && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
    int start = i;
    while (i < len && text[i] >= '0' && text[i] <= '9' && v < 214748364) v = v * 10 + (text[i++] - '0');
    *value = neg ? -v : v;
    return i - start;                // digits read; 0 when the text starts with no integer
}

int hc_upcase_locale(char *text, int len) {
    const uint8_t *t = host_root()->upcase;
    // The cast to unsigned keeps bytes above 127 from becoming negative indexes.
    for (int i = 0; i < len; i++) text[i] = static_cast<char>(t[static_cast<uint8_t>(text[i])]);
    return 0;
}

int hc_set_state_word(void *, int value) {
    g_state_word = value;
    return 0;
}
int64_t hc_startup_value(void *) { return 0; }
int hc_attach_session(void *, ProcSession *) { return 0; }
int hc_set_flag(int, int) { return 0; }
