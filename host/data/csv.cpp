// CSV text to the column store and back. The reader splits the whole file once
// (RFC 4180 quoting, fields may span lines), checks the header, types each column and
// parses every number exactly once; the writer prints numbers in their shortest
// round-trip form, the ordinary missing value as an empty field and the special ones by
// name ("._", ".A") into a temporary file that is renamed over the final name.
#include "host/data/data_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A value or a name of the file as messages show it: its first 40 bytes, each control byte
// escaped as the log escapes one (\n, \r, \xNN), so that a NUL (which would end the message
// there) or a line end inside it shows as what the file holds.
std::string printable(const char *p, size_t len) {
    std::string out;
    for (size_t k = 0; k < len && k < 40; k++) {
        const unsigned char c = static_cast<unsigned char>(p[k]);
        // A character of several bytes is shown whole or not at all: cut, its bytes would
        // read as bytes that are not UTF-8.
        if (c >= 0x80) {
            const size_t n = host_utf8_length(reinterpret_cast<const unsigned char *>(p + k), len - k);
            if (n > 1 && k + n > 40) break;
        }
        if (c >= 0x20 && c != 0x7f) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        char code[5];
        out.append(code, static_cast<size_t>(host_control_escape(c, code)));
    }
    if (len > 40) out += "...";
    return out;
}

// Whether a field's bytes are UTF-8 text, as data sets are: most fields are ASCII, which
// one look at each byte's high bit tells.
bool utf8_text(const char *p, size_t len) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    unsigned high = 0;
    for (size_t k = 0; k < len; k++) high |= u[k];
    if (high < 0x80) return true;
    for (size_t k = 0; k < len;) {
        const size_t n = host_utf8_length(u + k, len - k);
        if (n == 0) return false;
        k += n;
    }
    return true;
}

// R's write.csv writes a missing value of any type as a bare NA (and the text "NA" quoted):
// unquoted, it is missing in a column of words too.
bool missing_text(const char *p, size_t len) { return len == 2 && p[0] == 'N' && p[1] == 'A'; }

// The words other programs write, unquoted, for a number that is missing: R's NA, and the
// NaN that R, C and Python print ("NaN", "nan", "-nan"). Among numbers they are missing
// values; in a column of words NaN is a word (only R's NA is missing there).
bool missing_word(const char *p, size_t len) {
    if (missing_text(p, len)) return true;
    if (len == 4 && (p[0] == '-' || p[0] == '+')) p++, len--;
    return len == 3 && (p[0] | 0x20) == 'n' && (p[1] | 0x20) == 'a' && (p[2] | 0x20) == 'n';
}

// The low 48 bits that tell the members of the missing family apart.
constexpr uint64_t kFamilyLow = ~kMissingFamilyTop;

// Reads a missing value of the family as hd_format_number writes it: ".", a named one
// ("._", ".A" to ".Z"), or ".m" followed by the twelve hex digits of the low 48 bits.
bool parse_missing(const char *p, size_t n, double *out) {
    uint64_t bits = kMissingBits;
    if (n == 1 && p[0] == '.') {
    } else if (n == 2 && p[0] == '.' && p[1] != '.' && host_missing_has_name(p[1])) {
        bits = host_special_missing_bits(p[1]);
    } else if (n == 14 && p[0] == '.' && p[1] == 'm') {
        uint64_t low = 0;
        auto r = std::from_chars(p + 2, p + 14, low, 16);
        if (r.ec != std::errc() || r.ptr != p + 14) return false;
        bits = kMissingFamilyTop | low;
    } else {
        return false;
    }
    std::memcpy(out, &bits, 8);
    return true;
}

// A plain decimal ("-12.345", "7", ".5": at most 15 digits, no exponent), read without the
// general reader: its digits make an integer below 2^53 and the power of ten of its
// fraction is exact, so the one division gives the correctly rounded value, as the general
// reader does. False for anything else, which the general reader takes.
bool plain_decimal(const char *q, const char *end, double *out) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const bool negative = q < end && *q == '-';
    if (negative) q++;
    uint64_t digits = 0;
    int count = 0, after = 0;
    bool point = false;
    for (; q < end; q++) {
        if (*q >= '0' && *q <= '9') {
            if (++count > 15) return false;
            digits = digits * 10 + uint64_t(*q - '0');
            after += point;
        } else if (*q == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (count == 0) return false;
    const double v = double(digits) / kPow10[after];
    *out = negative ? -v : v;
    return true;
}

}  // namespace

bool hd_parse_number(const char *p, size_t n, double *out, bool allow_missing) {
    while (n && is_blank(*p)) p++, n--;
    while (n && is_blank(p[n - 1])) n--;
    if (n == 0) return false;
    if (allow_missing && p[0] == '.' && n <= 14 && parse_missing(p, n, out)) return true;
    const char *q = p;
    if (*q == '+') {
        q++;
        if (q == p + n || *q == '-' || *q == '+') return false;
    }
    // Text such as "nan" is a word, not a number; infinities are numbers so that every
    // double written can be read back.
    const char *d = (*q == '-') ? q + 1 : q;
    if (d < p + n && (*d == 'n' || *d == 'N')) return false;
    if (plain_decimal(q, p + n, out)) return true;
    auto r = std::from_chars(q, p + n, *out, std::chars_format::general);
    if (r.ptr != p + n) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: the correctly rounded infinity or zero, as strtod.
        char tmp[64];
        size_t len = static_cast<size_t>(p + n - q);
        if (len >= sizeof tmp) {
            std::string big(q, len);
            *out = std::strtod(big.c_str(), nullptr);
        } else {
            std::memcpy(tmp, q, len);
            tmp[len] = '\0';
            *out = std::strtod(tmp, nullptr);
        }
        return true;
    }
    return r.ec == std::errc();
}

size_t hd_format_number(double v, char *buf) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    if (host_bits_missing(bits)) {
        const char code = host_missing_code(bits);
        buf[0] = '.';
        if (code == '.') return 1;
        if (code) {
            buf[1] = code;
            return 2;
        }
        buf[1] = 'm';
        std::snprintf(buf + 2, 13, "%012llx", static_cast<unsigned long long>(bits & kFamilyLow));
        return 14;
    }
    if (v != v) {   // a NaN outside the missing family is stored as missing
        buf[0] = '.';
        return 1;
    }
    auto r = std::to_chars(buf, buf + 32, v);
    return static_cast<size_t>(r.ptr - buf);
}

namespace {

// The mapped texts being walked, for the bus-error handler: a file cut short by another
// process faults on the pages past its new end. The handler maps zeros over the rest of
// the mapping, marks the entry and returns, so the walk goes on over zeros and ends with
// an error naming the file. A fault elsewhere goes to the handler there was before.
struct MapEntry {
    std::atomic<uintptr_t> begin{0}, end{0};
    std::atomic<int> used{0}, shrunk{0};
};
constexpr int kMapEntries = 64;
MapEntry g_maps[kMapEntries];
struct sigaction g_prior_bus;
uintptr_t g_page = 4096;

extern "C" void on_bus_error(int sig, siginfo_t *info, void *context) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (MapEntry &e : g_maps) {
        const uintptr_t begin = e.begin.load(), end = e.end.load();
        if (!begin || at < begin || at >= end) continue;
        const uintptr_t page = at & ~(g_page - 1);
        void *z = ::mmap(reinterpret_cast<void *>(page), end - page, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (z == MAP_FAILED) break;
        e.shrunk.store(1);
        return;
    }
    if ((g_prior_bus.sa_flags & SA_SIGINFO) && g_prior_bus.sa_sigaction) {
        g_prior_bus.sa_sigaction(sig, info, context);
    } else if (g_prior_bus.sa_handler != SIG_DFL && g_prior_bus.sa_handler != SIG_IGN) {
        g_prior_bus.sa_handler(sig);
    } else {
        // The fault comes again on return and ends the process as it would have.
        ::signal(SIGBUS, SIG_DFL);
    }
}

void catch_bus_errors() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_bus_error;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &g_prior_bus);
    });
}

}  // namespace

bool HdFileText::map_file(int file, size_t bytes) {
    catch_bus_errors();
    int slot = -1;
    for (int k = 0; k < kMapEntries && slot < 0; k++) {
        int expected = 0;
        if (g_maps[k].used.compare_exchange_strong(expected, 1)) slot = k;
    }
    // Without an entry a cut file could not be caught: the text is read instead.
    if (slot < 0) return false;
    void *m = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, file, 0);
    if (m == MAP_FAILED) {
        g_maps[slot].used.store(0);
        return false;
    }
    ::madvise(m, bytes, MADV_SEQUENTIAL);
    MapEntry &e = g_maps[slot];
    e.shrunk.store(0);
    e.end.store(reinterpret_cast<uintptr_t>(m) + bytes);
    e.begin.store(reinterpret_cast<uintptr_t>(m));
    map_slot = slot;
    map = m;
    size = bytes;
    data = static_cast<const char *>(m);
    return true;
}

bool HdFileText::shrunk() const { return map_slot >= 0 && g_maps[map_slot].shrunk.load(std::memory_order_relaxed); }

void HdFileText::drop_text() {
    if (map_slot >= 0) {
        MapEntry &e = g_maps[map_slot];
        e.begin.store(0);
        e.end.store(0);
        e.shrunk.store(0);
        e.used.store(0);
        map_slot = -1;
    }
    if (map) ::munmap(map, size);
    map = nullptr;
    data = nullptr;
    size = 0;
    released = 0;
    std::string().swap(copy);
}

void HdFileText::close() {
    drop_text();
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void HdFileText::release_before(size_t offset) {
    if (!map) return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t upto = offset / page * page;
    if (upto <= released) return;
    // A private read-only mapping: the pages are dropped, a later walk reads them again.
    ::madvise(static_cast<char *>(map) + released, upto - released, MADV_DONTNEED);
    released = upto;
}

namespace {

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

// A device is no text: /dev/zero or /dev/urandom would be read until memory runs out, and
// opening one may have effects of its own, so it is refused before the open.
const char *host_data_not_a_text_file(const char *path) {
    struct stat st;
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return kind_of(st.st_mode);
    return nullptr;
}

namespace {

// Between rows: a signal that asks the step to stop ends the reading.
int read_stopped(const HostDataSet *ds) {
    hd_report(kDataSeverityError, kMsgOpenFailed, "Data set %s: reading was stopped by a signal.", ds->display.c_str());
    return hd_fail(kHdIo);
}

// The text of a file that is not mapped, read into memory: a pipe, or a file whose mapping
// failed. A pipe is opened without waiting for its writer, and is read only once poll says
// the writer has written or gone (before any writer came it says neither); the waits are
// short, so that a signal asking the step to stop ends them (the signal handler restarts
// reads). 0, a negative errno, or 1 when a signal stopped the reading.
int read_whole(int fd, std::string *copy) {
    char chunk[1 << 16];
    for (;;) {
        if (hd_interrupted()) return 1;
        struct pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) return -errno;
        if (ready <= 0) continue;
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            copy->append(chunk, static_cast<size_t>(got));
        } else if (got == 0) {
            return 0;
        } else if (errno != EINTR && errno != EAGAIN) {
            return -errno;
        }
    }
}

}  // namespace

int hd_csv_open_text(HostDataSet *ds) {
    ds->text.close();
    HdFileText *text = &ds->text;
    if (const char *kind = host_data_not_a_text_file(ds->path.c_str())) {
        hd_report(kDataSeverityError, kMsgOpenFailed,
                  "Data set %s cannot be read: file \"%s\" is %s, not a file of data.", ds->display.c_str(),
                  ds->path.c_str(), kind);
        return hd_fail(kHdIo);
    }
    struct stat st;
    // Not blocking: the open of a named pipe would wait for a writer out of the signal's reach.
    const int fd = ::open(ds->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        hd_report(kDataSeverityError, kMsgOpenFailed, "Data set %s cannot be opened: file \"%s\": %s.",
                  ds->display.c_str(), ds->path.c_str(), std::strerror(errno));
        return hd_fail(errno == ENOENT ? kHdNotFound : kHdIo);
    }
    // A regular file is mapped, so that its text costs no memory of its own beyond the pages
    // being walked; anything else (a pipe, an empty file) is read into memory.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_size > 0) {
        if (text->map_file(fd, static_cast<size_t>(st.st_size))) {
            text->file_size = static_cast<int64_t>(st.st_size);
            text->mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
            text->mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
        }
    }
    int got = 0;
    if (!text->map) {
        try {
            if (regular) text->copy.reserve(static_cast<size_t>(st.st_size));
            got = read_whole(fd, &text->copy);
        } catch (const std::bad_alloc &) {
            // Named here; the step frame ends the step as one that ran out of memory.
            ::close(fd);
            text->close();
            hd_report(kDataSeverityError, kMsgOpenFailed,
                      "Data set %s cannot be read: file \"%s\" does not fit in memory.", ds->display.c_str(),
                      ds->path.c_str());
            throw;
        }
        text->data = text->copy.data();
        text->size = text->copy.size();
    }
    // A mapped file stays open, so that variables whose values are not kept can be read again.
    if (text->map)
        text->fd = fd;
    else
        ::close(fd);
    if (got != 0) {
        text->close();
        if (got > 0) return read_stopped(ds);
        hd_report(kDataSeverityError, kMsgOpenFailed, "Data set %s cannot be read: file \"%s\": %s.",
                  ds->display.c_str(), ds->path.c_str(), std::strerror(-got));
        return hd_fail(kHdIo);
    }
    return 0;
}

int hd_csv_load(HostDataSet *ds) {
    int st = hd_csv_open_text(ds);
    if (st == 0) st = hd_csv_header(ds);
    if (st == 0) st = hd_csv_rows(ds);
    ds->text.close();
    return st;
}

namespace {

// One field as it lies in the text: the span between the quotes of a quoted field (doubled
// quotes still doubled), or the whole span of an unquoted one.
struct FieldSpan {
    size_t off, len;
    bool quoted, escaped;   // escaped: a quoted field that holds a doubled quote
};

// Splits CSV text one field at a time, never writing to it, so that the text can be walked
// twice and the reader needs no index of every field.
struct CsvScanner {
    const char *s;
    size_t n, i = 0;
    int64_t line = 1;
    const char *display;
    const HdFileText *text = nullptr;   // a quoting fault in a text cut short is not reported

    // Reads the field at i; returns false (message issued) on a quoting error. *more tells
    // whether a comma follows, i.e. the record goes on.
    bool field(FieldSpan *f, bool *more) {
        *f = FieldSpan{i, 0, false, false};
        if (i < n && s[i] == '"') {
            const int64_t quote_line = line;
            f->quoted = true;
            f->off = ++i;
            for (;;) {
                if (i >= n) {
                    if (text && text->shrunk()) return false;
                    hd_report(kDataSeverityError, kMsgBadQuote,
                              "Data set %s: the quoted field that starts on line %lld is not closed.", display,
                              static_cast<long long>(quote_line));
                    return false;
                }
                if (s[i] == '"') {
                    if (i + 1 < n && s[i + 1] == '"') {
                        f->escaped = true;
                        i += 2;
                        continue;
                    }
                    break;
                }
                if (s[i] == '\n') line++;
                i++;
            }
            f->len = i - f->off;
            i++;
            while (i < n && is_blank(s[i])) i++;
            if (i < n && s[i] != ',' && s[i] != '\n' && s[i] != '\r') {
                if (text && text->shrunk()) return false;
                hd_report(kDataSeverityError, kMsgBadQuote,
                          "Data set %s, line %lld: unexpected text after the closing quote of a field.", display,
                          static_cast<long long>(line));
                return false;
            }
        } else {
            while (i < n && s[i] != ',' && s[i] != '\n' && s[i] != '\r') i++;
            f->len = i - f->off;
        }
        *more = i < n && s[i] == ',';
        if (*more) i++;
        return true;
    }
    void end_record() {
        if (i < n && s[i] == '\r') i++;
        if (i < n && s[i] == '\n') i++;
        line++;
    }
    // A wholly empty line is skipped unless it is the lone missing value of a one-column file.
    bool skip_empty_line(size_t ncols) {
        if (i >= n || (s[i] != '\n' && s[i] != '\r') || ncols == 1) return false;
        if (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') i++;
        i++;
        line++;
        return true;
    }
};

// The value text of a field as the column types see it: unquoted text loses its blanks at
// both ends, quoted text its trailing blanks only; *missing for an empty field, a bare dot
// or a bare NA, which are missing whatever the column's type.
struct CellText {
    const char *p;
    size_t len;
    bool missing;
};
CellText cell_text(const char *s, const FieldSpan &f) {
    const char *p = s + f.off;
    size_t len = f.len;
    if (!f.quoted)
        while (len && is_blank(*p)) p++, len--;
    while (len && is_blank(p[len - 1])) len--;
    return {p, len, len == 0 || (!f.quoted && ((len == 1 && *p == '.') || missing_text(p, len)))};
}

// Length of a quoted field once its doubled quotes are single (trailing blanks included).
size_t unescaped_length(const char *p, size_t len) {
    size_t out = 0;
    for (size_t k = 0; k < len; k++, out++)
        if (p[k] == '"') k++;
    return out;
}

// Whether a text is a number written with a decimal comma: digits, one comma, digits, with
// a sign before them.
bool decimal_comma(const std::string &t) {
    size_t k = t.size() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') k++;
    if (k >= t.size() || t[k] != ',') return false;
    size_t after = 0;
    for (k++; k < t.size() && t[k] >= '0' && t[k] <= '9'; k++) after++;
    return k == t.size() && after > 0;
}

// What the reader learns about one column in its first walk.
struct ColumnScan {
    bool numeric = true;
    bool numbers_seen = false;           // some cell is a number
    size_t maxlen = 0;                   // longest value text (unescaped, blanks trimmed)
    uint64_t bytes = 0;                  // of all the value texts together
    int64_t bad_line = 0;                // the first cell that is not a number
    std::string bad_text;
    int64_t inf_line = 0, inf_count = 0; // cells whose number is not finite
    std::string inf_text;
    int64_t missing = 0;                 // cells that are missing: empty, a bare dot or NA
};

// The fields whose bytes are not UTF-8 text: the first, and how many.
struct NotUtf8 {
    int64_t count = 0, line = 0;
    size_t field = 0;
    std::string text;
};


// The file of an input is no longer the text its rows were read from: on a first read, it
// was cut short by another process while it was walked.
int file_changed(const HostDataSet *ds, bool again) {
    if (!again) {
        hd_report(kDataSeverityError, kMsgOpenFailed,
                  "Data set %s cannot be read: file \"%s\" was changed while the step ran (it became shorter "
                  "while it was read).", ds->display.c_str(), ds->path.c_str());
        return hd_fail(kHdIo);
    }
    hd_report(kDataSeverityError, kMsgOpenFailed,
              "Data set %s cannot be read again for the variables the statements do not name: file \"%s\" was "
              "changed while the step ran.", ds->display.c_str(), ds->path.c_str());
    return hd_fail(kHdIo);
}

// A fault of the text's format, unless the text is not the file's: then that is the fault.
int format_error(const HostDataSet *ds, bool again) {
    return ds->text.shrunk() ? file_changed(ds, again) : hd_fail(kHdFormat);
}

// What a file that is no text seems to be, from its first bytes: a compressed file or an
// archive by its signature, text in another encoding by its byte-order mark, binary data by
// the control bytes among them. Null for what may be text. R's read.csv reads a gzip'd
// file as the text within it, so that users give one.
const char *not_text_kind(const char *s, size_t n) {
    static const struct {
        const char *signature;
        size_t len;
        const char *kind;
    } kinds[] = {
        {"\x1F\x8B", 2, "compressed with gzip (decompress it first, with gunzip)"},
        {"BZh", 3, "compressed with bzip2 (decompress it first, with bunzip2)"},
        {"\xFD" "7zXZ", 5, "compressed with xz (decompress it first, with unxz)"},
        {"\x28\xB5\x2F\xFD", 4, "compressed with zstd (decompress it first, with unzstd)"},
        {"PK\x03\x04", 4, "a zip archive (an Excel workbook is one: save the sheet as CSV)"},
        {"\xD0\xCF\x11\xE0", 4, "an Excel workbook of the old format (save the sheet as CSV)"},
        {"\xFF\xFE", 2, "text in UTF-16 (save it as UTF-8)"},
        {"\xFE\xFF", 2, "text in UTF-16 (save it as UTF-8)"},
    };
    for (const auto &k : kinds) {
        if (n < k.len || std::memcmp(s, k.signature, k.len) != 0) continue;
        // bzip2's "BZh" is a word a header may start with: its block size and block magic follow.
        if (k.signature[0] == 'B' && !(n >= 10 && s[3] >= '1' && s[3] <= '9' && std::memcmp(s + 4, "1AY&SY", 6) == 0))
            continue;
        return k.kind;
    }
    // A control byte or two is a fault of a cell, which the reader names where it stands;
    // text does not hold them by the dozen.
    const size_t sample = std::min(n, size_t(4096));
    size_t control = 0;
    for (size_t i = 0; i < sample; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        control += c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f';
    }
    if (control >= 8 && control * 8 >= sample) return "binary data (many of its first bytes are control characters)";
    return nullptr;
}

// The header line at s[i..) split on sep outside quotes, blanks standing for runs of blanks
// and tabs: the number of fields, or 0 when the line holds a comma outside quotes (it is
// split on commas, and what it holds beside them is its own).
size_t header_fields(const char *s, size_t n, size_t i, char sep) {
    size_t fields = 0;
    bool quoted = false, in_field = false;
    for (; i < n && (quoted || (s[i] != '\n' && s[i] != '\r')); i++) {
        const char c = s[i];
        if (c == '"') quoted = !quoted;
        if (quoted) {
            in_field = true;
            continue;
        }
        if (c == ',') return 0;
        const bool at_sep = sep == ' ' ? is_blank(c) : c == sep;
        if (at_sep) {
            if (sep != ' ') fields += fields == 0 ? 2 : 1;   // a field before it and one after
            else if (in_field) fields++;
            in_field = false;
        } else if (!is_blank(c) || sep != ' ') {
            in_field = true;
        }
    }
    if (sep == ' ' && in_field) fields++;
    return fields;
}

constexpr int64_t kInterruptRows = 4096;   // rows (or header names) between two looks at the signal
constexpr size_t kSkippedShown = 8;        // skipped header columns the note names one by one

}  // namespace

// The header line: the variables' names, checked before any value is looked at. The rows
// are read later (hd_csv_rows), so that the statements' variables can be checked first.
int hd_csv_header(HostDataSet *ds) {
    const char *display = ds->display.c_str();
    CsvScanner sc{ds->text.data, ds->text.size, 0, 1, display, &ds->text};
    if (const char *kind = not_text_kind(sc.s, sc.n)) {
        hd_report(kDataSeverityError, kMsgNotText, "Data set %s cannot be read: file \"%s\" is not comma-separated "
                  "text: it is %s.", display, ds->path.c_str(), kind);
        return hd_fail(kHdFormat);
    }
    sc.i = host_utf8_bom_length(sc.s, sc.n);
    while (sc.skip_empty_line(0)) {
    }
    if (ds->text.shrunk()) return file_changed(ds, false);
    if (sc.i >= sc.n) {
        hd_report(kDataSeverityError, kMsgNoHeader, "Data set %s has no header line naming its variables.", display);
        return hd_fail(kHdFormat);
    }
    // A header of one field on commas that other separators split into several is a file of
    // another separator (R's write.csv2 and write.table write them); read on commas it would
    // give one variable of no valid name, or a quoting error.
    static const struct {
        char sep;
        const char *name, *writer;
    } separators[] = {{';', "semicolons", " (as R's write.csv2 writes)"},
                      {'\t', "tabs", ""},
                      {' ', "blanks", " (as R's write.table writes)"}};
    for (const auto &o : separators) {
        const size_t fields = header_fields(sc.s, sc.n, sc.i, o.sep);
        if (fields < 2) continue;
        hd_report(kDataSeverityError, kMsgSeparator,
                  "Data set %s, line %lld: the header line holds no comma, but %zu fields separated by %s: the file "
                  "seems to use %s as its separator%s. Data sets are comma-separated: write the file with commas "
                  "(R's write.csv).", display, static_cast<long long>(sc.line), fields, o.name, o.name, o.writer);
        return hd_fail(kHdFormat);
    }

    // Header: names are checked before any value is looked at.
    std::vector<FieldSpan> header;
    for (bool more = true; more;) {
        FieldSpan f;
        if (!sc.field(&f, &more)) return format_error(ds, false);
        header.push_back(f);
        if (header.size() % kInterruptRows == 0 && hd_interrupted()) return read_stopped(ds);
    }
    sc.end_record();
    if (ds->text.shrunk()) return file_changed(ds, false);
    const size_t nfields = header.size();
    hd_clear_columns(ds);
    ds->field_cols.assign(nfields, -1);
    // A header that is no variable name (R's column of row names has none, and R keeps
    // names such as "my.note") costs only its column: the step can name no such variable,
    // so the rest of the file is read and the log says what was left out.
    std::string skipped;
    size_t n_skipped = 0;
    for (size_t c = 0; c < nfields; c++) {
        const FieldSpan &h = header[c];
        const char *p = sc.s + h.off;
        size_t len = h.len;
        while (len && is_blank(*p)) p++, len--;
        while (len && is_blank(p[len - 1])) len--;
        if (len == 0 || h.escaped || !hd_valid_name(p, len, 32)) {
            if (n_skipped++ < kSkippedShown) {
                char one[256];
                if (len == 0)
                    std::snprintf(one, sizeof one, "%scolumn %zu (no name)", skipped.empty() ? "" : ", ", c + 1);
                else
                    std::snprintf(one, sizeof one, "%scolumn %zu \"%s\"", skipped.empty() ? "" : ", ", c + 1,
                                  printable(p, len).c_str());
                skipped += one;
            }
            continue;
        }
        int prev = hd_find_column(ds, p, len);
        if (prev >= 0) {
            int prev_field = 0;
            while (ds->field_cols[static_cast<size_t>(prev_field)] != prev) prev_field++;
            hd_report(kDataSeverityError, kMsgDuplicateName,
                      "Data set %s: variable name \"%.*s\" appears in columns %d and %zu of the header line.",
                      display, static_cast<int>(len), p, prev_field + 1, c + 1);
            return hd_fail(kHdFormat);
        }
        ds->field_cols[c] = hd_add_column(ds, p, len, kVarNumeric, 8, nullptr, 0);
        if ((c + 1) % kInterruptRows == 0 && hd_interrupted()) return read_stopped(ds);
    }
    if (n_skipped) {
        if (n_skipped > kSkippedShown) skipped += " and " + std::to_string(n_skipped - kSkippedShown) + " more";
        hd_report(kDataSeverityNote, kMsgSkippedColumns,
                  "Data set %s: %s of the header line %s no valid variable name (1 to 32 letters, digits or "
                  "underscores, not starting with a digit), so %s not read: %s.",
                  display, n_skipped == 1 ? "a column" : (std::to_string(n_skipped) + " columns").c_str(),
                  n_skipped == 1 ? "has" : "have", n_skipped == 1 ? "it is" : "they are", skipped.c_str());
    }
    ds->rows_at = sc.i;
    ds->rows_line = sc.line;
    CsvScanner rest = sc;
    while (rest.skip_empty_line(nfields)) {
    }
    ds->no_rows = rest.i >= rest.n;
    return 0;
}

namespace {

// A row of nfields fields takes at least nfields bytes (its commas and its line end), and
// every row ends a line: the smaller bound sizes the kept numeric columns once. The text is
// counted a step at a time and given back behind the count. False when the file shrank
// under it.
bool reserve_numeric_columns(HostDataSet *ds, const CsvScanner &sc, size_t step, const std::vector<char> &keep,
                             bool again) {
    HdFileText &text = ds->text;
    const size_t rest = sc.n - sc.i;
    size_t lines = 1;
    for (size_t at = sc.i; at < sc.n;) {
        const size_t end = std::min(sc.n, at + step);
        lines += static_cast<size_t>(std::count(sc.s + at, sc.s + end, '\n'));
        at = end;
        text.release_before(at);
    }
    text.released = 0;
    if (text.shrunk()) return false;
    const size_t bound = again ? static_cast<size_t>(ds->nrows) : std::min(lines, rest / ds->field_cols.size() + 1);
    for (size_t c = 0; c < ds->cols.size(); c++)
        if (keep[c] && ds->cols[c]->desc.type == kVarNumeric) ds->cols[c]->num.reserve(bound);
    return true;
}

// The rows in two walks without an index of their fields: the first checks the quoting and
// the field counts and stores every number of the columns that stay numeric; the second,
// only when some column is character, copies those columns' values. Memory beyond the
// values is the pages of the text being walked.
//
// `again` false: the first read, which types every column and keeps the values of every
// column not dropped. `again` true: the dropped columns' values from the same text, whose
// rows, types and widths must be those of the first read (the file may have been written in
// place since); the other columns are only split.
// One cell of the first walk into its column's scan: its width, and whether the column is
// still numeric (its value kept where it is). False where a read again finds text in a
// column the first read found numeric: the file changed.
bool scan_cell(HostDataSet *ds, ColumnScan &cs, size_t c, const char *s, const FieldSpan &f, int64_t rec_line,
               bool again, bool kept) {
    CellText t = cell_text(s, f);
    size_t shown = f.escaped ? unescaped_length(t.p, t.len) : t.len;
    if (!t.missing) {
        cs.bytes += shown;
        if (shown > cs.maxlen) cs.maxlen = shown;
    } else {
        cs.missing++;
    }
    // After the first word a column is character; its later cells are only looked at
    // until one number shows that the word stands among numbers.
    if (!cs.numeric && (again || cs.numbers_seen)) return true;
    double v = hd_missing();
    bool number = false;
    // A bare NA or NaN is missing among numbers, but a word in a column that holds other
    // words. Quoted, it is always the text.
    const bool na = !f.quoted && missing_word(t.p, t.len);
    if (!t.missing && !na && !f.escaped) {
        // A quoted number keeps its leading blanks, which the number reader drops.
        const char *p = f.quoted ? s + f.off : t.p;
        size_t len = f.quoted ? static_cast<size_t>(t.p + t.len - p) : t.len;
        number = hd_parse_number(p, len, &v, !f.quoted);
    }
    if (t.missing || na || number) {
        if (number && !host_bits_missing(std::bit_cast<uint64_t>(v))) {
            cs.numbers_seen = true;
            if (!std::isfinite(v) && cs.numeric && cs.inf_count++ == 0) {
                cs.inf_line = rec_line;
                cs.inf_text = printable(t.p, t.len);
            }
        }
        if (cs.numeric && kept) ds->cols[c]->num.push_back(v);
    } else if (again) {
        return false;
    } else if (cs.numeric) {
        cs.numeric = false;
        cs.bad_line = rec_line;
        cs.bad_text = printable(t.p, t.len);
        HdNumbers().swap(ds->cols[c]->num);
    }
    return true;
}

int read_rows(HostDataSet *ds, bool again) {
    const char *display = ds->display.c_str();
    HdFileText &text = ds->text;
    CsvScanner sc{text.data, text.size, ds->rows_at, ds->rows_line, display, &text};
    const size_t ncols = ds->cols.size();
    const size_t nfields = ds->field_cols.size();   // a record's fields: ncols and the skipped ones
    const std::vector<int> &field_col = ds->field_cols;
    const size_t rows_start = sc.i;
    const int64_t rows_line = sc.line;
    // The walked text is given back every so often.
    constexpr size_t kReleaseStep = size_t(64) << 20;
    size_t release_at = sc.i + kReleaseStep;
    // The columns whose values this read keeps.
    std::vector<char> keep(ncols);
    for (size_t c = 0; c < ncols; c++) keep[c] = ds->cols[c]->dropped == again;

    if (!reserve_numeric_columns(ds, sc, kReleaseStep, keep, again)) return file_changed(ds, again);

    // First walk.
    std::vector<ColumnScan> scan(ncols);
    if (again)
        for (size_t c = 0; c < ncols; c++) scan[c].numeric = ds->cols[c]->desc.type == kVarNumeric;
    NotUtf8 not_utf8;
    int64_t nrows = 0;
    while (sc.i < sc.n) {
        if (sc.i >= release_at) {
            text.release_before(sc.i);
            release_at = sc.i + kReleaseStep;
        }
        if (text.shrunk()) return file_changed(ds, again);
        if (nrows % kInterruptRows == 0 && hd_interrupted()) return read_stopped(ds);
        if (sc.skip_empty_line(nfields)) continue;
        const int64_t rec_line = sc.line;
        size_t count = 0;
        for (bool more = true; more; count++) {
            FieldSpan f;
            if (!sc.field(&f, &more)) return format_error(ds, again);
            if (!again && !utf8_text(sc.s + f.off, f.len) && not_utf8.count++ == 0) {
                not_utf8.line = rec_line;
                not_utf8.field = count;
                not_utf8.text = printable(sc.s + f.off, f.len);
            }
            const int c = count < nfields ? field_col[count] : -1;
            if (c < 0 || (again && !keep[static_cast<size_t>(c)])) continue;
            if (!scan_cell(ds, scan[static_cast<size_t>(c)], static_cast<size_t>(c), sc.s, f, rec_line, again,
                           keep[static_cast<size_t>(c)]))
                return file_changed(ds, again);
        }
        sc.end_record();
        if (count != nfields) {
            if (again || text.shrunk()) return file_changed(ds, again);
            hd_report(kDataSeverityError, kMsgRaggedRow, "Data set %s, line %lld: %zu field%s where the header has %zu.",
                      display, static_cast<long long>(rec_line), count, count == 1 ? "" : "s", nfields);
            return hd_fail(kHdFormat);
        }
        nrows++;
    }
    if (text.shrunk()) return file_changed(ds, again);
    if (again && nrows != ds->nrows) return file_changed(ds, again);
    ds->nrows = nrows;

    // Second walk: the character columns' values, blank-padded to the longest. A dropped
    // column learns its width here too, so that its descriptor is whole before its values.
    bool any_character = false;
    for (size_t c = 0; c < ncols; c++) {
        HdColumn *col = ds->cols[c].get();
        if (scan[c].numeric || (again && !keep[c])) continue;
        if (again) {
            if (scan[c].maxlen > static_cast<size_t>(col->desc.length)) return file_changed(ds, again);
        } else {
            if (scan[c].maxlen > static_cast<size_t>(kVarMaxLength)) {
                hd_report(kDataSeverityError, kMsgOpenFailed, "Data set %s: a value of variable %s is longer than "
                          "%d bytes.", display, col->name.c_str(), static_cast<int>(kVarMaxLength));
                return hd_fail(kHdFormat);
            }
            col->desc.type = kVarCharacter;
            col->desc.length = static_cast<int32_t>(scan[c].maxlen ? scan[c].maxlen : 1);
        }
        if (!keep[c]) continue;
        any_character = true;
        col->packed = hd_chr_packs(static_cast<uint64_t>(nrows), static_cast<uint64_t>(col->desc.length), scan[c].bytes);
        if (col->packed) {
            col->chr.reserve(static_cast<size_t>(scan[c].bytes));
            col->chr_end.reserve(static_cast<size_t>(nrows));
        } else {
            col->chr.assign(static_cast<size_t>(nrows) * static_cast<size_t>(col->desc.length), ' ');
        }
    }
    if (any_character) {
        sc.i = rows_start;
        sc.line = rows_line;
        text.released = 0;   // the pages dropped so far are read again
        release_at = sc.i + kReleaseStep;
        for (int64_t r = 0; sc.i < sc.n;) {
            if (sc.i >= release_at) {
                text.release_before(sc.i);
                release_at = sc.i + kReleaseStep;
            }
            if (sc.skip_empty_line(nfields)) continue;
            size_t field = 0;
            for (bool more = true; more; field++) {
                FieldSpan f;
                sc.field(&f, &more);   // the first walk found no fault
                // unless the file was cut since: the spans are then no longer the first walk's
                if (text.shrunk()) return file_changed(ds, again);
                const int c = field_col[field];
                if (c < 0) continue;
                HdColumn *col = ds->cols[static_cast<size_t>(c)].get();
                if (col->desc.type != kVarCharacter || !keep[static_cast<size_t>(c)]) continue;
                CellText t = cell_text(sc.s, f);
                if (t.missing) t.len = 0;
                // A packed column is filled to its reserved size, a padded one in place.
                const size_t at = col->packed ? col->chr.size() : static_cast<size_t>(r) * static_cast<size_t>(col->desc.length);
                if (col->packed) col->chr.resize(at + (f.escaped ? unescaped_length(t.p, t.len) : t.len));
                char *dst = col->chr.data() + at;
                if (!f.escaped) {
                    std::memcpy(dst, t.p, t.len);
                } else {
                    for (size_t k = 0; k < t.len; k++) {
                        *dst++ = t.p[k];
                        if (t.p[k] == '"') k++;
                    }
                }
                if (col->packed) col->chr_end.push_back(col->chr.size());
            }
            sc.end_record();
            r++;
            if (r % kInterruptRows == 0 && hd_interrupted()) return read_stopped(ds);
        }
        if (text.shrunk()) return file_changed(ds, again);
    }
    if (again) {
        for (auto &col : ds->cols) col->dropped = false;
        ds->has_dropped = false;
    }
    hd_check_columns(ds);
    if (again) return 0;

    // The file is not the UTF-8 text data sets are (a file saved in Latin-1): its values are
    // read and written as they are, and the log shows the bytes that start no character
    // escaped.
    if (not_utf8.count) {
        const int c = not_utf8.field < nfields ? field_col[not_utf8.field] : -1;
        const std::string of = c >= 0 ? " of variable " + ds->cols[static_cast<size_t>(c)]->name : "";
        hd_report(kDataSeverityNote, kMsgNotUtf8,
                  "Data set %s, line %lld, column %zu: the value \"%s\"%s is not UTF-8 text (%lld such field%s in the "
                  "data set). Data sets are read as UTF-8: their values are used and written as they are%s.",
                  display, static_cast<long long>(not_utf8.line), not_utf8.field + 1, not_utf8.text.c_str(),
                  of.c_str(), static_cast<long long>(not_utf8.count), not_utf8.count == 1 ? "" : "s",
                  host_log_is_utf8() ? ", and the log shows each byte that starts no UTF-8 character as \\xHH" : "");
    }
    // Values that are read but can hardly be what the file meant: a word among the numbers
    // of a column (a typing error turns the whole variable into text), and numbers beyond
    // the range of a double.
    for (size_t field = 0; field < nfields; field++) {
        if (field_col[field] < 0) continue;
        const size_t c = static_cast<size_t>(field_col[field]);
        const ColumnScan &cs = scan[c];
        const char *name = ds->cols[c]->name.c_str();
        // A number written with a decimal comma ("50,8", as some locales write them) makes its
        // column text even where no other cell is a number: the error that follows, where the
        // program computes with it, would not say why.
        if (!cs.numeric && decimal_comma(cs.bad_text))
            hd_report(kDataSeverityNote, kMsgNotANumber,
                      "Data set %s, line %lld, column %zu: the value \"%s\" of variable %s is not a number (a "
                      "number's decimal separator is a point, not a comma), so %s is a character variable.",
                      display, static_cast<long long>(cs.bad_line), field + 1, cs.bad_text.c_str(), name, name);
        else if (!cs.numeric && cs.numbers_seen)
            hd_report(kDataSeverityNote, kMsgNotANumber,
                      "Data set %s, line %lld, column %zu: the value \"%s\" of variable %s is not a number, so %s "
                      "is a character variable.", display, static_cast<long long>(cs.bad_line), field + 1,
                      cs.bad_text.c_str(), name, name);
        // A missing text is blank, which a comparison with a level takes as unequal: without a
        // word, such rows would join the level that has no indicator.
        if (!cs.numeric && cs.missing && !ds->cols[c]->dropped)
            hd_report(kDataSeverityNote, kMsgMissingText,
                      "Data set %s: the character variable %s has %lld missing value%s (empty, . or NA). A missing "
                      "text is blank: a comparison of %s with any level is false there, so an observation with a "
                      "missing %s is in no level's indicator unless the statements leave it out.",
                      display, name, static_cast<long long>(cs.missing), cs.missing == 1 ? "" : "s", name, name);
        if (cs.numeric && cs.inf_count)
            hd_report(kDataSeverityWarning, kMsgNotFinite,
                      "Data set %s, line %lld, column %zu: the value \"%s\" of variable %s is not a finite number "
                      "(%lld such value%s in the variable); the observations that use it cannot be fitted.",
                      display, static_cast<long long>(cs.inf_line), field + 1, cs.inf_text.c_str(), name,
                      static_cast<long long>(cs.inf_count), cs.inf_count == 1 ? "" : "s");
    }
    return 0;
}

}  // namespace

int hd_csv_rows(HostDataSet *ds) {
    int st = read_rows(ds, false);
    ds->has_dropped = false;
    if (st == 0)
        for (const auto &col : ds->cols) ds->has_dropped = ds->has_dropped || col->dropped;
    return st;
}

int hd_csv_reread(HostDataSet *ds) {
    HdFileText &text = ds->text;
    struct stat st;
    if (text.fd < 0 || ::fstat(text.fd, &st) != 0 || static_cast<int64_t>(st.st_size) != text.file_size ||
        static_cast<int64_t>(st.st_mtim.tv_sec) != text.mtime_sec ||
        static_cast<int64_t>(st.st_mtim.tv_nsec) != text.mtime_nsec) {
        return file_changed(ds, true);
    }
    if (!text.map_file(text.fd, static_cast<size_t>(st.st_size))) {
        hd_report(kDataSeverityError, kMsgOpenFailed, "Data set %s cannot be read again: file \"%s\": %s.",
                  ds->display.c_str(), ds->path.c_str(), std::strerror(errno));
        return hd_fail(kHdIo);
    }
    int status = read_rows(ds, true);
    text.close();
    return status;
}

namespace {

bool needs_quotes(const char *p, size_t n) {
    // Unquoted, these would read back as missing values.
    if (n == 1 && p[0] == '.') return true;
    if (missing_word(p, n)) return true;
    if (n && is_blank(p[0])) return true;
    for (size_t i = 0; i < n; i++)
        if (p[i] == ',' || p[i] == '"' || p[i] == '\n' || p[i] == '\r') return true;
    return false;
}

void put_text(std::string &out, const char *p, size_t n) {
    if (!needs_quotes(p, n)) {
        out.append(p, n);
        return;
    }
    out.push_back('"');
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '"') out.push_back('"');
        out.push_back(p[i]);
    }
    out.push_back('"');
}

}  // namespace

void hd_csv_put_number(std::string &out, double v) {
    // The ordinary missing value is an empty field, which R's read.csv reads as NA in a
    // numeric column as this reader does; a "." would make the column text there.
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    if (bits == kMissingBits || (v != v && !host_bits_missing(bits))) return;
    char num[40];
    out.append(num, hd_format_number(v, num));
}

void hd_csv_put_text(std::string &out, const char *p, size_t w) {
    while (w && p[w - 1] == ' ') w--;
    put_text(out, p, w);
}

namespace {

// The temporary file being written, for a second signal that ends the run at once: the
// handler removes it (unlink is safe there). g_stop: the signal that stops the writing.
// g_pass: a step's end is writing its outputs one after the other (a signal between two of
// them stops the rest as one during a file does).
char g_temporary[4096];
std::atomic<int> g_writing{0}, g_stop{0}, g_pass{0};

// Why the file at `path` cannot be written (null when it can), and the file written: the path,
// or the file a symbolic link there names, after the same checks. *folder names the folder of
// a link that is not followed (kLinkRefused).
constexpr char kLinkRefused[] = "a symbolic link that another user owns";
const char *refusal(const std::string &path, std::string *target, std::string *folder = nullptr) {
    *target = path;
    std::string dir;
    if (hd_link_refused(path, &dir)) {
        if (folder) *folder = dir;
        return kLinkRefused;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return nullptr;   // a new file
    if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode) ? nullptr : kind_of(st.st_mode);
    // A symbolic link: the file it names is written and the link stays.
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real) return errno == ELOOP ? "a loop of symbolic links" : "a symbolic link to a file that does not exist";
    *target = real;
    std::free(real);
    if (::stat(target->c_str(), &st) != 0) return "a symbolic link that cannot be followed";
    return S_ISREG(st.st_mode) ? nullptr : kind_of(st.st_mode);
}

}  // namespace

int hd_output_target(const HostDataSet *ds, std::string *target) {
    std::string folder;
    const char *why = refusal(ds->path, target, &folder);
    if (!why) return 0;
    if (why == kLinkRefused) {
        hd_report(kDataSeverityError, kMsgWriteFailed,
                  "Data set %s cannot be written to \"%s\": on the way to its file is %s in \"%s\", a folder "
                  "every user may write, and such a link is not followed; nothing is written.",
                  ds->display.c_str(), ds->path.c_str(), why, folder.c_str());
        return hd_fail(kHdIo);
    }
    hd_report(kDataSeverityError, kMsgWriteFailed,
              "Data set %s cannot be written to \"%s\": it is %s, not a regular file; it is left as it is.",
              ds->display.c_str(), ds->path.c_str(), why);
    return hd_fail(kHdIo);
}

int hd_output_folder(const HostDataSet *ds, const std::string &target) {
    // The file is written beside its name and renamed over it: its folder must take files.
    std::string folder = std::filesystem::path(target).parent_path().string();
    if (folder.empty()) folder = ".";
    struct stat st;
    std::string why;
    if (::stat(folder.c_str(), &st) != 0)
        why = errno == ENOENT ? "does not exist" : std::string("cannot be reached: ") + std::strerror(errno);
    else if (!S_ISDIR(st.st_mode))
        why = "is not a folder";
    else if (::access(folder.c_str(), W_OK | X_OK) != 0)
        why = std::string("does not take files: ") + std::strerror(errno);
    // A name longer than the folder takes, or a path longer than the system takes, would fail
    // only when the file is written, after the fit whose results it holds.
    if (why.empty()) {
        const size_t name = std::filesystem::path(target).filename().string().size();
        long most = ::pathconf(folder.c_str(), _PC_NAME_MAX);
        if (most <= 0) most = NAME_MAX;
        if (name > static_cast<size_t>(most))
            why = "takes names of at most " + std::to_string(most) + " bytes, and the file's has " + std::to_string(name);
    }
    if (why.empty() && target.size() >= PATH_MAX) {
        hd_report(kDataSeverityError, kMsgWriteFailed,
                  "Data set %s cannot be written to \"%s\": its path has %zu bytes, and the system takes at most %d.",
                  ds->display.c_str(), ds->path.c_str(), target.size(), PATH_MAX - 1);
        return hd_fail(kHdIo);
    }
    // A folder whose permissions say it takes files may still refuse one (a read-only mount, a
    // system folder such as /proc): a temporary of the kind the writer makes there says so.
    if (why.empty()) {
        std::string trial;
        const int fd = hd_create_private(hd_temporary_stem(target), "", 0600, &trial);
        if (fd < 0) {
            why = std::string("does not take files: ") + std::strerror(errno);
        } else {
            ::close(fd);
            ::unlink(trial.c_str());
        }
    }
    if (why.empty()) return 0;
    hd_report(kDataSeverityError, kMsgWriteFailed, "Data set %s cannot be written to \"%s\": its folder \"%s\" %s.",
              ds->display.c_str(), ds->path.c_str(), folder.c_str(), why.c_str());
    return hd_fail(kHdIo);
}

namespace {

// The temporaries of outputs whose rows are appended while the step runs, for a signal that
// ends the run at once: a slot is 1 while its path names a temporary that exists (2 while
// it is being filled in), so that the handler can remove them without a lock.
constexpr int kStreamSlots = 16;
char g_stream_temporary[kStreamSlots][4096];
std::atomic<int> g_stream_slot[kStreamSlots];

int claim_stream_slot(const std::string &tmp) {
    if (tmp.size() >= sizeof g_stream_temporary[0]) return -1;
    for (int i = 0; i < kStreamSlots; i++) {
        int free_slot = 0;
        if (!g_stream_slot[i].compare_exchange_strong(free_slot, 2)) continue;
        std::memcpy(g_stream_temporary[i], tmp.c_str(), tmp.size() + 1);
        g_stream_slot[i].store(1);
        return i;
    }
    return -1;
}

}  // namespace

void HdRowStream::drain(bool force) {
    if (!file || err) {
        buf.clear();
        return;
    }
    if (!force && buf.size() < (1u << 20)) return;
    if (!buf.empty() && std::fwrite(buf.data(), 1, buf.size(), file) != buf.size()) err = errno ? errno : EIO;
    buf.clear();
}

void HdRowStream::abandon() {
    if (file) std::fclose(file);
    file = nullptr;
    if (!tmp.empty()) ::unlink(tmp.c_str());
    tmp.clear();
    if (slot >= 0) g_stream_slot[slot].store(0);
    slot = -1;
    std::string().swap(buf);
}

void hd_csv_stream_open(HostDataSet *ds) {
    HdRowStream &s = ds->stream;
    std::string target;
    if (s.file || ds->committed || ds->nrows || refusal(ds->path, &target)) return;
    // A row is printed from the bindings in their order: they must be the columns, in order.
    const auto &binds = ds->out.binds;
    if (binds.size() != ds->cols.size()) return;
    for (size_t i = 0; i < binds.size(); i++)
        if (binds[i].col != static_cast<int>(i)) return;
    hd_remove_stale_temporaries(target);
    std::string tmp;
    std::FILE *f = hd_open_temporary(target, &tmp);
    if (!f) return;
    const int slot = claim_stream_slot(tmp);
    if (slot < 0) {
        std::fclose(f);
        ::unlink(tmp.c_str());
        return;
    }
    s.file = f;
    s.tmp = std::move(tmp);
    s.slot = slot;
    s.err = 0;
    ds->rows_not_held = true;
    for (size_t c = 0; c < ds->cols.size(); c++) {
        if (c) s.buf.push_back(',');
        s.buf += ds->cols[c]->name;
    }
    s.buf.push_back('\n');
}

int host_data_stop_writes(int sig) {
    if (g_writing.load() || g_pass.load()) {
        int none = 0;
        if (g_stop.compare_exchange_strong(none, sig)) return 1;
        // A second signal: the run ends at once, without the temporary.
        if (g_temporary[0]) ::unlink(g_temporary);
    }
    for (int i = 0; i < kStreamSlots; i++)
        if (g_stream_slot[i].load() == 1) ::unlink(g_stream_temporary[i]);
    return 0;
}

int host_data_write_stop_signal(void) { return g_stop.load(); }

void hd_write_stop_reset() { g_stop.store(0); }

void hd_output_pass(bool on) { g_pass.store(on ? 1 : 0); }

int hd_csv_commit(HostDataSet *ds) {
    if (ds->committed) return 0;
    hd_check_columns(ds);
    HdRowStream &s = ds->stream;
    std::string target;
    if (hd_output_target(ds, &target) != 0) {
        s.abandon();
        ds->discarded = true;
        return hd_fail(kHdIo);
    }
    if (int sig = g_stop.load()) {
        s.abandon();
        if (ds->user_named)
            hd_report(kDataSeverityError, kMsgWriteFailed,
                      "Data set %s was not written: %s stopped the writing of the step's output data sets; \"%s\" "
                      "is left as it was.", ds->display.c_str(), host_signal_name(sig), ds->path.c_str());
        ds->discarded = true;
        return hd_fail(kHdIo);
    }
    // A step a signal stopped may have cut the pass that fills a data set, or not come to it:
    // what it holds is not this run's result. Rows appended as they were made (a chain of
    // samples) are each whole, and are kept.
    if (int sig = hd_interrupted(); sig && !ds->append_rows) {
        char why[96];
        std::snprintf(why, sizeof why, "because the run was interrupted by %s", host_signal_name(sig));
        hd_report_not_written(ds, why);
        return hd_fail(kHdIo);
    }
    // Rows appended while the step ran are in their temporary already, but for the last chunk.
    const bool streamed = s.file != nullptr;
    std::string tmp;
    std::FILE *f;
    if (streamed) {
        tmp = s.tmp;
        f = s.file;
    } else {
        hd_remove_stale_temporaries(target);
        f = hd_open_temporary(target, &tmp);
    }
    const int open_errno = errno;
    if (tmp.size() < sizeof g_temporary) std::memcpy(g_temporary, tmp.c_str(), tmp.size() + 1);
    g_writing.store(1);
    // Until the log has said what became of this one, a signal stops the writing of the
    // rest instead of ending the run at once (whose word could not tell this one's fate).
    struct WritingEnds {
        ~WritingEnds() { g_writing.store(0); }
    } writing_ends;
    s.file = nullptr;
    int err = s.err, stopped = 0;
    if (!f) {
        err = open_errno ? open_errno : EIO;
    } else {
        std::string out;
        if (streamed) {
            out.swap(s.buf);
        } else {
            out.reserve(1 << 20);
            for (size_t c = 0; c < ds->cols.size(); c++) {
                if (c) out.push_back(',');
                out += ds->cols[c]->name;
            }
            out.push_back('\n');
            for (int64_t r = 0; r < ds->nrows; r++) {
                for (size_t c = 0; c < ds->cols.size(); c++) {
                    const HdColumn *col = ds->cols[c].get();
                    if (c) out.push_back(',');
                    if (col->desc.type == kVarNumeric) {
                        hd_csv_put_number(out, col->num[static_cast<size_t>(r)]);
                    } else {
                        size_t len = 0;
                        const char *v = hd_chr_value(col, r, &len);
                        hd_csv_put_text(out, v, len);
                    }
                }
                out.push_back('\n');
                if (out.size() >= (1u << 20)) {
                    if (std::fwrite(out.data(), 1, out.size(), f) != out.size()) err = errno ? errno : EIO;
                    out.clear();
                    if ((stopped = g_stop.load()) != 0) break;
                }
            }
        }
        if (!err && !stopped && !out.empty() && std::fwrite(out.data(), 1, out.size(), f) != out.size())
            err = errno ? errno : EIO;
        if (const int closed = hd_close_durably(f); closed && !err) err = closed;
        if (!err && hd_fault(kFaultCommit)) err = EIO;
        if (!err && !stopped) stopped = g_stop.load();
        if (!err && !stopped) err = hd_rename_durably(tmp, target);
    }
    g_temporary[0] = 0;
    if ((stopped || err) && !tmp.empty()) std::remove(tmp.c_str());
    s.tmp.clear();
    s.abandon();
    if (stopped) {
        if (ds->user_named)
            hd_report(kDataSeverityError, kMsgWriteFailed,
                      "Data set %s was not written: %s came while it was written; its temporary file was removed "
                      "and \"%s\" is left as it was.", ds->display.c_str(), host_signal_name(stopped),
                      ds->path.c_str());
        ds->discarded = true;
        return hd_fail(kHdIo);
    }
    if (err) {
        hd_report(kDataSeverityError, kMsgWriteFailed, "Data set %s cannot be written to \"%s\": %s.",
                  ds->display.c_str(), ds->path.c_str(), std::strerror(err));
        ds->discarded = true;
        return hd_fail(kHdIo);
    }
    ds->committed = true;
    hd_note_written(ds);
    return 0;
}
