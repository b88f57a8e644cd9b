// Blank-padded field primitives and the small memory library of the module frame.
// The measure and compare kernels step eight bytes at a time; nothing here allocates.
#include "module/blank_text.h"

#include <cstdarg>
#include <cstring>

#include "module/module_data.h"
#include "module/output_records.h"

namespace {

// Eight ASCII blanks in one word. The bytes are all alike, so comparing it with a loaded word
// works in either byte order.
constexpr uint64_t kBlanks8 = 0x2020202020202020ull;

// Goes through memcpy so that p may have any alignment. The callers only test the words for
// equality, so byte order does not matter; the word must not be used to decide which text is
// greater.
inline uint64_t load8(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The position code once the common part is equal: the longer text's first non-blank decides.
int64_t tail_code(const unsigned char *rest, uint64_t from, uint64_t to, bool first_longer, const uint8_t *map) {
    for (uint64_t k = from; k < to; k++) {
        // The map is applied before the blank test, so a byte that maps to a blank counts as
        // padding too.
        unsigned c = map ? map[rest[k]] : rest[k];
        if (c == ' ') continue;
        int64_t pos = static_cast<int64_t>(k + 1);
        bool above = c > ' ';
        // The shorter text is taken to hold blanks here. With a = "AB" and b = "ABC", 'C' is above
        // a blank and b is the longer, so the code is -3; a tab in place of 'C' is below a blank
        // and gives +3.
        return first_longer == above ? pos : -pos;
    }
    return 0;
}

}  // namespace

// Cuts trailing blanks in whole words first, then singly: "abc" and ten blanks go from 13 to 5 to
// 3. Only the byte 0x20 is cut, so a trailing tab or NUL counts as text; null and all-blank texts
// measure 0.
uint64_t num_text_length(const char *text, uint64_t length) {
    if (!text) return 0;
    while (length >= 8 && load8(text + length - 8) == kBlanks8) length -= 8;
    while (length > 0 && text[length - 1] == ' ') length--;
    return length;
}

// Compares as if the shorter text were padded with blanks, so "AB" equals "AB  ". A difference
// gives its 1-based position, negative when a sorts first; a null text counts as empty.
int64_t num_text_compare(const char *a, uint64_t la, const char *b, uint64_t lb) {
    if (!a) la = 0;
    if (!b) lb = 0;
    uint64_t m = la < lb ? la : lb, i = 0;
    while (i + 8 <= m && load8(a + i) == load8(b + i)) i += 8;
    // The word loop stops at the first unequal word or with fewer than eight bytes left; this loop
    // finds the exact byte. The bytes are compared unsigned, so 0x80 and above sort after ASCII.
    for (; i < m; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -static_cast<int64_t>(i + 1) : static_cast<int64_t>(i + 1);
    }
    if (la == lb) return 0;
    const char *rest = la > lb ? a : b;
    // Skips blank words from the end of the common part on; tail_code then looks at the remaining
    // bytes one at a time.
    uint64_t k = m, end = la > lb ? la : lb;
    while (k + 8 <= end && load8(rest + k) == kBlanks8) k += 8;
    return tail_code(reinterpret_cast<const unsigned char *>(rest), k, end, la > lb, nullptr);
}

// With an active locale the host compares, and it gets the arguments just as they came, including
// null texts and negative lengths. Otherwise both sides go through the session's upcase table and
// the result is a signed position as in num_text_compare. The word argument matters only to the
// host's comparison.
int64_t mod_compare_padded(const char *a, int la, const char *b, int lb, int64_t word) {
    HostLocale *locale = mod_root->locale;
    if (locale && locale->active) return host_compare_locale(a, la, b, lb, word);
    const uint8_t *up = mod_root->upcase;
    if (!a || la < 0) la = 0;
    if (!b || lb < 0) lb = 0;
    int m = la < lb ? la : lb;
    for (int i = 0; i < m; i++) {
        unsigned x = up[static_cast<unsigned char>(a[i])], y = up[static_cast<unsigned char>(b[i])];
        if (x != y) return x < y ? -(i + 1) : i + 1;
    }
    if (la == lb) return 0;
    return tail_code(reinterpret_cast<const unsigned char *>(la > lb ? a : b), static_cast<uint64_t>(m),
                     static_cast<uint64_t>(la > lb ? la : lb), la > lb, up);
}

// For a negative width, ~width is the room left beside the NUL: -9 gives 8 characters. Longer text
// is cut, and the result counts the characters copied, without padding or NUL. In NUL mode the
// bytes after the NUL keep their old content.
int mod_copy_field(const char *text, int length, char *field, int width) {
    bool nul_mode = width < 0;
    int room = nul_mode ? ~width : width;
    int n = 0;
    if (text && length > 0) {
        n = length < room ? length : room;
        // The text may overlap the field, so it is moved before any padding is written; padding
        // first could overwrite text not yet read.
        std::memmove(field, text, static_cast<size_t>(n));
    }
    if (nul_mode) field[n] = 0;
    else std::memset(field + n, ' ', static_cast<size_t>(room - n));
    return n;
}

// A null or empty text blanks the whole field, and a field length of zero or less writes nothing.
void mod_copy_padded(const char *text, int length, char *field, int field_length) {
    int n = text && length > 0 ? (length < field_length ? length : field_length) : 0;
    if (n > 0) std::memmove(field, text, static_cast<size_t>(n));
    if (field_length > n) std::memset(field + n, ' ', static_cast<size_t>(field_length - n));
}

// Pieces "AB" and "CD" with separator '.' and width 8 give "AB.CD" and three blanks, and the
// result is 5. Once the field is full the remaining pairs are not read. The lengths must be passed
// as int, since va_arg reads them as such.
int mod_join_fields(char *field, int width, int separator, int n, ...) {
    bool nul_mode = width < 0;
    int room = nul_mode ? ~width : width;
    int placed = 0;
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n && placed < room; i++) {
        const char *text = va_arg(ap, const char *);
        int length = va_arg(ap, int);
        int k = length < room - placed ? length : room - placed;
        if (text && k > 0) std::memmove(field + placed, text, static_cast<size_t>(k));
        if (k > 0) placed += k;
        // An empty piece still gets its separator, so the positions of the pieces stay
        // recognisable; the last piece gets none, nor does one that fills the field.
        if (i + 1 < n && placed < room && separator >= 0) field[placed++] = static_cast<char>(separator & 0xFF);
    }
    va_end(ap);
    if (nul_mode) field[placed] = 0;
    else std::memset(field + placed, ' ', static_cast<size_t>(room - placed));
    return placed;
}

// Finds the text between the outer blanks, then moves it within the field by a signed shift. A
// mode other than L, R or C leaves the field as it is and only reports the text's length and its
// 0-based start.
void mod_justify_field(char *field, int width, int mode, int *out_length, int *out_start) {
    int lead = 0;
    while (lead < width && field[lead] == ' ') lead++;
    if (width <= 0 || lead == width) {
        if (out_length) *out_length = 0;
        if (out_start) *out_start = 0;
        return;
    }
    int rem = width - lead;
    int a = static_cast<int>(num_text_length(field + lead, static_cast<uint64_t>(rem)));
    int shift = 0;
    switch (mode) {
        case 'L': case 'l': shift = rem - width; break;
        case 'R': case 'r': shift = rem - a; break;
        // Puts the start at (width - a) / 2 rounded down. Width 10, one leading blank and 3
        // characters give rem 9 and shift 9 - 7 = 2, so the text starts at 3 with four blanks
        // after it.
        case 'C': case 'c': shift = rem - (width + a + 1) / 2; break;
        default: break;
    }
    // The text is moved first, since source and target can overlap; then only the bytes it left
    // are blanked, before it on a right shift and after it on a left shift.
    if (shift != 0) {
        std::memmove(field + lead + shift, field + lead, static_cast<size_t>(a));
        if (shift > 0) std::memset(field + lead, ' ', static_cast<size_t>(shift));
        else std::memset(field + lead + shift + a, ' ', static_cast<size_t>(-shift));
    }
    if (out_length) *out_length = a;
    if (out_start) *out_start = lead + shift;
}

// A negative pattern length means a NUL-terminated pattern. An empty pattern is found at 0 even in
// empty data, because that test comes first.
int mod_find_bytes(const char *data, int length, const char *pattern, int pattern_length) {
    if (pattern_length < 0) pattern_length = pattern ? static_cast<int>(std::strlen(pattern)) : 0;
    if (pattern_length == 0) return 0;
    if (length <= 0 || !data) return -1;
    for (int i = 0; i + pattern_length <= length; i++)
        if (std::memcmp(data + i, pattern, static_cast<size_t>(pattern_length)) == 0) return i;
    return -1;
}

// The sign is tested before the cast, which would turn a negative count into a huge one.
int mod_all_bytes_equal(int value, const void *buffer, int count) {
    return count <= 0 ? 1 : mod_bytes_all_equal(value, buffer, static_cast<uint64_t>(count));
}

int mod_strlen_safe(const char *text) { return text ? static_cast<int>(std::strlen(text)) : 0; }

int mod_wcslen_safe(const char16_t *text) {
    int n = 0;
    if (text)
        while (text[n]) n++;
    return n;
}

void mod_strcpy_safe(const char *source, char *destination) {
    if (!destination) return;
    if (!source) {
        destination[0] = 0;
        return;
    }
    std::memmove(destination, source, std::strlen(source) + 1);
}

void mod_wcscpy_safe(const char16_t *source, char16_t *destination) {
    if (!destination) return;
    if (!source) {
        destination[0] = 0;
        return;
    }
    // Counts 16-bit units including the terminator; the move below needs bytes.
    size_t n = static_cast<size_t>(mod_wcslen_safe(source)) + 1;
    std::memmove(destination, source, n * sizeof(char16_t));
}

// Changes ASCII letters only; bytes from 0x80 on stay, whatever the encoding.
void mod_bytes_upcase(void *buffer, uint64_t count) {
    auto *p = static_cast<unsigned char *>(buffer);
    for (uint64_t i = 0; i < count; i++)
        if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<unsigned char>(p[i] - 32);
}

void mod_bytes_lowcase(void *buffer, uint64_t count) {
    auto *p = static_cast<unsigned char *>(buffer);
    for (uint64_t i = 0; i < count; i++)
        if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<unsigned char>(p[i] + 32);
}

// The span answers -1 when no byte differs, and also for a null or empty buffer, which therefore
// counts as all equal.
int mod_bytes_all_equal(int value, const void *buffer, uint64_t count) {
    return mod_bytes_span(buffer, count, value) < 0 ? 1 : 0;
}

int mod_u16_all_equal(int value, const void *buffer, uint64_t count) {
    return mod_u16_span(buffer, count, value) < 0 ? 1 : 0;
}

void mod_bytes_fill(void *buffer, int value, uint64_t count) { std::memset(buffer, value & 0xFF, count); }

void mod_u16_fill(void *buffer, int value, uint64_t count) {
    auto *p = static_cast<uint16_t *>(buffer);
    for (uint64_t i = 0; i < count; i++) p[i] = static_cast<uint16_t>(value);
}

int mod_bytes_compare(const void *a, const void *b, uint64_t count) {
    int r = std::memcmp(a, b, count);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Compares unit values, not bytes: 0x0100 is above 0x00FF here, while memcmp on a little-endian
// machine would say the opposite.
int mod_u16_compare(const void *a, const void *b, uint64_t count) {
    const auto *x = static_cast<const uint16_t *>(a), *y = static_cast<const uint16_t *>(b);
    for (uint64_t i = 0; i < count; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

// The two regions must not overlap; mod_bytes_move is the one for overlapping regions.
void mod_bytes_copy(const void *source, void *destination, uint64_t count) { std::memcpy(destination, source, count); }
void mod_bytes_move(const void *source, void *destination, uint64_t count) { std::memmove(destination, source, count); }

int64_t mod_bytes_find(const void *data, uint64_t count, int value) {
    if (!data || count == 0) return -1;
    const void *p = std::memchr(data, value & 0xFF, count);
    return p ? static_cast<const char *>(p) - static_cast<const char *>(data) : -1;
}

// Gives the 0-based offset of the first byte that differs from value: two blanks and an 'x'
// spanned for a blank give 2.
int64_t mod_bytes_span(const void *data, uint64_t count, int value) {
    if (!data || count == 0) return -1;
    const auto *p = static_cast<const unsigned char *>(data);
    unsigned char v = static_cast<unsigned char>(value);
    for (uint64_t i = 0; i < count; i++)
        if (p[i] != v) return static_cast<int64_t>(i);
    return -1;
}

int64_t mod_u16_span(const void *data, uint64_t count, int value) {
    if (!data || count == 0) return -1;
    const auto *p = static_cast<const uint16_t *>(data);
    uint16_t v = static_cast<uint16_t>(value);
    for (uint64_t i = 0; i < count; i++)
        if (p[i] != v) return static_cast<int64_t>(i);
    return -1;
}

int mod_any_missing(const double *values, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
        uint64_t bits;
        // Copies the bit pattern, so the test sees the exact bits and no floating-point operation
        // touches them.
        std::memcpy(&bits, values + i, 8);
        if (host_bits_missing(bits)) return 1;
    }
    return 0;
}
