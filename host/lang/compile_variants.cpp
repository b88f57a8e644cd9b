// The code variants of the derivative stream: for runs that need only some derivative lanes
// (the random effects' first and second derivatives in a mode search, the first
// derivatives alone), the jet code with each jet cut down to the lanes of the multisets
// the variant keeps. Instructions, frame cells and operand kinds stay the jet code's.
#include <algorithm>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "host/lang/bytecode.h"
#include "host/lang/compile_internal.h"

namespace {

// What a variant keeps: multisets of at most max_order variables, and with effects_only
// only variables that are not model parameters.
struct VariantSpec {
    bool effects_only;
    int32_t max_order;
};
const VariantSpec kSpecs[kLangVariantCount] = {
    {true, 2},    // kProgramRunEffectDerivatives
    {false, 1},   // kProgramRunFirstDerivatives
};

struct Builder {
    LangProgram *p;
    VariantSpec spec;
    LangCode *code;
    std::vector<int32_t> of;   // full pattern -> variant pattern (-1 not made yet)
    std::map<std::tuple<std::vector<int32_t>, std::vector<int32_t>, std::vector<int32_t>>, int32_t> ids;
    std::map<std::pair<int32_t, int32_t>, int32_t> map_ids;
    bool ok = true;
};

bool keep_var(const Builder &b, int32_t v) {
    return !b.spec.effects_only || size_t(v) >= b.p->var_is_param.size() || !b.p->var_is_param[size_t(v)];
}

// The variant of a full pattern: its kept variables, pairs and triples in the full order,
// so that the variant's lanes are a subsequence of the full ones. Equal variants share an
// id (operands of one layout then need no lane map); none left is pattern 0.
int32_t variant_of(Builder &b, int32_t full) {
    if (b.of[size_t(full)] >= 0) return b.of[size_t(full)];
    const LangPattern P = b.p->patterns[size_t(full)];
    const int32_t pm = int32_t(P.vars.size());
    LangPattern Q;
    std::vector<int32_t> pos(P.vars.size(), -1), pair_lane(size_t(P.n2), -1);
    for (int32_t i = 0; i < pm; i++)
        if (keep_var(b, P.vars[size_t(i)])) {
            pos[size_t(i)] = int32_t(Q.vars.size());
            Q.vars.push_back(P.vars[size_t(i)]);
        }
    const int32_t m = int32_t(Q.vars.size());
    if (b.spec.max_order >= 2)
        for (int32_t q = 0; q < P.n2; q++) {
            int32_t i = pos[size_t(P.l2[size_t(2 * q)])], j = pos[size_t(P.l2[size_t(2 * q + 1)])];
            if (i < 0 || j < 0) continue;
            pair_lane[size_t(q)] = m + Q.n2++;
            Q.l2.push_back(i);
            Q.l2.push_back(j);
        }
    if (b.spec.max_order >= 3)
        for (int32_t q = 0; q < P.n3; q++) {
            const int32_t *e = &P.l3[size_t(6 * q)];
            int32_t i = pos[size_t(e[0])], j = pos[size_t(e[1])], k = pos[size_t(e[2])];
            if (i < 0 || j < 0 || k < 0) continue;
            int32_t f[6] = {i, j, k, pair_lane[size_t(e[3] - pm)], pair_lane[size_t(e[4] - pm)],
                            pair_lane[size_t(e[5] - pm)]};
            Q.l3.insert(Q.l3.end(), f, f + 6);
            Q.n3++;
        }
    Q.lanes = m + Q.n2 + Q.n3;
    int32_t id = 0;
    if (Q.lanes > 0) {
        auto key = std::make_tuple(Q.vars, Q.l2, Q.l3);
        auto it = b.ids.find(key);
        if (it != b.ids.end()) {
            id = it->second;
        } else {
            id = int32_t(b.p->patterns.size());
            b.p->patterns.push_back(Q);
            b.ids.emplace(key, id);
        }
    }
    b.of[size_t(full)] = id;
    return id;
}

// Lane of a multiset (program variables, ascending) in a pattern, or -1.
int32_t lane_of(const LangPattern &P, int32_t order, const int32_t *vars) {
    int32_t pos[3] = {0, 0, 0};
    for (int32_t k = 0; k < order; k++) {
        auto it = std::lower_bound(P.vars.begin(), P.vars.end(), vars[k]);
        if (it == P.vars.end() || *it != vars[k]) return -1;
        pos[k] = int32_t(it - P.vars.begin());
    }
    return patterns_lane(P, order, pos);
}

// The multiset of lane t of a pattern.
int32_t lane_vars(const LangPattern &P, int32_t t, int32_t *vars) {
    const int32_t m = int32_t(P.vars.size());
    if (t < m) {
        vars[0] = P.vars[size_t(t)];
        return 1;
    }
    if (t < m + P.n2) {
        const int32_t q = t - m;
        vars[0] = P.vars[size_t(P.l2[size_t(2 * q)])];
        vars[1] = P.vars[size_t(P.l2[size_t(2 * q + 1)])];
        return 2;
    }
    const int32_t *e = &P.l3[size_t(6 * (t - m - P.n2))];
    for (int k = 0; k < 3; k++) vars[k] = P.vars[size_t(e[k])];
    return 3;
}

// An operand's lane map in the variant. The full code's kind is kept: an operand without
// lanes stays without (kMapNone), and one with lanes keeps lanes even when the variant left
// it none (an empty map reads zeros), so that the executor takes the same rule.
int32_t variant_map(Builder &b, int32_t full_map, int32_t src_full, int32_t dst) {
    if (full_map == kMapNone) return kMapNone;
    int32_t src = variant_of(b, src_full);
    if (src == dst) return kMapSame;
    auto key = std::make_pair(src, dst);
    auto it = b.map_ids.find(key);
    if (it != b.map_ids.end()) return it->second;
    const int32_t start = int32_t(b.code->maps.size());
    const LangPattern &S = b.p->patterns[size_t(src)], &D = b.p->patterns[size_t(dst)];
    for (int32_t t = 0; t < S.lanes; t++) {
        int32_t vars[3];
        int32_t order = lane_vars(S, t, vars);
        int32_t at = lane_of(D, order, vars);
        if (at < 0) b.ok = false;
        b.code->maps.push_back(std::max(at, 0));
    }
    b.map_ids.emplace(key, start);
    return start;
}

bool is_cleared(const Analysis &A, const LangSymInfo &si, size_t s) {
    return A.assigned[s] && !si.retained && si.input_var <= 0 && !si.redirect;
}

bool build_one(LangProgram *p, Analysis &A, const VariantSources &g, const VariantSpec &spec, LangVariant *v) {
    const size_t full_patterns = p->patterns.size();
    Builder b;
    b.p = p;
    b.spec = spec;
    b.code = &v->code;
    b.of.assign(full_patterns, -1);
    b.of[0] = 0;
    // Lanes that outlive a run would be read in the other layout by the next run of the
    // other code: a symbol with lanes must be cleared at every run, or be a derivative
    // variable whose lanes the code never writes.
    std::vector<uint8_t> is_var(p->syms.size(), 0);
    for (int32_t s : p->vars) is_var[size_t(s)] = 1;
    for (size_t s = 0; s < p->syms.size(); s++) {
        const LangSymInfo &si = p->syms[s];
        if (si.type != 'n' || patterns_lanes(p, si.pattern) == 0) continue;
        if (A.assigned[s] && !is_cleared(A, si, s)) return false;
    }
    *b.code = p->jet_code;
    bool smaller = false;
    for (size_t k = 0; k < b.code->jops.size(); k++) {
        LangJetOp &j = b.code->jops[k];
        const int32_t dst = variant_of(b, j.pat);
        // Copied, not referenced: the operands' variants below may add patterns and move them.
        const int32_t dst_lanes = p->patterns[size_t(dst)].lanes;
        const int32_t dst_m = int32_t(p->patterns[size_t(dst)].vars.size());
        smaller = smaller || dst_lanes < j.lanes;
        j.a_map = variant_map(b, j.a_map, g.jop_src[2 * k], dst);
        j.a_lanes = j.a_map == kMapNone ? 0 : patterns_lanes(p, variant_of(b, g.jop_src[2 * k]));
        j.b_map = g.jop_src[2 * k + 1] < 0 ? kMapNone : variant_map(b, j.b_map, g.jop_src[2 * k + 1], dst);
        j.b_lanes = j.b_map == kMapNone ? 0 : patterns_lanes(p, variant_of(b, g.jop_src[2 * k + 1]));
        j.pat = dst;
        j.m = dst_m;
        j.lanes = dst_lanes;
    }
    for (const auto &z : g.zero_pats) b.code->instrs[size_t(z.first)].c = patterns_lanes(p, variant_of(b, z.second));
    for (LangArray &a : b.code->arrays) {
        auto it = A.arrays.find(a.symbol);
        if (it == A.arrays.end() || it->second.elems.empty()) continue;
        a.lanes = patterns_lanes(p, variant_of(b, p->syms[size_t(it->second.elems[0])].pattern));
    }
    // A derivative variable's own lanes are its seed: the variant must find it where the
    // initial frame put it (the full pattern's lane), and zeros in its other lanes.
    for (size_t vi = 0; vi < p->vars.size(); vi++) {
        const LangSymInfo &si = p->syms[size_t(p->vars[vi])];
        if (si.type != 'n' || si.pattern == 0) continue;
        const LangPattern &Q = p->patterns[size_t(variant_of(b, si.pattern))];
        for (int32_t t = 0; t < Q.lanes; t++) {
            const bool seed = t < int32_t(Q.vars.size()) && Q.vars[size_t(t)] == int32_t(vi);
            if (p->frame_init[size_t(si.cell + 1 + t)] != (seed ? 1.0 : 0.0)) return false;
        }
    }
    // The module reads results at their cells in the full layout: the kept ones are moved
    // there after a run, the others are set missing. Results of the CONTRAST and PREDICT
    // expressions are left alone (variants run the model's expressions only).
    std::vector<std::pair<int32_t, int32_t>> moves;
    for (size_t r = 0; r < p->results.size(); r++) {
        const LangResult &res = p->results[r];
        const LangSymInfo &si = p->syms[size_t(res.symbol)];
        // A derivative variable's own lanes are constants of the initial frame, which no
        // code writes: they stay where the module reads them.
        if (si.hidden > kHiddenModel + 1 || is_var[size_t(res.symbol)]) continue;
        const int32_t to = host_lang_result_cell(p, int32_t(r));
        if (to < 0) continue;
        bool kept = res.order <= spec.max_order;
        for (int32_t k = 0; k < res.order; k++) kept = kept && keep_var(b, res.vars[k]);
        if (!kept) {
            // A symbol cleared at every run still has the missing value in lanes past those
            // the variant writes.
            const int32_t written = patterns_lanes(p, variant_of(b, si.pattern));
            if (!is_cleared(A, si, size_t(res.symbol)) || to - si.cell - 1 < written) v->unset.push_back(to);
            continue;
        }
        const int32_t lane = lane_of(p->patterns[size_t(variant_of(b, si.pattern))], res.order, res.vars);
        if (lane < 0) return false;
        const int32_t from = si.cell + 1 + lane;
        if (from != to) moves.push_back({from, to});
    }
    // A kept lane's place in the full layout is never before its place in the variant, so
    // moving the highest source first never overwrites a source still to be moved.
    std::sort(moves.begin(), moves.end(), [](const auto &x, const auto &y) { return x.first > y.first; });
    for (size_t i = 0; i < moves.size(); i++) {
        if (moves[i].second < moves[i].first) return false;
        for (size_t k = i + 1; k < moves.size(); k++)
            if (moves[k].first == moves[i].second) return false;
        v->moves.push_back(moves[i].first);
        v->moves.push_back(moves[i].second);
    }
    return b.ok && smaller;
}

}  // namespace

void variants_build(LangProgram *p, Analysis &A, const VariantSources &g) {
    for (int k = 0; k < kLangVariantCount; k++) {
        LangVariant &v = p->variants[k];
        v = LangVariant();
        // A variant that cannot be made, or saves nothing, leaves its runs to the jet code.
        v.built = build_one(p, A, g, kSpecs[k], &v);
        if (!v.built) v = LangVariant();
    }
}
