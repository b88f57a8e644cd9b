// Numbers as the listing shows them: by width and a decimals code (0..32 fixed
// decimals, 99 and 98 best fit, -99 E notation, -k E notation with k decimals).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/core/host_core.h"
#include "host/output/host_output.h"
#include "module/invariant.h"

namespace {

// Pads on the left only. Text already at or over the width comes back uncut, so callers must deal
// with the excess.
std::string right(const std::string &s, int width) {
    if (static_cast<int>(s.size()) >= width) return s;
    return std::string(static_cast<size_t>(width - static_cast<int>(s.size())), ' ') + s;
}

// Drops one decimal at a time until the text fits: 1234.5 at width 8 ends as 1.23E+03. An empty
// result means that even the form without decimals is too wide.
std::string e_form(double v, int width, int decimals) {
    char buf[64];
    for (int d = decimals; d >= 0; d--) {
        std::snprintf(buf, sizeof buf, "%.*E", d, v);
        if (static_cast<int>(std::strlen(buf)) <= width) return buf;
    }
    return std::string();
}

std::string best_fit(double v, int width) {
    char buf[64];
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
        if (static_cast<int>(std::strlen(buf)) <= width) return buf;
    }
    // Here p counts significant digits, not decimals: 3.14159 at width 4 gives 3.142, one
    // character too many, then 3.14.
    for (int p = width < 15 ? width : 15; p >= 1; p--) {
        std::snprintf(buf, sizeof buf, "%.*G", p, v);
        if (static_cast<int>(std::strlen(buf)) <= width) return buf;
    }
    // E notation can still be shorter than %G: at width 5, 0.0001 takes six characters, but 1E-04
    // fits.
    return e_form(v, width, width);
}

}  // namespace

std::string ho_format_number(uint64_t bits, int width, int code) {
    if (width < 1) width = 1;
    if (width > 64) width = 64;
    // Missing values are recognised by their bits, before the NaN test could claim them. One
    // pattern shows as a point, the others as blanks.
    if (host_bits_missing(bits)) return right(bits == kMissingBits ? "." : "", width);
    double v;
    std::memcpy(&v, &bits, 8);
    std::string s;
    if (std::isnan(v)) s = "NaN";
    else if (std::isinf(v)) s = v > 0 ? "Inf" : "-Inf";
    else if (code >= 0 && code <= kFormatMaxDecimals) {
        // Room for the largest double: 309 integer digits, a sign, a point and 32 decimals.
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.*f", code, v);
        s = buf;
        // Too wide for the requested decimals, so precision gives way first: 12345.678 with two
        // decimals at width 6 becomes 12346, padded.
        if (static_cast<int>(s.size()) > width) s = best_fit(v, width);
    } else if (code == kFormatE) {
        s = e_form(v, width, width);
    } else if (code < 0 && code >= -kFormatMaxDecimals) {
        s = e_form(v, width, -code);
    } else {
        s = best_fit(v, width);
    }
    // Stars replace a value that cannot fit, such as -Inf at width 3, because cut text would read
    // as another value.
    if (s.empty() || static_cast<int>(s.size()) > width) s.assign(static_cast<size_t>(width), '*');
    s = right(s, width);
    VT_ASSERT(s.size() == static_cast<size_t>(width));   // exactly width characters
    return s;
}

// Only doubles are held to the width; a long integer or a text cell may exceed it.
std::string ho_format_cell(const HoCell &cell, int width, int code) {
    switch (cell.kind) {
        case kAttrInt: case kAttrInt4: return right(std::to_string(cell.i), width);
        case kAttrDouble: return ho_format_number(cell.bits, width, code);
        default: return cell.text;
    }
}

namespace {

// Returns 1 with the output untouched when there is no room to write. On success exactly n bytes
// are written, with no terminator.
int format_into(NumberFormat *f, const std::string &text) {
    if (!f || !f->out || f->out_width <= 0) return 1;
    int n = f->width < f->out_width ? f->width : f->out_width;
    if (n <= 0) return 1;
    std::string s = text.size() > static_cast<size_t>(n) ? std::string(static_cast<size_t>(n), '*') : right(text, n);
    std::memcpy(f->out, s.data(), static_cast<size_t>(n));
    return 0;
}

int ho_format_number_service(NumberFormat *f) {
    if (!f || !f->value || f->size != 8) return 1;
    uint64_t bits;
    std::memcpy(&bits, f->value, 8);
    return format_into(f, ho_format_number(bits, f->width, f->code));
}

int ho_format_special_service(NumberFormat *f) { return ho_format_number_service(f); }

int ho_format_fixed(double value, int width, int decimals, char *buffer) {
    if (!buffer || width <= 0) return 1;
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    // Clamping keeps the code in the fixed range, so a negative count means no decimals, not E
    // notation.
    std::string s = ho_format_number(bits, width, decimals < 0 ? 0 : decimals > kFormatMaxDecimals ? kFormatMaxDecimals : decimals);
    std::memcpy(buffer, s.data(), static_cast<size_t>(width < static_cast<int>(s.size()) ? width : s.size()));
    return 0;
}

// Decimals that show a magnitude in a field: the integer digits, a sign and a point
// leave the rest for decimals; E notation when the integer digits do not fit.
int ho_pick_decimals(double magnitude, int width) {
    // The negated comparison turns away NaN as well as negative magnitudes.
    if (!(magnitude >= 0) || std::isinf(magnitude)) return kFormatBestFit;
    int digits = magnitude < 1 ? 1 : static_cast<int>(std::floor(std::log10(magnitude))) + 1;
    if (digits > width - 1) return kFormatE;
    // The 2 reserves the sign and the point: 1234.5 at width 10 has four integer digits, leaving
    // four decimals.
    int d = width - digits - 2;
    if (d < 0) d = 0;
    if (d > 10) d = 10;
    return d;
}

}  // namespace

void ho_register_number_services() {
    HOST_REGISTER(host_format_number, ho_format_number_service);
    HOST_REGISTER(host_format_special, ho_format_special_service);
    HOST_REGISTER(host_format_fixed, ho_format_fixed);
    HOST_REGISTER(host_pick_decimals, ho_pick_decimals);
}
