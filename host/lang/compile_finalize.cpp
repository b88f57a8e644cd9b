// The end of compilation: the derivative lanes each symbol carries, the frame layout
// (retained cells, cells cleared at every run, the others, constants; the same for
// character bytes), both code streams over one temporary region, and the initial frame
// with its derivative seeds. Locations are final once this is done.
#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/lang/compile_internal.h"
#include "host/lang/missing_values.h"
#include "module/invariant.h"

// What the executor takes for granted about a finished layout: every pattern's lanes are
// its first derivatives, its second-order lanes and its third-order lanes, each entry of
// l2 and l3 inside the pattern; the retained, cleared and other cells and bytes lie in
// that order inside the frame and the character area; every symbol's value and lanes,
// every character register and every array element lie inside them.
static void check_layout(const LangProgram *p) {
    for (const LangPattern &pt : p->patterns) {
        const int32_t m = int32_t(pt.vars.size());
        VT_ASSERT(pt.lanes == m + pt.n2 + pt.n3);
        VT_ASSERT(pt.l2.size() == size_t(2 * pt.n2) && pt.l3.size() == size_t(6 * pt.n3));
        for (int32_t q : pt.l2) VT_ASSERT(q >= 0 && q < m);
        for (size_t k = 0; k < pt.l3.size(); k++)
            VT_ASSERT(k % 6 < 3 ? (pt.l3[k] >= 0 && pt.l3[k] < m) : (pt.l3[k] >= m && pt.l3[k] < m + pt.n2));
        VT_ASSERT(pt.lanes <= p->max_lanes || pt.lanes == 0);
    }
    VT_ASSERT(0 <= p->state_lo && p->state_lo <= p->state_hi && p->state_hi <= p->clear_lo &&
              p->clear_lo <= p->clear_hi && p->clear_hi <= p->frame_size);
    VT_ASSERT(0 <= p->cstate_lo && p->cstate_lo <= p->cstate_hi && p->cstate_hi <= p->cclear_lo &&
              p->cclear_lo <= p->cclear_hi && p->cclear_hi <= p->char_size);
    VT_ASSERT(p->frame_init.size() == size_t(p->frame_size) && p->char_init.size() == size_t(p->char_size));
    for (const LangSymInfo &si : p->syms) {
        if (si.type == 'n') VT_ASSERT(si.cell >= 0 && si.cell + 1 + patterns_lanes(p, si.pattern) <= p->frame_size);
        if (si.type == 'c') VT_ASSERT(si.cell >= 0 && si.cell + si.char_length <= p->char_size);
    }
    std::vector<const LangCode *> codes{&p->value_code, &p->jet_code};
    for (const LangVariant &v : p->variants)
        if (v.built) codes.push_back(&v.code);
    for (const LangCode *code : codes) {
        for (const LangCharReg &r : code->cregs) VT_ASSERT(r.offset >= 0 && r.offset + r.length <= p->char_size);
        for (int32_t cell : code->elements) VT_ASSERT(cell >= 0 && cell < p->frame_size);
        for (int32_t g = 0; g < kHiddenGroupCount; g++)
            VT_ASSERT(code->hidden_start[g] >= 0 && size_t(code->hidden_start[g]) < code->instrs.size());
        // The set-up of a run stays inside the regions the whole set-up would cover.
        for (size_t k = 0; k < code->clear_cells.size(); k += 2)
            VT_ASSERT(code->clear_cells[k] >= p->clear_lo && code->clear_cells[k + 1] > 0 &&
                      code->clear_cells[k] + code->clear_cells[k + 1] <= p->clear_hi);
        for (size_t k = 0; k < code->blank_bytes.size(); k += 2)
            VT_ASSERT(code->blank_bytes[k] >= p->cclear_lo && code->blank_bytes[k + 1] > 0 &&
                      code->blank_bytes[k] + code->blank_bytes[k + 1] <= p->cclear_hi);
        for (size_t k = 0; k < code->zero_cells.size(); k += 2) {
            bool inside = false;
            for (size_t q = 0; q < p->lane_resets.size() && !inside; q += 2)
                inside = code->zero_cells[k] >= p->lane_resets[q] &&
                         code->zero_cells[k] + code->zero_cells[k + 1] <= p->lane_resets[q] + p->lane_resets[q + 1];
            VT_ASSERT(inside);
        }
    }
    for (int32_t seed : p->seeds) VT_ASSERT(seed < p->frame_size);
}

namespace {

// The derivative lanes each symbol carries: the orders the results ask of pairs and
// triples of variables, the types, patterns and degrees, and each numeric symbol's pattern.
void analyse_lanes(LangProgram *p, Analysis &A) {
    A.p = p;
    A.final_types = true;
    for (const LangResult &r : p->results) {
        if (r.order == 2) A.need2.insert({r.vars[0], r.vars[1]});
        if (r.order == 3) {
            A.need3.insert({r.vars[0], r.vars[1], r.vars[2]});
            A.need2.insert({r.vars[0], r.vars[1]});
            A.need2.insert({r.vars[0], r.vars[2]});
            A.need2.insert({r.vars[1], r.vars[2]});
        }
    }
    types_analyse(A);
    patterns_analyse(A);
    degree_analyse(A);
    for (size_t s = 0; s < p->syms.size(); s++)
        p->syms[s].pattern = p->syms[s].type == 'n' ? patterns_intern(A, A.sympat[s]) : 0;
}

// A symbol whose cells each run clears: assigned by the statements, neither retained nor
// read from the data, nor redirected.
bool cleared_each_run(const LangProgram *p, const Analysis &A, size_t s) {
    const LangSymInfo &si = p->syms[s];
    return A.assigned[s] && !si.retained && si.input_var <= 0 && !si.redirect;
}

// Numeric layout: retained slots, slots cleared at each run, other slots; the first cell
// after them.
int32_t numeric_layout(LangProgram *p, const Analysis &A) {
    const size_t ns = p->syms.size();
    int32_t top = 0;
    auto place = [&](size_t s) {
        LangSymInfo &si = p->syms[s];
        si.cell = top;
        top += 1 + patterns_lanes(p, si.pattern);
    };
    p->state_lo = top;
    for (size_t s = 0; s < ns; s++) if (p->syms[s].type == 'n' && p->syms[s].retained) place(s);
    p->state_hi = top;
    p->clear_lo = top;
    for (size_t s = 0; s < ns; s++) if (p->syms[s].type == 'n' && !p->syms[s].retained && cleared_each_run(p, A, s)) place(s);
    p->clear_hi = top;
    for (size_t s = 0; s < ns; s++) if (p->syms[s].type == 'n' && !p->syms[s].retained && !cleared_each_run(p, A, s)) place(s);
    return top;
}

// The numeric constants' cells, one per distinct bit pattern, from top on: 0, 1, the
// missing value, each literal and its negation, and the values folded from constants alone.
struct Constants {
    std::unordered_map<uint64_t, int32_t> cells;
    std::vector<std::pair<int32_t, double>> values;
    void add(double v, int32_t *top) {
        const uint64_t b = std::bit_cast<uint64_t>(v);
        if (cells.count(b)) return;
        cells[b] = *top;
        values.push_back({*top, v});
        *top += 1;
    }
};

void constants_layout(const LangProgram *p, const ConstFold &fold, Constants *c, int32_t *top) {
    c->add(0.0, top);
    c->add(1.0, top);
    c->add(lang_missing(), top);
    for (const ExprNode &x : p->ir.exprs)
        if (x.kind == kExprNumber) {
            c->add(x.missing_code ? lang_special_missing(x.missing_code) : x.number, top);
            if (!x.missing_code) c->add(-x.number, top);
        }
    for (size_t e = 0; e < fold.needed.size(); e++)
        if (fold.needed[e]) c->add(fold.value[e], top);
}

// Character layout: retained, cleared, other, constants (the registers in proto, the
// constants' texts in cconsts); the first byte after them.
int32_t character_layout(LangProgram *p, const Analysis &A, LangCode *proto, std::vector<int32_t> *sym_creg,
                         std::vector<int32_t> *const_creg, std::vector<std::pair<int32_t, std::string>> *cconsts) {
    const size_t ns = p->syms.size();
    int32_t ctop = 0;
    auto cplace = [&](size_t s) {
        (*sym_creg)[s] = int32_t(proto->cregs.size());
        p->syms[s].cell = ctop;
        proto->cregs.push_back(LangCharReg{ctop, p->syms[s].char_length});
        ctop += p->syms[s].char_length;
    };
    p->cstate_lo = ctop;
    for (size_t s = 0; s < ns; s++) if (p->syms[s].type == 'c' && p->syms[s].retained) cplace(s);
    p->cstate_hi = ctop;
    p->cclear_lo = ctop;
    for (size_t s = 0; s < ns; s++) if (p->syms[s].type == 'c' && !p->syms[s].retained && cleared_each_run(p, A, s)) cplace(s);
    p->cclear_hi = ctop;
    for (size_t s = 0; s < ns; s++) if (p->syms[s].type == 'c' && !p->syms[s].retained && !cleared_each_run(p, A, s)) cplace(s);
    for (size_t e = 0; e < p->ir.exprs.size(); e++) {
        const ExprNode &x = p->ir.exprs[e];
        if (x.kind != kExprString) continue;
        (*const_creg)[e] = int32_t(proto->cregs.size());
        proto->cregs.push_back(LangCharReg{ctop, x.text_len});
        cconsts->push_back({ctop, host_ir_text(p->ir, x)});
        ctop += x.text_len;
    }
    return ctop;
}

// The arrays' elements (their cells) in proto; each array symbol's index among them.
std::map<int32_t, int32_t> array_layout(const LangProgram *p, const Analysis &A, LangCode *proto) {
    std::map<int32_t, int32_t> array_ids;
    for (auto &kv : A.arrays) {
        LangArray a;
        a.first = int32_t(proto->elements.size());
        a.n = int32_t(kv.second.elems.size());
        a.lo = kv.second.lo;
        a.symbol = kv.first;
        a.lanes = kv.second.elems.empty() ? 0 : patterns_lanes(p, p->syms[size_t(kv.second.elems[0])].pattern);
        for (int32_t el : kv.second.elems) proto->elements.push_back(p->syms[size_t(el)].cell);
        array_ids[kv.first] = int32_t(proto->arrays.size());
        proto->arrays.push_back(a);
    }
    return array_ids;
}

// The two code streams (values, jets) over one temporary region that starts after the
// layout; the frame's and the character area's sizes, and the widest pattern.
struct StreamInputs {
    const LangCode *proto;
    Constants *constants;
    std::vector<int32_t> *sym_creg, *const_creg;
    const std::map<int32_t, int32_t> *array_ids;
    const ConstFold *fold;
    int32_t temp_base, ctemp_base;
};

void code_streams(LangProgram *p, Analysis &A, const StreamInputs &in, VariantSources *sources) {
    int32_t temp_max = in.temp_base, ctemp_max = in.ctemp_base;
    A.node_pat.assign(p->ir.exprs.size(), -1);
    for (int pass = 0; pass < 2; pass++) {
        LangCode &code = pass == 0 ? p->value_code : p->jet_code;
        code = *in.proto;
        Cg g;
        g.p = p;
        g.A = &A;
        g.code = &code;
        g.jets = pass == 1;
        g.temp_top = in.temp_base;
        g.ctemp_top = in.ctemp_base;
        g.consts = &in.constants->cells;
        g.sym_creg = in.sym_creg;
        g.const_creg = in.const_creg;
        g.array_ids = *in.array_ids;
        g.fold = in.fold;
        if (pass == 1) g.sources = sources;
        if (pass == 1) {
            // Errors are reported once, from the first stream.
            int ec = p->error_count;
            size_t mc = p->messages.size();
            code_program(g);
            p->error_count = ec;
            p->messages.resize(mc);
        } else {
            code_program(g);
        }
        temp_max = std::max(temp_max, g.temp_top);
        ctemp_max = std::max(ctemp_max, g.ctemp_top);
    }
    p->frame_size = temp_max;
    p->char_size = ctemp_max;
    p->max_lanes = 1;
    for (const LangPattern &pt : p->patterns) p->max_lanes = std::max(p->max_lanes, pt.lanes);
}

// Initial frame: missing everywhere, constants, retained initial values; the character
// area blank but for the constants and initial texts.
void initial_values(LangProgram *p, const Analysis &A, const Constants &constants,
                    const std::vector<std::pair<int32_t, std::string>> &cconsts) {
    p->frame_init.assign(size_t(p->frame_size), lang_missing());
    for (auto &cv : constants.values) p->frame_init[size_t(cv.first)] = cv.second;
    p->char_init.assign(size_t(p->char_size), ' ');
    // An empty constant ('') may sit at the very end of the area, where no byte is addressable.
    for (auto &cc : cconsts)
        if (!cc.second.empty()) std::memcpy(&p->char_init[size_t(cc.first)], cc.second.data(), cc.second.size());
    for (size_t s = 0; s < p->syms.size(); s++) {
        const LangSymInfo &si = p->syms[s];
        if (si.type == 'n') {
            int32_t L = patterns_lanes(p, si.pattern);
            double v = (si.has_initial && !si.initial.empty()) ? si.initial[0] : lang_missing();
            p->frame_init[size_t(si.cell)] = v;
            // A symbol no statement computes gets lanes only by sharing an array with
            // derivative variables: its value comes from the data or the module, so its
            // derivatives are those of a constant, whatever value the run finds.
            const bool computed = A.assigned[s] || si.hidden;
            for (int32_t k = 1; k <= L; k++)
                p->frame_init[size_t(si.cell + k)] = computed && lang_is_missing(v) ? lang_missing() : 0.0;
        } else if (si.has_initial) {
            size_t n = std::min(si.initial_text.size(), size_t(si.char_length));
            if (n > 0) std::memcpy(&p->char_init[size_t(si.cell)], si.initial_text.data(), n);
        }
    }
}

// The cells a run sets up besides the cleared region: the lanes of input variables the
// statements assign, the redirected symbols' cells, and the derivative seeds.
void run_setup_cells(LangProgram *p, const Analysis &A) {
    const size_t ns = p->syms.size();
    // An input variable is read afresh for every observation, value only: when the
    // statements assign it, its lanes must start each run as those of a constant, not as
    // the previous observation left them (or missing, before any).
    p->lane_resets.clear();
    for (size_t s = 0; s < ns; s++) {
        const LangSymInfo &si = p->syms[s];
        const int32_t L = si.type == 'n' ? patterns_lanes(p, si.pattern) : 0;
        if (L == 0 || si.input_var <= 0 || si.retained || !A.assigned[s]) continue;
        for (int32_t k = 1; k <= L; k++) p->frame_init[size_t(si.cell + k)] = 0.0;
        p->lane_resets.push_back(si.cell + 1);
        p->lane_resets.push_back(L);
    }
    p->redirect_cells.clear();
    for (size_t s = 0; s < ns; s++)
        if (p->syms[s].type == 'n' && p->syms[s].redirect) p->redirect_cells.push_back({p->syms[s].cell, p->syms[s].redirect});
    p->seeds.assign(p->vars.size(), -1);
    for (size_t v = 0; v < p->vars.size(); v++) {
        int32_t s = p->vars[v];
        const LangSymInfo &si = p->syms[size_t(s)];
        if (si.type != 'n' || si.pattern == 0) continue;
        const LangPattern &pt = p->patterns[size_t(si.pattern)];
        if (pt.lanes == 0) continue;
        int32_t pos = int32_t(std::lower_bound(pt.vars.begin(), pt.vars.end(), int32_t(v)) - pt.vars.begin());
        // A variable depends on itself: its own pattern holds it.
        VT_ASSERT(size_t(pos) < pt.vars.size() && pt.vars[size_t(pos)] == int32_t(v));
        for (int32_t k = 1; k <= pt.lanes; k++) p->frame_init[size_t(si.cell + k)] = 0.0;
        p->frame_init[size_t(si.cell + 1 + pos)] = 1.0;
        p->seeds[v] = si.cell + 1 + pos;
    }
}

}  // namespace

int host_lang_finalize(LangProgram *p) {
    host_lang_sync_symbols(p);
    int errors_before = p->error_count;
    p->patterns.assign(1, LangPattern());
    Analysis A;
    analyse_lanes(p, A);
    int32_t top = numeric_layout(p, A);
    Constants constants;
    ConstFold fold;
    fold_constants(p->ir, &fold);
    constants_layout(p, fold, &constants, &top);
    std::vector<int32_t> sym_creg(p->syms.size(), -1), const_creg(p->ir.exprs.size(), -1);
    std::vector<std::pair<int32_t, std::string>> cconsts;
    LangCode proto;
    const int32_t ctop = character_layout(p, A, &proto, &sym_creg, &const_creg, &cconsts);
    const std::map<int32_t, int32_t> array_ids = array_layout(p, A, &proto);
    VariantSources sources;
    code_streams(p, A, {&proto, &constants, &sym_creg, &const_creg, &array_ids, &fold, top, ctop}, &sources);
    initial_values(p, A, constants, cconsts);
    run_setup_cells(p, A);
    p->finalized = p->error_count == errors_before;
    for (LangVariant &v : p->variants) v = LangVariant();
    if (p->finalized) variants_build(p, A, sources);
    if (p->finalized) {
        host_lang_plan_setup(p, &p->value_code, nullptr);
        host_lang_plan_setup(p, &p->jet_code, nullptr);
        for (LangVariant &v : p->variants)
            if (v.built) host_lang_plan_setup(p, &v.code, &v);
    }
    if (p->finalized) check_layout(p);
    return p->error_count - errors_before;
}

// Cell of a result: the base symbol's lane for the multiset.
int32_t host_lang_result_cell(const LangProgram *p, int32_t result) {
    const LangResult &r = p->results[size_t(result)];
    const LangSymInfo &si = p->syms[size_t(r.symbol)];
    const LangPattern &pt = p->patterns[size_t(si.pattern)];
    int32_t pos[3] = {0, 0, 0};
    for (int k = 0; k < r.order; k++) {
        auto it = std::lower_bound(pt.vars.begin(), pt.vars.end(), r.vars[k]);
        if (it == pt.vars.end() || *it != r.vars[k]) return -1;
        pos[k] = int32_t(it - pt.vars.begin());
    }
    int32_t lane = patterns_lane(pt, r.order, pos);
    return lane < 0 ? -1 : si.cell + 1 + lane;
}

