// The translator's data flow over a program's cells: which operations it translates, which
// cells each instruction reads and writes, and where every frame cell lives in native code.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/lang/bytecode.h"
#include "host/lang/program.h"
#include "host/native/translator.h"

namespace vt_native {


// Plain arithmetic, comparisons, jumps, lane copies and the jet rules are inlined exactly as
// the executor does them; EXP, LOG, division and squares compute their partials as the host's
// rules do; other library functions and the partials of the other rules are the host's own
// routines, and rare or widely mapped cases call the host's routine for the whole instruction. A program holding an
// instruction not translated here (PUT, FILE, character operations) stays on the executor.
bool translatable(int op) { return jit_translatable(op); }

void cell_effects(const LangCode &code, const LangInstr &I, Ranges *reads, Ranges *writes) {
    reads->clear();
    writes->clear();
    auto operand = [&](int32_t at, int32_t map, int32_t src_lanes, int32_t n) {
        reads->push_back({at, 1 + (map == kMapNone ? 0 : map == kMapSame ? n : src_lanes)});
    };
    switch (I.op) {
    case kBcEnd: case kBcStop: case kBcJmp: case kBcFail: break;
    case kBcAbort:
        if (I.a >= 0) reads->push_back({I.a, 1});
        break;
    case kBcMov: case kBcNeg: case kBcFn1: case kBcNot: case kBcIn:
        reads->push_back({I.a, 1});
        writes->push_back({I.d, 1});
        break;
    case kBcAdd: case kBcSub: case kBcMul: case kBcDiv: case kBcPow: case kBcFn2: case kBcFold: case kBcOpMin:
    case kBcOpMax: case kBcCmp: case kBcAnd: case kBcOr:
        reads->push_back({I.a, 1});
        reads->push_back({I.b, 1});
        writes->push_back({I.d, 1});
        break;
    case kBcJf: reads->push_back({I.a, 1}); break;
    case kBcJeq: case kBcJne: case kBcJlt: case kBcJle: case kBcJgt: case kBcJge:
        reads->push_back({I.a, 1});
        reads->push_back({I.b, 1});
        break;
    case kBcLoad:
        reads->push_back({I.a, 1});
        writes->push_back({I.d, 1 + (I.fn ? code.arrays[size_t(I.b)].lanes : 0)});
        break;
    case kBcStore:
        reads->push_back({I.a, 1});
        reads->push_back({I.d, 1 + (I.fn ? code.arrays[size_t(I.b)].lanes : 0)});
        break;
    case kBcDoTest:
        reads->push_back({I.a, 1});
        reads->push_back({I.b, 1});
        reads->push_back({I.d, 1});
        break;
    case kBcZeroLanes:
        reads->push_back({I.d, 1});
        writes->push_back({I.d + 1, I.c});
        break;
    case kJMov: case kJNeg: case kJFn1: {
        const LangJetOp &j = code.jops[size_t(I.c)];
        operand(I.a, j.a_map, j.a_lanes, j.lanes);
        writes->push_back({I.d, 1 + j.lanes});
        break;
    }
    case kJAdd: case kJSub: case kJMul: case kJDiv: case kJPow: case kJPowC: case kJFn2: case kJFold: case kJOpMin:
    case kJOpMax: {
        const LangJetOp &j = code.jops[size_t(I.c)];
        operand(I.a, j.a_map, j.a_lanes, j.lanes);
        operand(I.b, j.b_map, j.b_lanes, j.lanes);
        writes->push_back({I.d, 1 + j.lanes});
        break;
    }
    default: break;   // not translated: the program stays on the executor
    }
}

std::vector<uint8_t> steady_cells(const LangProgram &p, const LangCode &code) {
    const size_t cells = size_t(p.frame_size);
    std::vector<uint8_t> steady(cells, 1), written(cells, 0);
    Ranges reads, writes;
    auto each = [&](const Ranges &rs, auto f) {
        for (const CellRange &r : rs)
            for (int32_t c = std::max(r.at, 0); c < r.at + r.n && size_t(c) < cells; c++) f(size_t(c));
    };
    for (const LangInstr &I : code.instrs) {
        cell_effects(code, I, &reads, &writes);
        each(writes, [&](size_t c) { written[c] = 1; });
    }
    std::vector<uint8_t> param_symbol(p.syms.size(), 0);
    for (size_t k = 0; k < p.vars.size() && k < p.var_is_param.size(); k++)
        if (p.var_is_param[k] && p.vars[k] >= 0 && size_t(p.vars[k]) < p.syms.size()) param_symbol[size_t(p.vars[k])] = 1;
    for (size_t s = 0; s < p.syms.size(); s++) {
        const LangSymInfo &si = p.syms[s];
        if (si.type != 'n' || si.cell < 0 || size_t(si.cell) >= cells) continue;
        const bool input = !written[size_t(si.cell)] && !param_symbol[s];
        if (input || si.retained || si.input_var > 0)
            for (int32_t c = si.cell; c <= si.cell + p.patterns[size_t(si.pattern)].lanes && size_t(c) < cells; c++)
                steady[size_t(c)] = 0;
    }
    for (bool changed = true; changed;) {
        changed = false;
        for (const LangInstr &I : code.instrs) {
            cell_effects(code, I, &reads, &writes);
            bool varies = I.op == kBcLoad;
            each(reads, [&](size_t c) { varies = varies || !steady[c]; });
            if (varies)
                each(writes, [&](size_t c) {
                    changed = changed || steady[c];
                    steady[c] = 0;
                });
        }
    }
    return steady;
}

int successors(const LangInstr &I, int32_t pc, int32_t out[2]) {
    switch (I.op) {
    case kBcEnd: case kBcAbort: case kBcStop: case kBcFail: return 0;
    case kBcJmp: out[0] = I.c; return 1;
    case kBcJf: case kBcJeq: case kBcJne: case kBcJlt: case kBcJle: case kBcJgt: case kBcJge: case kBcDoTest:
        out[0] = I.c;
        out[1] = pc + 1;
        return 2;
    default: out[0] = pc + 1; return 1;
    }
}

// Cells a group may read before it has written them (on some path from its start), and the
// cells it may write: a forward analysis of the cells written on every path.
static void group_cells(const LangCode &code, int32_t start, std::vector<uint8_t> *read_first, std::vector<uint8_t> *written) {
    const size_t n = code.instrs.size(), cells = read_first->size(), words = (cells + 63) / 64;
    std::vector<std::vector<uint64_t>> in(n);   // cells written on every path to the instruction
    std::vector<int32_t> work{start};
    std::vector<char> queued(n, 0);
    if (start < 0 || size_t(start) >= n) return;
    in[size_t(start)].assign(words, 0);
    queued[size_t(start)] = 1;
    Ranges reads, writes;
    while (!work.empty()) {
        const int32_t pc = work.back();
        work.pop_back();
        queued[size_t(pc)] = 0;
        const LangInstr &I = code.instrs[size_t(pc)];
        std::vector<uint64_t> cur = in[size_t(pc)];
        cell_effects(code, I, &reads, &writes);
        for (const CellRange &r : reads)
            for (int32_t c = r.at; c < r.at + r.n; c++)
                if (c >= 0 && size_t(c) < cells && !((cur[size_t(c) / 64] >> (c % 64)) & 1)) (*read_first)[size_t(c)] = 1;
        for (const CellRange &w : writes)
            for (int32_t c = w.at; c < w.at + w.n; c++)
                if (c >= 0 && size_t(c) < cells) {
                    cur[size_t(c) / 64] |= uint64_t(1) << (c % 64);
                    (*written)[size_t(c)] = 1;
                }
        int32_t next[2];
        const int ns = successors(I, pc, next);
        for (int k = 0; k < ns; k++) {
            const int32_t s = next[k];
            if (s < 0 || size_t(s) >= n) continue;
            std::vector<uint64_t> &to = in[size_t(s)];
            bool changed = false;
            if (to.empty()) {
                to = cur;
                changed = true;
            } else {
                for (size_t w = 0; w < words; w++) {
                    const uint64_t m = to[w] & cur[w];
                    changed = changed || m != to[w];
                    to[w] = m;
                }
            }
            if (changed && !queued[size_t(s)]) {
                queued[size_t(s)] = 1;
                work.push_back(s);
            }
        }
    }
}

// The home of every frame cell of a program, over all its code streams and groups: symbols'
// cells in the frame; other cells constants when no instruction writes them, local when every
// group writes them before reading them, in the frame otherwise (read first somewhere: their
// value must survive from an earlier group or run).
std::vector<uint8_t> cell_homes(const LangProgram &p) {
    const size_t cells = size_t(p.frame_size);
    std::vector<uint8_t> symbol(cells, 0), read_first(cells, 0), written(cells, 0), home(cells, kHomeFrame);
    for (const LangSymInfo &si : p.syms) {
        if (si.type != 'n' || si.cell < 0) continue;
        const int32_t end = std::min(int32_t(cells), si.cell + 1 + p.patterns[size_t(si.pattern)].lanes);
        for (int32_t c = si.cell; c < end; c++) symbol[size_t(c)] = 1;
    }
    for (int s = 0; s < kJitStreams; s++) {
        const LangCode *code = jit_stream(p, s);
        if (!code) continue;
        const int32_t starts[1 + kHiddenGroupCount] = {code->entry, code->hidden_start[0], code->hidden_start[1],
                                                       code->hidden_start[2]};
        for (int32_t start : starts) group_cells(*code, start, &read_first, &written);
    }
    for (size_t c = 0; c < cells; c++) {
        if (symbol[c]) continue;
        if (!written[c]) home[c] = kHomeConst;
        else if (!read_first[c]) home[c] = kHomeLocal;
    }
    return home;
}

// Whether a symbol read from the module's address at the start of a run (the run function
// sets up its cells after that) has a cell the set-up of some stream sets: then the order
// would matter and the program keeps to the executor. The layout keeps them apart.
bool redirect_meets_setup(const LangProgram &p) {
    for (int s = 0; s < kJitStreams; s++) {
        const LangCode *code = jit_stream(p, s);
        if (!code) continue;
        for (const std::vector<int32_t> *ranges : {&code->clear_cells, &code->zero_cells})
            for (size_t k = 0; k < ranges->size(); k += 2)
                for (const auto &rc : p.redirect_cells)
                    if (rc.first >= (*ranges)[k] && rc.first < (*ranges)[k] + (*ranges)[k + 1]) return true;
    }
    return false;
}

}  // namespace vt_native
