// Interning of names for one compile session: case-insensitive lookup, numbering in
// order of first appearance.
#include "host/lang/symbols.h"

// Names are found through their upper-case key, so Dose and DOSE share one number. That number is
// an index into entries, so entries must not be removed or reordered while by_key refers to them.
std::string host_sym_upper(const char *name, size_t len) {
    std::string k(name, len);
    for (char &c : k)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return k;
}

int32_t host_sym_intern(SymbolTable *tab, const char *name, size_t len, int32_t line, int32_t column) {
    std::string key = host_sym_upper(name, len);
    auto it = tab->by_key.find(key);
    if (it != tab->by_key.end()) return it->second;
    // The size before the push is the new number, so the first name gets 0.
    int32_t k = int32_t(tab->entries.size());
    tab->entries.push_back(SymbolEntry{std::string(name, len), 0, line, column, 0, 0});
    tab->by_key.emplace(std::move(key), k);
    return k;
}

int32_t host_sym_find(const SymbolTable *tab, const char *name, size_t len) {
    auto it = tab->by_key.find(host_sym_upper(name, len));
    return it == tab->by_key.end() ? -1 : it->second;
}

void host_sym_mark(SymbolTable *tab, int32_t k, uint32_t marks) {
    // Numbers out of range are ignored, including the -1 of a failed host_sym_find.
    if (k >= 0 && size_t(k) < tab->entries.size()) tab->entries[size_t(k)].marks |= marks;
}
