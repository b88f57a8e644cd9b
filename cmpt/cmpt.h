// Compartment models: a CMPTMODEL statement turned into program statements (and, with
// dosing records in the input data, a macro and its call) that the host compiles after the
// user's statements, so that the model's predictions are ordinary program variables.
#pragma once

#include <cstdint>

struct CompileArea;
struct OptionSlot;
struct SlotItem;

// The parser's event at the end of a CMPTMODEL statement: reads the statement and the input
// data set's variable list, appends the model's lines to the generated-source stream and
// reports through numbered messages. Writes 3000 into the parse result's status on a
// statement error. Returns 0, kStatusWarning after a warning, or kStatusStatements.
int cmpt_generate_model_text(CompileArea *area);

// ---------------------------------------------------------------------------
// The generator behind the event, apart from the host: what it reads and where it writes.

// One CMPTMODEL statement as the event reads it.
struct CmptStatement {
    // Per statement: the parsed options and what the input data set holds.
    const OptionSlot *options;  // option block: slots 1-3 NCOMPS, ADMTYPE, PARMTYPE; slot 4 the keyword list
    int32_t n_options;          // slots in the block
    bool dosing;                // the input data set has the variable _CMPT_TYPE_
    const char *event_text;     // source text of the reference to _CMPT_TYPE_ (dosing only)
    int32_t event_len;
    int32_t n_dtime;            // numbered _CMPT_DTIMEn variables, at least 1: bound of the dose arrays
    int32_t n_ssdtime;          // numbered _CMPT_SSDTIMEn variables, at least 1
    int32_t n_file_log;         // FILE LOG statements among the user's statements
    // Dosing only: the records' event codes (the input's _CMPT_TYPE_ column, one value every
    // event_stride bytes, event_length bytes each, blank-padded), and which of the latest-dose
    // variables of kCmptLatestVars the data set has (bit k for entry k).
    const char *events;
    int64_t event_stride;
    int64_t n_records;
    int32_t event_length;
    bool events_numeric;        // _CMPT_TYPE_ is numeric: no record holds an event code
    uint32_t latest_vars;
    // Dosing only: the first variable the macro reads as a number that the data set holds as
    // text (its name, null when there is none), the first observation (1-based) whose value
    // there is not a number, and that value.
    const char *text_var;
    int32_t text_obs;
    const char *text_value;
    int32_t text_value_len;
};

// The dosing records' variables of the latest doses that event codes read, by bit.
inline constexpr int kCmptLatestVarCount = 7;
extern const char *const kCmptLatestVars[kCmptLatestVarCount];

// Arguments of a message; which of them a message shows is the message's own.
struct CmptMessageArgs {
    const char *keyword;        // keyword name ("KE"), or null
    int32_t keyword_len;
    int32_t ncomps;
    const char *route;          // "IVB", "INF", "ORAL"
    int32_t route_len;
    int32_t parmtype;
    // A dosing record: its observation, its event code and the variable it lacks.
    int32_t obs;
    const char *value;
    int32_t value_len;
    const char *variable;
};

// Where the generator's text and messages go.
struct CmptSink {
    void *user;
    // Source text of a keyword's value into buf (size bytes, terminated); the length, or -1
    // when it does not fit.
    int (*text)(void *user, const SlotItem *item, char *buf, int size);
    // Appends one line (without its end); nonzero when the stream refuses it.
    int (*line)(void *user, const char *text, int len);
    // Issues message 503/number.
    void (*message)(void *user, int number, const CmptMessageArgs *args);
};

// Generates the statement's text into the sink. Returns 0, kStatusWarning when a warning
// was issued, or kStatusStatements on a statement error (the lines written so far stay).
int cmpt_generate(const CmptStatement *st, const CmptSink *sink);

// Whether the dosing macro reads the variable `name` as a number: the latest-dose variables,
// the two dose counts, and the numbered variables up to the loop bounds. Case does not
// matter, as it does not in the program that reads them.
bool cmpt_numeric_dosing_variable(const char *name, int32_t len, int32_t n_dtime, int32_t n_ssdtime);

// Loop bound of numbered variables: how many of the names carry `stem` followed only by
// digits (at least 1). Names are compared as written.
int32_t cmpt_numbered_count(const char *const *names, const int32_t *lens, int32_t n, const char *stem);
