// The set-up of a run: which of the cells a run starts from (missing values of assigned
// variables and their lanes, blank character variables, zero lanes of assigned input
// variables) a run could ever observe. Most are written by the statements before anything
// reads them; a forward "definitely written" analysis over each code stream finds the rest,
// and the executor sets only those at the start of a run.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/lang/bytecode.h"
#include "host/lang/program.h"

namespace {

// Beyond this many bits of analysis state (instructions times cells) a program keeps the
// whole set-up: the saving would not be worth the compile time and memory.
constexpr int64_t kMaxStateBits = int64_t(1) << 26;
// Cleared ranges closer than this are cleared as one: filling a few cells that need no
// clearing costs less than starting another range.
constexpr int32_t kMergeGap = 4;

enum UnitKind : uint8_t { kUnitMissing, kUnitZero, kUnitBlank };

// One cell of the cleared region, one lane of an input variable the set-up zeroes, or one
// byte of the blanked character region.
struct Units {
    std::vector<int32_t> cell_unit;    // frame index -> unit, -1 when the set-up never touches it
    std::vector<int32_t> byte_unit;    // character byte -> unit
    std::vector<int32_t> at;           // unit -> frame index or byte
    std::vector<uint8_t> kind;         // unit -> UnitKind
    int32_t n = 0;
};

struct Bits {
    std::vector<uint64_t> w;
    bool has(int32_t u) const { return (w[size_t(u) >> 6] >> (u & 63)) & 1; }
    void set(int32_t u) { w[size_t(u) >> 6] |= uint64_t(1) << (u & 63); }
};

// What one instruction does to the units: what it may read, what it writes in every case
// where it completes, and where control goes next. An edge carries the state before the
// instruction's writes (an instruction that fails writes nothing) or after them.
struct Edge {
    int32_t to;                        // instruction, or kExit
    bool after;
};
constexpr int32_t kExit = -1;

struct Step {
    std::vector<int32_t> reads, writes;
    std::vector<Edge> next;
};

void add_cells(const Units &U, std::vector<int32_t> &out, int32_t cell, int32_t count) {
    for (int32_t c = std::max(cell, 0); c < cell + count && size_t(c) < U.cell_unit.size(); c++)
        if (U.cell_unit[size_t(c)] >= 0) out.push_back(U.cell_unit[size_t(c)]);
}

void add_creg(const Units &U, const LangCode &code, std::vector<int32_t> &out, int32_t reg) {
    if (reg < 0 || size_t(reg) >= code.cregs.size()) return;
    const LangCharReg &r = code.cregs[size_t(reg)];
    for (int32_t b = std::max(r.offset, 0); b < r.offset + r.length && size_t(b) < U.byte_unit.size(); b++)
        if (U.byte_unit[size_t(b)] >= 0) out.push_back(U.byte_unit[size_t(b)]);
}

// The lanes a fused operation reads of one operand: its own layout's lanes through a map,
// the target's when the layouts agree, none without lanes.
void add_operand_lanes(const Units &U, std::vector<int32_t> &out, int32_t cell, int32_t map, int32_t src_lanes,
                       int32_t lanes) {
    if (map == kMapNone) return;
    add_cells(U, out, cell + 1, map == kMapSame ? lanes : src_lanes);
}

// The reads, writes and edges of instruction i of a code stream, or false for anything the
// analysis does not know (the caller then keeps the whole set-up).
bool describe(const LangCode &code, const Units &U, int32_t i, int group, Step &s) {
    const LangInstr &I = code.instrs[size_t(i)];
    auto num = [&](std::vector<int32_t> &out, int32_t cell, int32_t count = 1) { add_cells(U, out, cell, count); };
    auto fall = [&]() { s.next.push_back({i + 1, true}); };
    auto jump = [&]() { s.next.push_back({I.c, true}); };
    auto fail_exit = [&]() { s.next.push_back({kExit, false}); };
    auto jet = [&]() -> const LangJetOp * {
        return I.c >= 0 && size_t(I.c) < code.jops.size() ? &code.jops[size_t(I.c)] : nullptr;
    };
    switch (I.op) {
    case kBcEnd:
    case kBcStop:
        // The statements go on to the model's expressions; the model's end goes on to the
        // CONTRAST or PREDICT expressions when the purpose asks for them (which one is known
        // only at run time, so both, and the end of the run); a STOP among the hidden
        // expressions and the end of the last ones end the run.
        if (group == 0) s.next.push_back({code.hidden_start[kHiddenModel], true});
        else if (group == 1 && I.op == kBcEnd) {
            s.next.push_back({kExit, true});
            s.next.push_back({code.hidden_start[kHiddenContrast], true});
            s.next.push_back({code.hidden_start[kHiddenPredict], true});
        } else s.next.push_back({kExit, true});
        return true;
    case kBcMov: case kBcNeg: case kBcFn1: case kBcNot: case kBcIn:
        num(s.reads, I.a);
        num(s.writes, I.d);
        fall();
        return true;
    case kBcAdd: case kBcSub: case kBcMul: case kBcDiv: case kBcPow: case kBcFn2: case kBcFold:
    case kBcOpMin: case kBcOpMax: case kBcCmp: case kBcAnd: case kBcOr:
        num(s.reads, I.a);
        num(s.reads, I.b);
        num(s.writes, I.d);
        fall();
        return true;
    case kBcCCmp:
        add_creg(U, code, s.reads, I.a);
        add_creg(U, code, s.reads, I.b);
        num(s.writes, I.d);
        fall();
        return true;
    case kBcCMov:
    case kBcCCat:
        // Both write every byte of the target, padding with blanks.
        add_creg(U, code, s.reads, I.a);
        if (I.op == kBcCCat) add_creg(U, code, s.reads, I.b);
        add_creg(U, code, s.writes, I.d);
        fall();
        return true;
    case kBcCIn:
        add_creg(U, code, s.reads, I.a);
        for (int32_t k = 0; k < I.b; k++) {
            if (I.c + k < 0 || size_t(I.c + k) >= code.in_cregs.size()) return false;
            add_creg(U, code, s.reads, code.in_cregs[size_t(I.c + k)]);
        }
        num(s.writes, I.d);
        fall();
        return true;
    case kBcJmp:
        jump();
        if (I.fn == 1) fail_exit();   // the loop limit
        return true;
    case kBcJf:
        num(s.reads, I.a);
        fall();
        jump();
        return true;
    case kBcJeq: case kBcJne: case kBcJlt: case kBcJle: case kBcJgt: case kBcJge:
        num(s.reads, I.a);
        num(s.reads, I.b);
        fall();
        jump();
        return true;
    case kBcLoad:
    case kBcStore: {
        // A subscript computed at run time may name any element: a load reads them all, a
        // store writes no element for certain.
        if (I.b < 0 || size_t(I.b) >= code.arrays.size()) return false;
        const LangArray &a = code.arrays[size_t(I.b)];
        const int32_t width = 1 + (I.fn ? a.lanes : 0);
        num(s.reads, I.a);
        if (I.op == kBcLoad) {
            for (int32_t k = 0; k < a.n; k++) {
                if (a.first + k < 0 || size_t(a.first + k) >= code.elements.size()) return false;
                num(s.reads, code.elements[size_t(a.first + k)], width);
            }
            num(s.writes, I.d, width);
        } else {
            num(s.reads, I.d, width);
        }
        fall();
        fail_exit();   // a subscript out of range
        return true;
    }
    case kBcDoTest:
        num(s.reads, I.a);
        num(s.reads, I.b);
        num(s.reads, I.d);
        fall();
        jump();
        fail_exit();   // BY 0
        return true;
    case kBcPut:
        for (int32_t k = I.a; k < I.a + I.b; k++) {
            if (k < 0 || size_t(k) >= code.puts.size()) return false;
            const LangPutItem &it = code.puts[size_t(k)];
            if (it.reg < 0) continue;
            if (it.kind == kItemPutText || it.is_char) add_creg(U, code, s.reads, it.reg);
            else num(s.reads, it.reg);
        }
        fall();
        return true;
    case kBcFile:
        fall();
        return true;
    case kBcAbort:
        if (I.a >= 0) num(s.reads, I.a);
        s.next.push_back({kExit, true});
        return true;
    case kBcFail:
        fail_exit();
        return true;
    case kBcZeroLanes:
        // Lanes zero, or missing when the value is: the value decides.
        num(s.reads, I.d);
        num(s.writes, I.d + 1, I.c);
        fall();
        return true;
    case kJMov: case kJNeg: case kJFn1:
    case kJAdd: case kJSub: case kJMul: case kJDiv: case kJPow: case kJPowC: case kJFn2: case kJFold:
    case kJOpMin: case kJOpMax: {
        // Every path of a fused operation (missing operands, domain errors, non-finite
        // partials) stores the value and all the target pattern's lanes.
        const LangJetOp *j = jet();
        if (!j) return false;
        const bool binary = !(I.op == kJMov || I.op == kJNeg || I.op == kJFn1);
        num(s.reads, I.a);
        add_operand_lanes(U, s.reads, I.a, j->a_map, j->a_lanes, j->lanes);
        if (binary) {
            num(s.reads, I.b);
            add_operand_lanes(U, s.reads, I.b, j->b_map, j->b_lanes, j->lanes);
        }
        num(s.writes, I.d, 1 + j->lanes);
        fall();
        return true;
    }
    default:
        return false;
    }
}

Units make_units(const LangProgram *p) {
    Units U;
    U.cell_unit.assign(size_t(p->frame_size), -1);
    U.byte_unit.assign(size_t(p->char_size), -1);
    auto add = [&](std::vector<int32_t> &map, int32_t at, UnitKind k) {
        if (at < 0 || size_t(at) >= map.size() || map[size_t(at)] >= 0) return;
        map[size_t(at)] = U.n++;
        U.at.push_back(at);
        U.kind.push_back(k);
    };
    for (int32_t c = p->clear_lo; c < p->clear_hi; c++) add(U.cell_unit, c, kUnitMissing);
    for (size_t k = 0; k + 1 < p->lane_resets.size(); k += 2)
        for (int32_t t = 0; t < p->lane_resets[k + 1]; t++) add(U.cell_unit, p->lane_resets[k] + t, kUnitZero);
    for (int32_t b = p->cclear_lo; b < p->cclear_hi; b++) add(U.byte_unit, b, kUnitBlank);
    return U;
}

// The whole set-up, as before any analysis: for programs the analysis cannot follow.
void plan_everything(const LangProgram *p, LangCode *code) {
    code->clear_cells.clear();
    code->zero_cells.clear();
    code->blank_bytes.clear();
    if (p->clear_hi > p->clear_lo) code->clear_cells = {p->clear_lo, p->clear_hi - p->clear_lo};
    code->zero_cells = p->lane_resets;
    if (p->cclear_hi > p->cclear_lo) code->blank_bytes = {p->cclear_lo, p->cclear_hi - p->cclear_lo};
}

// (first, count) ranges of the units of one kind that need setting; gaps of at most `gap`
// units' places are filled too, which only repeats what the whole set-up would do.
void ranges_of(const Units &U, const std::vector<uint8_t> &need, UnitKind kind, int32_t gap, std::vector<int32_t> *out) {
    out->clear();
    std::vector<int32_t> places;
    for (int32_t u = 0; u < U.n; u++)
        if (need[size_t(u)] && U.kind[size_t(u)] == kind) places.push_back(U.at[size_t(u)]);
    std::sort(places.begin(), places.end());
    for (int32_t c : places) {
        if (!out->empty()) {
            int32_t &first = (*out)[out->size() - 2], &count = out->back();
            if (c <= first + count + gap) {
                count = std::max(count, c + 1 - first);
                continue;
            }
        }
        out->push_back(c);
        out->push_back(1);
    }
}

}  // namespace

void host_lang_plan_setup(const LangProgram *p, LangCode *code, const LangVariant *variant) {
    plan_everything(p, code);
    const Units U = make_units(p);
    if (U.n == 0) return;
    const int32_t n = int32_t(code->instrs.size());
    const int32_t nw = (U.n + 63) / 64;
    if (n == 0 || int64_t(n) * int64_t(nw) * 64 > kMaxStateBits) return;
    // The groups lie in order: the statements from the entry, then each hidden group; no
    // jump leaves its group.
    if (code->entry != 0) return;
    int32_t bounds[kHiddenGroupCount + 2];
    bounds[0] = 0;
    for (int g = 0; g < kHiddenGroupCount; g++) bounds[g + 1] = code->hidden_start[g];
    bounds[kHiddenGroupCount + 1] = n;
    for (int g = 0; g <= kHiddenGroupCount; g++)
        if (bounds[g] > bounds[g + 1] || (g > 0 && bounds[g] >= n)) return;
    auto group_of = [&](int32_t i) {
        int g = 0;
        while (g < kHiddenGroupCount && i >= bounds[g + 1]) g++;
        return g;
    };
    std::vector<Step> steps(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; i++) {
        const int g = group_of(i);
        if (!describe(*code, U, i, g, steps[size_t(i)])) return;
        for (const Edge &e : steps[size_t(i)].next) {
            if (e.to == kExit) continue;
            if (e.to < 0 || e.to >= n) return;
            // Only the ends of groups pass control to another group's start.
            const LangOp op = LangOp(code->instrs[size_t(i)].op);
            if (group_of(e.to) != g && !((op == kBcEnd || op == kBcStop) && e.to == bounds[group_of(e.to)])) return;
        }
    }
    // Definitely written units before each instruction: the greatest fixed point of the
    // intersection over the incoming edges, from nothing written at the entry.
    std::vector<uint64_t> in(size_t(n) * size_t(nw), ~uint64_t(0));
    std::fill(in.begin(), in.begin() + nw, 0);
    std::vector<uint64_t> at_exit(size_t(nw), ~uint64_t(0));
    std::vector<uint8_t> seen(size_t(n), 0), queued(size_t(n), 0);
    std::vector<int32_t> work{0};
    queued[0] = 1;
    std::vector<uint64_t> after(static_cast<size_t>(nw));
    while (!work.empty()) {
        // Lowest instruction first: the code runs mostly forward, so states settle in few rounds.
        auto lowest = std::min_element(work.begin(), work.end());
        const int32_t i = *lowest;
        *lowest = work.back();
        work.pop_back();
        queued[size_t(i)] = 0;
        seen[size_t(i)] = 1;
        const Step &s = steps[size_t(i)];
        const uint64_t *before = &in[size_t(i) * size_t(nw)];
        std::copy(before, before + nw, after.begin());
        for (int32_t u : s.writes) after[size_t(u) >> 6] |= uint64_t(1) << (u & 63);
        for (const Edge &e : s.next) {
            const uint64_t *src = e.after ? after.data() : before;
            uint64_t *dst = e.to == kExit ? at_exit.data() : &in[size_t(e.to) * size_t(nw)];
            bool changed = false;
            for (int32_t k = 0; k < nw; k++) {
                const uint64_t v = dst[k] & src[k];
                changed = changed || v != dst[k];
                dst[k] = v;
            }
            if (e.to != kExit && (changed || !seen[size_t(e.to)]) && !queued[size_t(e.to)]) {
                queued[size_t(e.to)] = 1;
                work.push_back(e.to);
            }
        }
    }
    // A unit must be set at the start when some reachable instruction may read it before
    // the run has written it.
    std::vector<uint8_t> need(size_t(U.n), 0);
    for (int32_t i = 0; i < n; i++) {
        if (!seen[size_t(i)]) continue;
        const uint64_t *before = &in[size_t(i) * size_t(nw)];
        for (int32_t u : steps[size_t(i)].reads)
            if (!((before[size_t(u) >> 6] >> (u & 63)) & 1)) need[size_t(u)] = 1;
    }
    // After the run, whatever its end (failures and ABORT included): a variant moves its
    // kept results to their full-layout cells and sets the others missing; then the module
    // may read every variable's value (output data sets, its own copies by address) and
    // every derivative result.
    Bits done{at_exit};
    auto read_at_end = [&](int32_t u) {
        if (u >= 0 && !done.has(u)) need[size_t(u)] = 1;
    };
    auto unit_of = [&](int32_t cell) { return cell >= 0 && cell < p->frame_size ? U.cell_unit[size_t(cell)] : -1; };
    if (variant) {
        for (size_t k = 0; k + 1 < variant->moves.size(); k += 2) {
            read_at_end(unit_of(variant->moves[k]));
            if (unit_of(variant->moves[k + 1]) >= 0) done.set(unit_of(variant->moves[k + 1]));
        }
        for (int32_t c : variant->unset)
            if (unit_of(c) >= 0) done.set(unit_of(c));
    }
    for (const LangSymInfo &si : p->syms) {
        if (si.type == 'n') read_at_end(unit_of(si.cell));
        if (si.type == 'c')
            for (int32_t b = si.cell; b >= 0 && b < si.cell + si.char_length && b < p->char_size; b++)
                read_at_end(U.byte_unit[size_t(b)]);
    }
    for (size_t r = 0; r < p->results.size(); r++) read_at_end(unit_of(host_lang_result_cell(p, int32_t(r))));
    ranges_of(U, need, kUnitMissing, kMergeGap, &code->clear_cells);
    // Between an input variable's lanes lies the next one's value, read from the data: only
    // lanes that need it are zeroed.
    ranges_of(U, need, kUnitZero, 0, &code->zero_cells);
    ranges_of(U, need, kUnitBlank, kMergeGap, &code->blank_bytes);
}
