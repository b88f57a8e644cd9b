// Symbol table of one compile session: every name the statements use, interned once,
// numbered in order of first appearance in the source, with marks the parser and
// compiler set on it. Lookup ignores case; the spelling kept is the first one seen.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Marks on a symbol (bits of SymbolEntry.marks).
enum SymbolMark : uint32_t {
    kSymReferenced = 0x0001,   // named in an expression, a list or a statement option
    kSymAssigned = 0x0002,     // target of an assignment or iterative DO
    kSymArray = 0x0004,        // declared by an ARRAY statement
    kSymRetained = 0x0008,     // listed in RETAIN
    kSymEffect = 0x0010,       // random-effect name of a RANDOM statement
    kSymCharacter = 0x0020,    // declared character ($ in LENGTH, ARRAY or RETAIN)
    kSymLength = 0x0040,       // has an explicit LENGTH
    kSymFunction = 0x0080,     // only ever used as a function name (never a variable)
    kSymRespelt = 0x0100,      // the statements write the name in more than one letter case
};

struct SymbolEntry {
    std::string name;          // spelling at first appearance
    uint32_t marks;            // SymbolMark bits
    int32_t line, column;      // first appearance (1-based)
    int32_t assign_count;      // assignments seen by the parser
    int32_t length;            // explicit LENGTH in bytes, 0 when none
};

struct SymbolTable {
    std::vector<SymbolEntry> entries;                 // index = symbol number
    std::unordered_map<std::string, int32_t> by_key;  // upper-case name -> symbol number
};

// The upper-case form of a name, as names compare (ASCII letters; other bytes unchanged).
std::string host_sym_upper(const char *name, size_t len);

// Symbol number of name, adding it at the end when new. Never fails for a nonempty name.
int32_t host_sym_intern(SymbolTable *tab, const char *name, size_t len, int32_t line, int32_t column);
// Symbol number of name, or -1.
int32_t host_sym_find(const SymbolTable *tab, const char *name, size_t len);
// Sets mark bits on symbol k.
void host_sym_mark(SymbolTable *tab, int32_t k, uint32_t marks);
