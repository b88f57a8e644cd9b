// Status codes a run hands to the host, and the rule by which severity grows.
#pragma once

enum ModStatus {
    kStatusOk = 0,
    kStatusWarning = 4,
    kStatusOutputObject = 120,     // unexpected return code from an output object
    kStatusNoData = 1008,          // the procedure has no input data set
    kStatusError = 1012,
    kStatusNoMemory = 1016,
    kStatusWorkStream = 1020,      // a utility-file seek, read or write failed
    kStatusStatements = 3000,
    kStatusInternal = 9999,
};

// Severity only rises.
inline void mod_raise_severity(int *severity, int code) {
    if (code > *severity) *severity = code;
}
