// Per-point copies of the model program's carried state (retained values and the state
// areas) for the quadrature passes: every grid point carries its own copy through the BY
// group's observations, so that one point's run never sees another point's values.
#pragma once

#include "module/module.h"
#include "proc/parse/vt_parse.h"

// Every point starts from the program's state as it stands (the start of a pass); false
// when a signal cut it (vt_points_stoppable).
bool vt_point_state_seed(ProcContext *ctx, const CompiledProgramRecord *prog, int points);
// Before point k's run: its own state back into the program.
void vt_point_state_restore(ProcContext *ctx, const CompiledProgramRecord *prog, int k);
// After point k's run: the program's state into point k's copy.
void vt_point_state_save(ProcContext *ctx, const CompiledProgramRecord *prog, int k);
// One copy of the program's two state areas, into a and b (state_a_size and state_b_size
// bytes) and back.
void vt_program_state_save(const CompiledProgramRecord *prog, uint8_t *a, uint8_t *b);
void vt_program_state_restore(const CompiledProgramRecord *prog, const uint8_t *a, const uint8_t *b);
