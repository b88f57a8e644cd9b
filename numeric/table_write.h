// Pieces the numeric room's table writers share: the counted text value the output
// objects take by address, and the check that reports a failed output call.
#pragma once

#include <cstdint>

#include "module/module.h"

// Counted text value: bytes 8-15 the length, 16-23 the address.
struct CountedText {
    int64_t unused;
    int64_t length;
    const char *text;
};

// A failed output call is reported; the caller stops writing.
inline bool num_output_failed(int status) {
    if (status >= 0)
        return false;
    host_report_status(nullptr, status);
    return true;
}
