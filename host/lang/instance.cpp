// Run-time instances of a compiled program: the frame, character area and scratch an
// instance owns, its retained state at the start of a pass and around a nested run, and
// the addresses of its values and derivative results.
#include <algorithm>
#include <limits>

#include "host/lang/native_boundary.h"
#include "host/lang/program.h"
#include "module/invariant.h"

void host_lang_instance_init(LangInstance *in, const LangProgram *p) {
    VT_ASSERT(p->frame_init.size() == size_t(p->frame_size) && p->char_init.size() == size_t(p->char_size));
    in->prog = p;
    in->frame.assign(p->frame_init.begin(), p->frame_init.end());
    in->chars.assign(p->char_init.begin(), p->char_init.end());
    in->scratch.assign(jit_memo_at(p->max_lanes) + kJitMemoDoubles, 0.0);
    // No argument matches a NaN key, 0 among them (EXP's argument may be 0).
    double *memo = in->scratch.data() + jit_memo_at(p->max_lanes);
    for (size_t k = 0; k < kJitMemoDoubles; k += kJitMemoStride) memo[k] = std::numeric_limits<double>::quiet_NaN();
    in->saved_state.assign(size_t(p->state_hi - p->state_lo), 0.0);
    in->saved_cstate.assign(size_t(p->cstate_hi - p->cstate_lo), ' ');
    for (long &n : in->notes) n = 0;
    in->file_target = kFileLog;
    in->line.clear();
    in->line.reserve(256);
}

void host_lang_begin_pass(LangInstance *in) {
    const LangProgram *p = in->prog;
    // The instance still has the layout it was made for (a program is never laid out again
    // under a live instance).
    VT_ASSERT(in->frame.size() == size_t(p->frame_size) && in->chars.size() == size_t(p->char_size));
    std::copy(p->frame_init.begin() + p->state_lo, p->frame_init.begin() + p->state_hi, in->frame.begin() + p->state_lo);
    std::copy(p->char_init.begin() + p->cstate_lo, p->char_init.begin() + p->cstate_hi, in->chars.begin() + p->cstate_lo);
}

// copy_n rather than memcpy: a program without character (or numeric) state has empty
// buffers, whose data pointers may be null.
void host_lang_state_save(LangInstance *in) {
    const LangProgram *p = in->prog;
    std::copy_n(in->frame.data() + p->state_lo, size_t(p->state_hi - p->state_lo), in->saved_state.data());
    std::copy_n(in->chars.data() + p->cstate_lo, size_t(p->cstate_hi - p->cstate_lo), in->saved_cstate.data());
}

void host_lang_state_restore(LangInstance *in) {
    const LangProgram *p = in->prog;
    std::copy_n(in->saved_state.data(), size_t(p->state_hi - p->state_lo), in->frame.data() + p->state_lo);
    std::copy_n(in->saved_cstate.data(), size_t(p->cstate_hi - p->cstate_lo), in->chars.data() + p->cstate_lo);
}

double *host_lang_value_addr(LangInstance *in, int32_t symbol) {
    VT_ASSERT(symbol >= 0 && size_t(symbol) < in->prog->syms.size());
    const LangSymInfo &si = in->prog->syms[size_t(symbol)];
    if (si.type != 'n' || si.cell < 0) return nullptr;
    return in->frame.data() + si.cell;
}

char *host_lang_char_addr(LangInstance *in, int32_t symbol, int32_t *length) {
    VT_ASSERT(symbol >= 0 && size_t(symbol) < in->prog->syms.size());
    const LangSymInfo &si = in->prog->syms[size_t(symbol)];
    if (si.type != 'c' || si.cell < 0) return nullptr;
    *length = si.char_length;
    return in->chars.data() + si.cell;
}

double *host_lang_result_addr(LangInstance *in, int32_t result) {
    VT_ASSERT(result >= 0 && size_t(result) < in->prog->results.size());
    int32_t c = host_lang_result_cell(in->prog, result);
    return c < 0 ? nullptr : in->frame.data() + c;
}
