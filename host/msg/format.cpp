// The host's own formatter. It walks only the caller's format; argument texts are
// copied as data, and numeric conversions go to the C library with a format built
// here from checked pieces, never with a text that came from outside.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"

namespace {

// Expands printf-style formats in 16-bit units, so that byte and wide formats share one loop.
// hm_vformat widens a byte format, hm_vformat16 walks it directive by directive and builds a piece
// for each argument, and hm_narrow turns the result back into bytes. Strings are copied here one
// character at a time, while numbers and pointers go through snprintf. Nothing is kept between
// calls, but the arguments must match the format in order and type, since no step can check them.
template <typename C>
void append_narrow(std::u16string &out, const C *s, long limit) {
    if (!s) {
        out += u"(null)";
        return;
    }
    // An argument is data: a line end or an escape in it (a name the user wrote) is shown
    // escaped, so that it cannot end the message's line and start one of its own.
    for (long i = 0; (limit < 0 || i < limit) && s[i]; i++) {
        // Going through the unsigned type keeps a byte such as 0xE9 at 0x00E9; a signed char would
        // extend to 0xFFE9, which hm_narrow turns into '?'.
        const auto c = static_cast<std::make_unsigned_t<C>>(s[i]);
        if (!host_is_line_control(c)) {
            out += static_cast<char16_t>(c);
            continue;
        }
        char esc[5];
        const int k = host_control_escape(c, esc);
        for (int j = 0; j < k; j++) out += static_cast<char16_t>(esc[j]);
    }
}

// Only lengthens: a piece already at or over the width is left whole, never cut.
void pad_to(std::u16string &piece, long width, bool left, char16_t fill = u' ') {
    if (width <= 0 || static_cast<long>(piece.size()) >= width) return;
    std::u16string pad(static_cast<size_t>(width) - piece.size(), fill);
    piece = left ? piece + pad : pad + piece;
}

}  // namespace

std::u16string hm_widen(const char *s, size_t n) {
    std::u16string out;
    out.reserve(n);
    for (size_t i = 0; i < n; i++) out += static_cast<char16_t>(static_cast<unsigned char>(s[i]));
    return out;
}

std::string hm_narrow(const std::u16string &s) {
    std::string out;
    out.reserve(s.size());
    // One byte comes out per 16-bit unit, so a surrogate pair becomes two question marks.
    for (char16_t c : s) out += static_cast<char>(c < 256 ? c : '?');
    return out;
}

std::u16string hm_vformat16(const char16_t *fmt, size_t n, va_list ap_in, bool wide_format) {
    std::u16string out;
    va_list ap;
    // Arguments are read from a copy, which leaves the caller's list at its own position.
    va_copy(ap, ap_in);
    size_t i = 0;
    while (i < n) {
        char16_t c = fmt[i];
        // A percent sign that ends the format is plain text.
        if (c != u'%' || i + 1 >= n) {
            out += c;
            i++;
            continue;
        }
        size_t start = i++;
        // Severity markers pass through for the log.
        if (i + 1 < n && fmt[i] >= u'1' && fmt[i] <= u'3' && fmt[i + 1] == u'z') {
            // This is tested before the width, because "%1z" would otherwise parse as width 1 with
            // the length modifier z.
            out.append(fmt + start, 3);
            i += 2;
            continue;
        }
        std::string flags;
        while (i < n && fmt[i] != 0 && fmt[i] < 128 && std::strchr("-+ 0#", static_cast<char>(fmt[i]))) flags += static_cast<char>(fmt[i++]);
        long width = -1, prec = -1;
        bool left = flags.find('-') != std::string::npos;
        if (i < n && fmt[i] == u'*') {
            width = va_arg(ap, int);
            // As in printf, a negative '*' width means left alignment: -8 gives a field of 8 with
            // the text at the left.
            if (width < 0) {
                left = true;
                width = -width;
                flags += '-';
            }
            i++;
        } else {
            while (i < n && fmt[i] >= u'0' && fmt[i] <= u'9') width = (width < 0 ? 0 : width * 10) + (fmt[i++] - u'0');
        }
        if (i < n && fmt[i] == u'.') {
            i++;
            prec = 0;
            if (i < n && fmt[i] == u'*') {
                prec = va_arg(ap, int);
                i++;
            } else {
                while (i < n && fmt[i] >= u'0' && fmt[i] <= u'9') prec = prec * 10 + (fmt[i++] - u'0');
            }
        }
        // The caps bound the padding and the digits written to buf. They hold for strings too:
        // "%.5000s" reads at most 4096 characters of its argument.
        if (width > 4096) width = 4096;
        if (prec > 4096) prec = 4096;
        // Any nonzero count makes an integer argument be read as 64 bits, so l, ll, z and j are
        // all treated alike.
        int longs = 0;
        bool half = false;
        while (i < n && (fmt[i] == u'h' || fmt[i] == u'l' || fmt[i] == u'z' || fmt[i] == u'j' || fmt[i] == u'L')) {
            if (fmt[i] == u'h') half = true;
            else longs = fmt[i] == u'l' ? longs + 1 : 2;
            i++;
        }
        // The format ended inside a directive, so what there is of it is shown as written.
        if (i >= n) {
            out.append(fmt + start, n - start);
            break;
        }
        char16_t conv = fmt[i++];
        std::u16string piece;
        char spec[48];
        char buf[4200];
        switch (conv) {
            case u'%': out += u'%'; continue;
            case u'c': piece += static_cast<char16_t>(static_cast<unsigned char>(va_arg(ap, int))); break;
            case u's':
            case u'S': {
                // In a wide format %s takes 16-bit text and %hs takes bytes; in a byte format %s
                // takes bytes, and %S or %ls takes 16-bit text. The precision counts characters of
                // the argument, before any escaping makes them longer.
                bool wide_arg = wide_format ? !half : (conv == u'S' || longs > 0);
                if (wide_arg) append_narrow(piece, va_arg(ap, const char16_t *), prec);
                else append_narrow(piece, va_arg(ap, const char *), prec);
                // Names in fixed fields (techniques, criteria) are padded with blanks that
                // must not show inside a sentence: '#' measures the text without them.
                if (flags.find('#') != std::string::npos)
                    while (!piece.empty() && piece.back() == u' ') piece.pop_back();
                break;
            }
            case u'd': case u'i': case u'u': case u'x': case u'X': case u'o':
            case u'f': case u'F': case u'e': case u'E': case u'g': case u'G': {
                bool is_float = std::strchr("fFeEgG", static_cast<char>(conv)) != nullptr;
                bool is_signed = conv == u'd' || conv == u'i';
                char cv = static_cast<char>(conv == u'i' ? 'd' : conv);
                // Width and precision are passed as '*' arguments, and integers are printed as
                // long long. "%05d" becomes "%0*.*lld" with width 5 and precision -1, so 42 prints
                // as 00042.
                std::snprintf(spec, sizeof spec, "%%%s*.*%s%c", flags.c_str(), is_float ? "" : "ll", cv);
                int w = width < 0 ? 0 : static_cast<int>(width);
                int p = static_cast<int>(prec);   // a negative precision is taken as none
                if (is_float) {
                    std::snprintf(buf, sizeof buf, spec, w, p, va_arg(ap, double));
                } else {
                    long long v;
                    if (is_signed) v = longs ? va_arg(ap, long long) : va_arg(ap, int);
                    else v = static_cast<long long>(longs ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned));
                    // Cuts the value to 16 bits, so 70000 under %hd shows as 4464.
                    if (half && is_signed) v = static_cast<short>(v);
                    std::snprintf(buf, sizeof buf, spec, w, p, v);
                }
                piece = hm_widen(buf, std::strlen(buf));
                break;
            }
            case u'p':
                std::snprintf(buf, sizeof buf, "%p", va_arg(ap, void *));
                piece = hm_widen(buf, std::strlen(buf));
                break;
            default:   // not a directive: keep the text as written
                // The conversion itself takes no argument, but a '*' before it has already
                // consumed one.
                out.append(fmt + start, i - start);
                continue;
        }
        // Numbers already have their width from snprintf, so this pads characters, strings and
        // pointers.
        pad_to(piece, width, left);
        out += piece;
    }
    va_end(ap);
    return out;
}

std::string hm_vformat(const char *fmt, va_list ap) {
    // A null format gives an empty string, and no argument is read.
    if (!fmt) return std::string();
    std::u16string f = hm_widen(fmt, std::strlen(fmt));
    return hm_narrow(hm_vformat16(f.data(), f.size(), ap, false));
}

std::string hm_format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = hm_vformat(fmt, ap);
    va_end(ap);
    return s;
}
