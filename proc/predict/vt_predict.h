// Predictions after the fit of a BY group: the empirical Bayes predictions of the random
// effects (RANDOM OUT=), the PREDICT statements' data sets, and the merge and sort of the
// random-effect output after the last BY group.
#pragma once

#include <cmath>
#include <cstdint>

#include "module/module.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/parse/vt_parse.h"

// Driver step after the ESTIMATE statements: 0, or 1 after a failure that ended the pass.
int vt_predictions(ProcContext *ctx);
// Driver step after the last BY group: 0 done; 1 a host open or sort failed; 1016 the
// merge buffers could not be had. Any nonzero result raises the severity to at least 4.
int vt_re_output_final_sort(ProcContext *ctx);

// The prediction passes look for a signal by work done, as the fit's passes do (each run of
// the program counts a unit, each observation one; a look after kVtStopWork units), and end
// at the first look that sees one, which the log tells; the host then writes none of the
// step's output data sets. Begins the looks of a pass (the first test looks at once).
void vt_predict_stop_begin(ProcContext *ctx);
// Whether the pass is to end before observation o (0-based) of the BY group, the message
// given when it is; with now, a look whatever the work since the last (after a search failed).
bool vt_predict_stopped(ProcContext *ctx, int o, bool now = false);

// The seven columns every prediction data set ends with, bound to the t-test record.
int vt_prediction_columns(OutputRecord *rec, VarDescriptor *desc, TTestRecord *t);

// Per-run state of the prediction pass (the context holds its address).
struct VtPredictState {
    TTestRecord tt;                 // every prediction row is bound to it
    double point_number;            // Point of OUTP=
    OutputRecord **level_records;   // per RANDOM level: OUT= record (null until its first row)
    uint8_t *level_broken;          // per RANDOM level: its layout failed; no rows are written
    OutputRecord **predict_records; // per PREDICT statement
    uint8_t *predict_broken;        // per PREDICT statement: its layout failed
    const ParsedStatement **predict_nodes;  // per PREDICT statement, in statement order
    double *der;                    // derivative vector of the current statement (n + q)
    double *work;                   // n + q doubles
    double *effects;                // effects of the current subject (data-set read mode)
    OutputRecord *outp_record;      // OUTP= record of a discrete level
    uint8_t outp_broken;
    double *disc;                   // discrete level: P (q(q+1)/2), then the mean's derivatives
                                    // D (n q)
    char *effect_text;              // Effect value, blank-filled
    int32_t effect_width;
    int32_t der_param_count, der_effect_count;  // counters of shortened derivative names
    double *subject_num;            // nested OUT=: per level its numeric SUBJECT value
    char **subject_text;            // nested OUT=: per level its character SUBJECT value
};

// The state of this run, made at first use; null when memory is exhausted.
VtPredictState *vt_predict_state(ProcContext *ctx);

// With nested RANDOM levels: the joint modes at the estimates, each level's OUT= rows and
// the PREDICT pass (0, 1 after a failed mode search, or the PREDICT pass's result).
int vt_predictions_nested(ProcContext *ctx);
// The PREDICT pass with nested levels: 0, or 1016 when its work arrays cannot be had.
int vt_predict_nested(ProcContext *ctx);

// The PREDICT statements for the current observation o (0-based in the BY group). sigma is
// the joint covariance of the estimates and the observation's random effects (order n + q,
// n without RANDOM; with nested levels n + every level's effects, the outermost level's
// first), or null when the covariance of the estimates is not available.
// failed: a program run for this observation failed.
void vt_predict_observation(ProcContext *ctx, VtPredictState *st, int o, const double *sigma, bool failed);
// The standard error of a random-effect row from its total variance s: sqrt(s) at or above
// floor, 0 for a variance below it that is not negative, missing otherwise.
inline double vt_effect_std_error(double s, double floor) {
    if (s >= floor) return std::sqrt(s);
    if (s >= 0.0) return 0.0;
    return num_missing;
}
// The tail of a RANDOM OUT= layout after its subject variables: Effect, Estimate, the
// common columns, then the end of the layout. Returns the host's status.
int vt_effect_columns(OutputRecord *rec, VtPredictState *st);
// Runs the program for observation o (the model, then the PREDICT expressions) with the
// current effects and writes its rows through vt_predict_observation. A failed run is
// reported once and its rows are still written, with missing results.
void vt_predict_run_observation(ProcContext *ctx, VtPredictState *st, int o, const double *sigma);
