// What the stages of the translator into native code share (qallangjit.so): the host's
// routines of the compile under way, the cell data flow that places every frame cell, and
// the emitters of a group's function and of a stream's run function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <llvm/IR/Function.h>
#include <llvm/IR/Module.h>

#include "host/lang/native_boundary.h"
#include "host/lang/program.h"

namespace vt_native {

// The host's routines, as the host handed them over for this compile (one compile at a time).
extern const JitRoutines *R;

// Lane loops longer than this become IR loops rather than straight stores.
inline constexpr int32_t kUnrollLanes = 16;

// ---- cell data flow (cell_flow.cpp) ----

// Whether native code translates an operation; a program holding one it does not stays on
// the executor.
bool translatable(int op);

// Where each frame cell lives in native code. Expression temporaries that every group writes
// before it reads them are nobody's business once the group returns (the host and the module
// read symbols' cells only), so they live in the group's own stack slots, which LLVM keeps in
// registers and whose stores it drops; cells that no instruction writes hold their initial
// value for good and become constants of the code. Everything else stays in the frame.
enum CellHome : uint8_t { kHomeFrame = 0, kHomeLocal, kHomeConst };

struct CellRange {
    int32_t at, n;
};
using Ranges = std::vector<CellRange>;

// The frame cells an instruction reads and writes, as the executor's case for it touches
// them (array elements are symbols' cells and left out: symbols stay in the frame).
void cell_effects(const LangCode &code, const LangInstr &I, Ranges *reads, Ranges *writes);

// The instructions that may run after pc (into out); returns how many.
int successors(const LangInstr &I, int32_t pc, int32_t out[2]);

// The CellHome of every frame cell of a program, over all its code streams and groups.
std::vector<uint8_t> cell_homes(const LangProgram &p);

// Per frame cell of one code stream, whether its value comes from the model's parameters and
// constants alone: every instruction that writes it reads only such cells, and a symbol no
// instruction writes is a parameter. Data, random effects, retained values, array elements
// and whatever reads them are left out. Flow-insensitive, so a cell assigned under a test of
// the data may pass: the answer only says where a value is likely to repeat from run to run.
std::vector<uint8_t> steady_cells(const LangProgram &p, const LangCode &code);

// Whether a cell read from the module's address at the start of a run meets the set-up of
// some stream (the program then keeps to the executor).
bool redirect_meets_setup(const LangProgram &p);

// ---- emission ----

// The function of one group of `code` from instruction `start` (group_emitter.cpp), or null
// when an instruction it reaches is not translated; `steady` is steady_cells of the code.
llvm::Function *emit_group(llvm::Module &m, const LangProgram &p, const LangCode &code, const std::vector<uint8_t> &homes,
                           const std::vector<uint8_t> &steady, const std::string &name, int32_t start);

// The run function of one code stream (run_function.cpp): set-up, the groups (the
// statements' function, then the hidden groups' in LangHiddenGroup order) and a variant's
// moves.
llvm::Function *emit_run(llvm::Module &m, const LangProgram &p, const LangCode &code, const LangVariant *variant,
                         const std::string &name, llvm::Function *const groups[1 + kHiddenGroupCount]);

}  // namespace vt_native
