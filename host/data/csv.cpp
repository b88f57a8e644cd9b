// CSV text to the column store and back. The reader splits the whole file once
// (RFC 4180 quoting, fields may span lines), checks the header, types each column and
// parses every number exactly once; the writer prints numbers in their shortest
// round-trip form and missing values by name (".", "._", ".A") into a temporary file that
// is renamed over the final name.
#include "host/data/data_internal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

struct Field {
    uint64_t off;
    uint32_t len;
    uint32_t quoted;
};

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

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

int hd_csv_load(HostDataSet *ds) {
    std::FILE *f = std::fopen(ds->path.c_str(), "rb");
    if (!f) {
        hd_report(kDataSeverityError, kMsgOpenFailed, "Data set %s cannot be opened: file \"%s\": %s.",
                  ds->display.c_str(), ds->path.c_str(), std::strerror(errno));
        return hd_fail(errno == ENOENT ? kHdNotFound : kHdIo);
    }
    // One read into a buffer of the file's size; a file that grows meanwhile is read on.
    std::string text;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long size = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        if (size > 0) {
            text.resize(static_cast<size_t>(size));
            text.resize(std::fread(text.data(), 1, text.size(), f));
        }
    }
    char chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) {
        hd_report(kDataSeverityError, kMsgOpenFailed, "Data set %s cannot be read: file \"%s\".", ds->display.c_str(),
                  ds->path.c_str());
        return hd_fail(kHdIo);
    }
    return hd_csv_parse(ds->display.c_str(), text, ds);
}

// Splits text into fields; quoted fields are unescaped in place. Each record's field
// count is checked against the header's as it ends.
int hd_csv_parse(const char *display, std::string &text, HostDataSet *ds) {
    char *s = text.data();
    const size_t n = text.size();
    size_t i = 0;
    if (n >= 3 && std::memcmp(s, "\xEF\xBB\xBF", 3) == 0) i = 3;

    std::vector<Field> fields;
    size_t ncols = 0;
    bool reserved = false;
    int64_t line = 1;
    int64_t nrows = 0;

    while (i < n) {
        const int64_t rec_line = line;
        size_t rec_first = fields.size();
        // A wholly empty line is skipped when it cannot be a lone missing value.
        if ((s[i] == '\n' || s[i] == '\r') && (ncols != 1)) {
            if (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') i++;
            i++;
            line++;
            continue;
        }
        for (;;) {
            Field fd{i, 0, 0};
            if (i < n && s[i] == '"') {
                const int64_t quote_line = line;
                size_t w = i;   // unescaped text is written over the field from its start
                fd.off = w;
                fd.quoted = 1;
                i++;
                for (;;) {
                    if (i >= n) {
                        hd_report(kDataSeverityError, kMsgBadQuote,
                                  "Data set %s: the quoted field that starts on line %lld is not closed.",
                                  display, static_cast<long long>(quote_line));
                        return hd_fail(kHdFormat);
                    }
                    char c = s[i];
                    if (c == '"') {
                        if (i + 1 < n && s[i + 1] == '"') {
                            s[w++] = '"';
                            i += 2;
                            continue;
                        }
                        i++;
                        break;
                    }
                    if (c == '\n') line++;
                    s[w++] = c;
                    i++;
                }
                fd.len = static_cast<uint32_t>(w - fd.off);
                while (i < n && is_blank(s[i])) i++;
                if (i < n && s[i] != ',' && s[i] != '\n' && s[i] != '\r') {
                    hd_report(kDataSeverityError, kMsgBadQuote,
                              "Data set %s, line %lld: unexpected text after the closing quote of "
                              "field %zu.", display, static_cast<long long>(line),
                              fields.size() - rec_first + 1);
                    return hd_fail(kHdFormat);
                }
            } else {
                size_t st = i;
                while (i < n && s[i] != ',' && s[i] != '\n' && s[i] != '\r') i++;
                fd.len = static_cast<uint32_t>(i - st);
            }
            fields.push_back(fd);
            if (i < n && s[i] == ',') {
                i++;
                continue;
            }
            break;
        }
        if (i < n && s[i] == '\r') i++;
        if (i < n && s[i] == '\n') i++;
        line++;
        size_t count = fields.size() - rec_first;
        if (ncols == 0) {
            ncols = count;
        } else {
            if (!reserved) {
                // Growing the field index by doubling would copy it several times over.
                size_t lines = static_cast<size_t>(std::count(s + i, s + n, '\n')) + 2;
                fields.reserve(fields.size() + lines * ncols);
                reserved = true;
            }
            if (count != ncols) {
                hd_report(kDataSeverityError, kMsgRaggedRow,
                          "Data set %s, line %lld: %zu fields where the header has %zu.", display,
                          static_cast<long long>(rec_line), count, ncols);
                return hd_fail(kHdFormat);
            }
            nrows++;
        }
    }
    if (ncols == 0) {
        hd_report(kDataSeverityError, kMsgNoHeader, "Data set %s has no header line naming its variables.", display);
        return hd_fail(kHdFormat);
    }

    // Header: names are checked before any value is looked at.
    ds->cols.clear();
    for (size_t c = 0; c < ncols; c++) {
        const Field &h = fields[c];
        const char *p = s + h.off;
        size_t len = h.len;
        while (len && is_blank(*p)) p++, len--;
        while (len && is_blank(p[len - 1])) len--;
        if (len == 0) {
            hd_report(kDataSeverityError, kMsgBadName, "Data set %s: column %zu of the header line has no name.",
                      display, c + 1);
            return hd_fail(kHdFormat);
        }
        if (!hd_valid_name(p, len, 32)) {
            hd_report(kDataSeverityError, kMsgBadName,
                      "Data set %s: \"%.*s\" in column %zu of the header line is not a valid variable "
                      "name (1 to 32 letters, digits or underscores, not starting with a digit).",
                      display, static_cast<int>(len > 64 ? 64 : len), p, c + 1);
            return hd_fail(kHdFormat);
        }
        int prev = hd_find_column(ds, p, len);
        if (prev >= 0) {
            hd_report(kDataSeverityError, kMsgDuplicateName,
                      "Data set %s: variable name \"%.*s\" appears in columns %d and %zu of the header line.",
                      display, static_cast<int>(len), p, prev + 1, c + 1);
            return hd_fail(kHdFormat);
        }
        hd_add_column(ds, p, len, kVarNumeric, 8, nullptr, 0);
    }

    // Values: a column is numeric while every non-missing field parses as a number.
    const Field *rows = fields.data() + ncols;
    ds->nrows = nrows;
    for (size_t c = 0; c < ncols; c++) {
        HdColumn *col = ds->cols[c].get();
        col->num.resize(static_cast<size_t>(nrows));
        bool numeric = true;
        size_t maxlen = 0;
        for (int64_t r = 0; r < nrows; r++) {
            const Field &f = rows[static_cast<size_t>(r) * ncols + c];
            const char *p = s + f.off;
            size_t len = f.len;
            double v;
            if (!f.quoted) {
                while (len && is_blank(*p)) p++, len--;
                while (len && is_blank(p[len - 1])) len--;
            }
            if (len == 0 || (!f.quoted && len == 1 && *p == '.')) {
                v = hd_missing();
            } else if (numeric && hd_parse_number(p, len, &v, !f.quoted)) {
            } else {
                numeric = false;
            }
            if (numeric) col->num[static_cast<size_t>(r)] = v;
            while (len && is_blank(p[len - 1])) len--;
            if (len > maxlen) maxlen = len;
        }
        if (numeric) continue;
        // Character: every value blank-padded to the longest; missing values are blank.
        if (maxlen > 32767) {
            hd_report(kDataSeverityError, kMsgOpenFailed, "Data set %s: a value of variable %s is longer than "
                      "32767 bytes.", display, col->name.c_str());
            return hd_fail(kHdFormat);
        }
        std::vector<double>().swap(col->num);
        const size_t w = maxlen ? maxlen : 1;
        col->desc.type = kVarCharacter;
        col->desc.length = static_cast<int32_t>(w);
        col->chr.assign(static_cast<size_t>(nrows) * w, ' ');
        for (int64_t r = 0; r < nrows; r++) {
            const Field &f = rows[static_cast<size_t>(r) * ncols + c];
            const char *p = s + f.off;
            size_t len = f.len;
            if (!f.quoted) {
                while (len && is_blank(*p)) p++, len--;
                if (len == 1 && *p == '.') len = 0;
            }
            while (len && is_blank(p[len - 1])) len--;
            std::memcpy(col->chr.data() + static_cast<size_t>(r) * w, p, len);
        }
    }
    hd_check_columns(ds);
    return 0;
}

namespace {

bool needs_quotes(const char *p, size_t n) {
    if (n == 1 && p[0] == '.') return true;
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

int hd_csv_commit(HostDataSet *ds) {
    if (ds->committed) return 0;
    hd_check_columns(ds);
    std::string tmp = ds->path + ".tmp" + std::to_string(static_cast<long>(getpid())) + "-" +
                      std::to_string(reinterpret_cast<uintptr_t>(ds) & 0xffffff);
    std::FILE *f = std::fopen(tmp.c_str(), "wb");
    int err = 0;
    if (!f) {
        err = errno;
    } else {
        std::string out;
        out.reserve(1 << 20);
        for (size_t c = 0; c < ds->cols.size(); c++) {
            if (c) out.push_back(',');
            out += ds->cols[c]->name;
        }
        out.push_back('\n');
        char num[40];
        for (int64_t r = 0; r < ds->nrows; r++) {
            for (size_t c = 0; c < ds->cols.size(); c++) {
                const HdColumn *col = ds->cols[c].get();
                if (c) out.push_back(',');
                if (col->desc.type == kVarNumeric) {
                    out.append(num, hd_format_number(col->num[static_cast<size_t>(r)], num));
                } else {
                    const size_t w = static_cast<size_t>(col->desc.length);
                    const char *p = col->chr.data() + static_cast<size_t>(r) * w;
                    size_t len = w;
                    while (len && p[len - 1] == ' ') len--;
                    put_text(out, p, len);
                }
            }
            out.push_back('\n');
            if (out.size() >= (1u << 20)) {
                if (std::fwrite(out.data(), 1, out.size(), f) != out.size()) err = errno ? errno : EIO;
                out.clear();
            }
        }
        if (!out.empty() && std::fwrite(out.data(), 1, out.size(), f) != out.size())
            err = errno ? errno : EIO;
        if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
        if (!err && hd_fault(kFaultCommit)) err = EIO;
        if (!err && std::rename(tmp.c_str(), ds->path.c_str()) != 0) err = errno;
    }
    if (err) {
        std::remove(tmp.c_str());
        hd_report(kDataSeverityError, kMsgWriteFailed, "Data set %s cannot be written to \"%s\": %s.",
                  ds->display.c_str(), ds->path.c_str(), std::strerror(err));
        ds->discarded = true;
        return hd_fail(kHdIo);
    }
    ds->committed = true;
    return 0;
}
