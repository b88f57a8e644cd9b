// Derivative code the objective needs: requests for the log-likelihood's first, second and
// third derivatives and for the covariance expressions, the checks that every random effect
// reaches the log-likelihood, every parameter the objective, and no covariance depends on an
// effect, the value slots where a run leaves its values, and the compiler listings.
#include <cstring>

#include "module/module.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

DerivRequest *request(ProcContext *ctx, ExprList *functions, ExprList *variables, int tag) {
    auto *r = static_cast<DerivRequest *>(vt_setup_alloc(sizeof(DerivRequest)));
    host_derivatives(r, functions, variables, tag, static_cast<int>(sizeof(DerivRequest)), 1, 0, ctx->compile_area);
    vt_check_compile_error(ctx);
    if (vt_stmt_flag(vt_parse_result()->first, kVtProcFlagListder)) host_xref_add(r, 0, ctx->compile_area);
    return r;
}

// An array of value addresses for a list, filled when the compile ends; the list keeps it
// (ExprList.value_slots), so a caller that reads it through the list may drop the result.
double **value_slots(ProcContext *ctx, ExprList *list) {
    if (!list) return nullptr;
    auto **slots = static_cast<double **>(vt_setup_alloc(sizeof(double *) * (list->count > 0 ? list->count : 1)));
    host_list_value_slots(list, slots, ctx->compile_area);
    vt_check_compile_error(ctx);
    return slots;
}

// A message about a random effect points at its name in its RANDOM statement.
VtPlace effect_place(const ProcContext *ctx, const ProgramSymbol *effect) {
    for (int l = 0; l < ctx->n_random; l++) {
        const RandomLevel *lv = ctx->levels[l];
        for (int e = 0; e < lv->effect_names.count; e++) {
            if (lv->effect_names.entries[e] != effect) continue;
            const OptionSlot *names = vt_slot(lv->statement, kVtRandomSlotEffects);
            const auto *items = names ? static_cast<const SlotItem *>(names->items) : nullptr;
            return vt_place(items && e < names->count ? &items[e] : nullptr, lv->statement);
        }
    }
    return vt_proc_place();
}

// The first statement of a kind (CONTRAST, ESTIMATE), where an error of their merged
// expressions points.
VtPlace first_statement_place(const char *name) {
    ParsedStatement *node = nullptr;
    for (ParsedStatement *s = name ? vt_parse_result()->first : nullptr; s && !node; s = s->next)
        if (std::memcmp(s->name, name, std::strlen(name)) == 0) node = s;
    return node ? vt_place(node) : vt_proc_place();
}

bool predict_present() {
    ParsedStatement *node = nullptr;
    return vt_statements("PREDICT", &node) > 0;
}

// The effects reached by first-derivative results (variables at n and above); with `collect`
// those results join `effect_results`. An effect the log-likelihood does not depend on is
// a statement error that names it.
void check_coverage(ProcContext *ctx, const DerivRequest *r, int n, const ExprList *vars, int q, bool collect,
                    ExprList *effect_results) {
    int reached = 0;
    for (int k = 0; k < r->results.count; k++) {
        if (r->wrt[k] < n) continue;
        reached++;
        if (collect) vt_list_add(ctx, effect_results, r->results.entries[k]);
    }
    if (reached >= q) return;
    for (int e = 0; e < q; e++) {
        bool found = false;
        for (int k = 0; k < r->results.count && !found; k++) found = r->wrt[k] == n + e;
        if (!found) {
            const ProgramSymbol *s = vars->entries[n + e];
            vt_setup_fail_at(ctx, effect_place(ctx, s), kStatusStatements, kVtMsgEffectUnused,
                             static_cast<int>(s->name_len), s->name);
        }
    }
}

void variable_lists(ProcContext *ctx) {
    const int n = ctx->n_params;
    if (ctx->n_random == 0) {
        ctx->nolevel_vars = vt_new_list(ctx, n);
        for (int i = 0; i < n; i++) vt_list_add(ctx, ctx->nolevel_vars, ctx->param_list->entries[i]);
        return;
    }
    int offset = 0;
    for (int l = 0; l < ctx->n_random; l++) {
        RandomLevel *lv = ctx->levels[l];
        lv->vars = vt_new_list(ctx, n + lv->n_effects);
        for (int i = 0; i < n; i++) vt_list_add(ctx, lv->vars, ctx->param_list->entries[i]);
        for (int e = 0; e < lv->n_effects; e++) vt_list_add(ctx, lv->vars, lv->effect_names.entries[e]);
        lv->effect_offset = offset;
        offset += lv->n_effects;
    }
    if (ctx->n_random > 1 && !ctx->cmpderseq) {
        ctx->joint_vars = vt_new_list(ctx, n + offset);
        ctx->joint_effects = vt_new_list(ctx, offset);
        for (int i = 0; i < n; i++) vt_list_add(ctx, ctx->joint_vars, ctx->param_list->entries[i]);
        for (int l = 0; l < ctx->n_random; l++) {
            RandomLevel *lv = ctx->levels[l];
            for (int e = 0; e < lv->n_effects; e++) {
                vt_list_add(ctx, ctx->joint_vars, lv->effect_names.entries[e]);
                vt_list_add(ctx, ctx->joint_effects, lv->effect_names.entries[e]);
            }
        }
    }
}

void firo_requests(ProcContext *ctx) {
    const int n = ctx->n_params;
    for (int l = 0; l < ctx->n_random; l++) {
        RandomLevel *lv = ctx->levels[l];
        lv->firo_request = request(ctx, ctx->firo_list, lv->vars, 101 + l);
        lv->firo_d1_exprs = &lv->firo_request->results;
        lv->firo_dvalues = value_slots(ctx, lv->firo_d1_exprs);
        if (ctx->re_second_derivs) lv->d1_effect_exprs = vt_new_list(ctx, lv->n_effects);
        // Both FIRO arguments may depend on an effect: count the effects reached.
        int q = lv->n_effects;
        for (int e = 0; e < q; e++) {
            bool found = false;
            for (int k = 0; k < lv->firo_request->results.count && !found; k++) found = lv->firo_request->wrt[k] == n + e;
            if (!found) {
                const ProgramSymbol *s = lv->vars->entries[n + e];
                vt_setup_fail_at(ctx, effect_place(ctx, s), kStatusStatements, kVtMsgEffectUnused,
                                 static_cast<int>(s->name_len), s->name);
            }
        }
        if (ctx->re_second_derivs)
            for (int k = 0; k < lv->firo_request->results.count; k++)
                if (lv->firo_request->wrt[k] >= n) vt_list_add(ctx, lv->d1_effect_exprs, lv->firo_request->results.entries[k]);
    }
}

void loglik_requests(ProcContext *ctx) {
    const int n = ctx->n_params;
    const bool joint = ctx->n_random > 1 && !ctx->cmpderseq;
    if (ctx->n_random == 0) {
        if (n > 0) {
            ctx->deriv_request = request(ctx, ctx->ll_list, ctx->nolevel_vars, 101);
            ctx->nolevel_d1_exprs = &ctx->deriv_request->results;
            ctx->grad_values = value_slots(ctx, ctx->nolevel_d1_exprs);
        }
    } else if (!joint) {
        for (int l = 0; l < ctx->n_random; l++) {
            RandomLevel *lv = ctx->levels[l];
            if (lv->n_effects + n == 0) continue;
            lv->d1_request = request(ctx, ctx->ll_list, lv->vars, 101 + l);
            if (lv->d1_request->results.count > 0) {
                lv->d1_exprs = &lv->d1_request->results;
                lv->d1_slots = value_slots(ctx, lv->d1_exprs);
            }
        }
    } else if (ctx->joint_vars->count > 0) {
        ctx->joint_d1 = request(ctx, ctx->ll_list, ctx->joint_vars, 101);
    }
    if (ctx->n_random == 0) return;

    if (ctx->method != kVtMethodDiscrete) ctx->re_second_derivs = ctx->adaptive || ctx->re_out[0] || predict_present();
    if (joint) {
        if (ctx->re_second_derivs) ctx->joint_d1_effect_exprs = vt_new_list(ctx, ctx->joint_effects->count);
        if (ctx->joint_d1)
            check_coverage(ctx, ctx->joint_d1, n, ctx->joint_vars, ctx->joint_effects->count, ctx->re_second_derivs,
                           ctx->joint_d1_effect_exprs);
    } else {
        for (int l = 0; l < ctx->n_random; l++) {
            RandomLevel *lv = ctx->levels[l];
            if (ctx->re_second_derivs) lv->d1_effect_exprs = vt_new_list(ctx, lv->n_effects);
            if (lv->d1_request)
                check_coverage(ctx, lv->d1_request, n, lv->vars, lv->n_effects, ctx->re_second_derivs, lv->d1_effect_exprs);
        }
    }
    if (!ctx->re_second_derivs) return;

    ctx->third_derivs = ctx->adaptive_scale;
    ctx->mixed_derivs = ctx->adaptive_scale || (ctx->optrec && ctx->optrec->fd_code == 0) || predict_present() || ctx->re_out[0];
    if (joint) {
        ctx->joint_d2 = request(ctx, ctx->joint_d1_effect_exprs, ctx->mixed_derivs ? ctx->joint_vars : ctx->joint_effects, 201);
        ctx->joint_d2_exprs = &ctx->joint_d2->results;
        value_slots(ctx, ctx->joint_d2_exprs);
        if (ctx->third_derivs && ctx->joint_d2_exprs->count > 0) {
            ctx->joint_d3 = request(ctx, ctx->joint_d2_exprs, ctx->joint_effects, 301);
            // The outer gradient reads them across the levels, which the levels' views leave out.
            if (vt_nested_gradient_for(ctx)) value_slots(ctx, &ctx->joint_d3->results);
        }
        return;
    }
    for (int l = 0; l < ctx->n_random; l++) {
        RandomLevel *lv = ctx->levels[l];
        lv->d2_request = request(ctx, lv->d1_effect_exprs, ctx->mixed_derivs ? lv->vars : &lv->effect_names, 201 + l);
        lv->d2_exprs = &lv->d2_request->results;
        value_slots(ctx, lv->d2_exprs);
        if (ctx->third_derivs && lv->d2_exprs->count > 0) {
            lv->d3_request = request(ctx, lv->d2_exprs, &lv->effect_names, 301 + l);
            lv->d3_exprs = &lv->d3_request->results;
            value_slots(ctx, lv->d3_exprs);
        }
    }
}

// The joint results seen level by level: a view request per level holds the results by a
// parameter and by the level's own effects, positioned as the level's own request would
// position them (n + local effect over parameters and effects, the local effect over effects
// only), with functions rebased to the level's own first-derivative functions. `fn_effect`
// maps a joint function index to its joint effect.
struct ViewIndex {
    int n, offset, q;
    // Joint variable position to the level's, or -1 when it is another level's effect.
    int var(int wrt, bool with_params) const {
        if (with_params && wrt < n) return wrt;
        int e = with_params ? wrt - n : wrt;
        if (e < offset || e >= offset + q) return -1;
        return (with_params ? n : 0) + e - offset;
    }
};

DerivRequest *level_view(ProcContext *ctx, const DerivRequest *joint, const ViewIndex &vi, bool with_params,
                         const int32_t *fn_effect, int32_t *positions) {
    auto *v = static_cast<DerivRequest *>(vt_setup_alloc(sizeof(DerivRequest)));
    const int count = joint->results.count;
    host_list_init(&v->results, count, ctx->compile_area);
    vt_check_compile_error(ctx);
    v->wrt = static_cast<int32_t *>(vt_setup_alloc(sizeof(int32_t) * (count ? count : 1)));
    v->func = static_cast<int32_t *>(vt_setup_alloc(sizeof(int32_t) * (count ? count : 1)));
    v->tag = joint->tag;
    v->kind = joint->kind;
    for (int k = 0; k < count; k++) {
        int wrt = vi.var(joint->wrt[k], with_params);
        if (wrt < 0) continue;
        int func = joint->func[k];
        if (fn_effect) {
            int e = fn_effect[func] - vi.offset;
            if (e < 0 || e >= vi.q) continue;
            func = e;
        }
        int at = v->results.count;
        vt_list_add(ctx, &v->results, joint->results.entries[k]);
        v->wrt[at] = wrt;
        v->func[at] = func;
        if (positions && wrt >= vi.n) positions[wrt - vi.n] = k;
    }
    return v;
}

// Joint effect of each function of a request built on a list of first-derivative results
// by effect (joint index of the effect, counted from 0).
int32_t *effects_of_functions(const DerivRequest *d1, int n, const ExprList *functions) {
    auto *map = static_cast<int32_t *>(vt_setup_alloc(sizeof(int32_t) * (functions->count ? functions->count : 1)));
    for (int f = 0; f < functions->count; f++) {
        map[f] = -1;
        for (int k = 0; k < d1->results.count; k++)
            if (d1->results.entries[k] == functions->entries[f]) map[f] = d1->wrt[k] - n;
    }
    return map;
}

void joint_views(ProcContext *ctx) {
    if (!ctx->joint_d1) return;
    const int n = ctx->n_params;
    int32_t *d2_fn = ctx->joint_d2 ? effects_of_functions(ctx->joint_d1, n, ctx->joint_d1_effect_exprs) : nullptr;
    // A third-derivative function is a second-derivative result: its effect is that of the
    // first-derivative function it came from.
    int32_t *d3_fn = nullptr;
    if (ctx->joint_d3) {
        d3_fn = static_cast<int32_t *>(vt_setup_alloc(sizeof(int32_t) * (ctx->joint_d2_exprs->count + 1)));
        for (int k = 0; k < ctx->joint_d2_exprs->count; k++) d3_fn[k] = d2_fn[ctx->joint_d2->func[k]];
    }
    for (int l = 0; l < ctx->n_random; l++) {
        RandomLevel *lv = ctx->levels[l];
        ViewIndex vi{n, lv->effect_offset, lv->n_effects};
        lv->joint_pos = static_cast<int32_t *>(vt_setup_alloc(sizeof(int32_t) * (lv->n_effects ? lv->n_effects : 1)));
        lv->d1_request = level_view(ctx, ctx->joint_d1, vi, true, nullptr, lv->joint_pos);
        lv->d1_exprs = &lv->d1_request->results;
        lv->d1_slots = value_slots(ctx, lv->d1_exprs);
        if (ctx->joint_d2) {
            lv->d2_request = level_view(ctx, ctx->joint_d2, vi, ctx->mixed_derivs, d2_fn, nullptr);
            lv->d2_exprs = &lv->d2_request->results;
            value_slots(ctx, lv->d2_exprs);
        }
        if (ctx->joint_d3) {
            lv->d3_request = level_view(ctx, ctx->joint_d3, vi, false, d3_fn, nullptr);
            lv->d3_exprs = &lv->d3_request->results;
            value_slots(ctx, lv->d3_exprs);
        }
    }
}

// Derivatives of each level's covariance or support expressions by the parameters; a normal
// level's covariance may not depend on a random effect.
void covariance_requests(ProcContext *ctx) {
    const int n = ctx->n_params;
    const bool joint = ctx->n_random > 1 && !ctx->cmpderseq;
    for (int l = 0; l < ctx->n_random; l++) {
        RandomLevel *lv = ctx->levels[l];
        int tag = joint ? 102 + l : 101 + ctx->n_random + l;
        lv->expr_deriv_request = request(ctx, &lv->expr_list, lv->vars, tag);
        lv->expr_deriv_exprs = &lv->expr_deriv_request->results;
        if (lv->dist_kind == kVtDistNormal)
            for (int k = 0; k < lv->expr_deriv_request->results.count; k++)
                if (lv->expr_deriv_request->wrt[k] >= n)
                    vt_setup_fail_at(ctx, vt_place(lv->statement), kStatusError, kVtMsgRandomCovEffect);
    }
    // Nor on another level's effects.
    for (int a = 0; a < ctx->n_random; a++)
        for (int b = 0; b < ctx->n_random; b++) {
            if (a == b) continue;
            const RandomLevel *la = ctx->levels[a], *lb = ctx->levels[b];
            for (int i = 0; i < la->expr_list.count; i++)
                for (int e = 0; e < lb->effect_names.count; e++)
                    if (host_symbol_depends(ctx->compile_area, la->expr_list.entries[i]->number,
                                            lb->effect_names.entries[e]->number, 0, 1))
                        vt_setup_fail_at(ctx, vt_place(la->statement), kStatusError, kVtMsgRandomCovEffect);
        }
}

// Parameters the objective function does not depend on: neither the log-likelihood (or the
// FIRO arguments) nor any RANDOM statement's expressions reach them, not even through a
// condition. The data say nothing about such a parameter and its zero row makes the Hessian
// singular; a name spelled one way in PARMS and another where the model uses it is the usual
// cause, so the warning names them.
void unused_parameters(ProcContext *ctx, bool firo_plain) {
    const int n = ctx->n_params;
    if (n == 0) return;
    auto *used = static_cast<uint8_t *>(vt_setup_alloc(static_cast<size_t>(n)));
    ctx->param_unused = static_cast<uint8_t *>(vt_setup_alloc(static_cast<size_t>(n)));
    auto mark = [ctx, n, used](const ProgramSymbol *s) {
        if (!(s->flags[0] & kPsym1Parameter)) return;
        for (int i = 0; i < n; i++)
            if (ctx->param_list->entries[i]->number == s->number) used[i] = 1;
    };
    auto reach = [ctx, &mark](const ExprList *roots) {
        for (int k = 0; roots && k < roots->count; k++) {
            ProgramSymbol *root = roots->entries[k];
            mark(root);   // a RANDOM statement may name a parameter itself
            if (host_symbol_deps_first(ctx->compile_area, root, 0, 1, 0) == 0) continue;
            for (ProgramSymbol *s = host_symbol_deps_next(ctx->compile_area, root, nullptr, 0, 1); s;
                 s = host_symbol_deps_next(ctx->compile_area, root, s, 0, 1))
                mark(s);
        }
    };
    if (!firo_plain) reach(ctx->ll_list);
    if (ctx->method == kVtMethodFiro) reach(ctx->firo_list);
    for (int l = 0; l < ctx->n_random; l++) reach(&ctx->levels[l]->expr_list);
    int n_unused = 0;
    auto **unused = static_cast<ProgramSymbol **>(vt_setup_alloc(sizeof(ProgramSymbol *) * static_cast<size_t>(n)));
    for (int i = 0; i < n; i++)
        if (!used[i]) {
            unused[n_unused++] = ctx->param_list->entries[i];
            ctx->param_unused[i] = 1;
        }
    if (n_unused > 0) vt_parameters_warning(ctx, unused, n_unused, kVtMsgParamUnused, kVtMsgParamsUnused);
}

// Dependencies of an inference statement's expressions by the parameters (and a level's
// effects); purpose says which statements list them. CONTRAST and ESTIMATE (kEvalInference)
// may depend on neither a random effect nor, directly or through the program, a data-set
// variable.
DerivRequest *dependencies(ProcContext *ctx, ExprList *functions, ExprList *variables, EvalPurpose purpose,
                           const char *statement = nullptr) {
    auto *r = static_cast<DerivRequest *>(vt_setup_alloc(sizeof(DerivRequest)));
    ExprList dependents{};
    host_dependencies(r, functions, variables, 20, &dependents, 0, purpose, 1, ctx->compile_area);
    vt_check_compile_error(ctx);
    if (vt_stmt_flag(vt_parse_result()->first, kVtProcFlagListder)) host_xref_add(r, 0, ctx->compile_area);
    if (purpose != kEvalInference) return r;
    if (ctx->n_random > 0)
        for (int k = 0; k < r->results.count; k++)
            if (r->wrt[k] >= ctx->n_params)
                vt_setup_fail_at(ctx, first_statement_place(statement), kStatusStatements, kVtMsgInferenceUsesEffects);
    for (int i = 0; i < dependents.count; i++) {
        ProgramSymbol *s = dependents.entries[i];
        if (s->flags[0] & kPsym1DataSet)
            vt_setup_fail_at(ctx, first_statement_place(statement), kStatusStatements, kVtMsgInferenceUsesData);
        if (host_symbol_deps_first(ctx->compile_area, s, 0, 1, 0) == 0) continue;
        for (ProgramSymbol *t = host_symbol_deps_next(ctx->compile_area, s, nullptr, 0, 1); t;
             t = host_symbol_deps_next(ctx->compile_area, s, t, 0, 1))
            if (t->flags[0] & kPsym1DataSet)
                vt_setup_fail_at(ctx, first_statement_place(statement), kStatusStatements, kVtMsgInferenceUsesData);
    }
    return r;
}

// CONTRAST or ESTIMATE: one request without RANDOM, one per level with it.
DerivRequest *inference_checks(ProcContext *ctx, ExprList *list, const char *statement) {
    if (ctx->n_random == 0) return dependencies(ctx, list, ctx->nolevel_vars, kEvalInference, statement);
    DerivRequest *r = nullptr;
    for (int l = 0; l < ctx->n_random; l++) r = dependencies(ctx, list, ctx->levels[l]->vars, kEvalInference, statement);
    return r;
}

void inference_requests(ProcContext *ctx) {
    const size_t n = static_cast<size_t>(ctx->n_params);
    if (ctx->n_contrast > 0) {
        ctx->contrast_deps = inference_checks(ctx, ctx->contrast_list, "CONTRAST");
        ctx->contrast_dep_values = value_slots(ctx, &ctx->contrast_deps->results);
        ctx->contrast_gradients = static_cast<double *>(vt_setup_alloc(sizeof(double) * (ctx->n_contrast_rows * n + 1)));
    }
    if (ctx->n_estimate > 0 && (ctx->n_random > 0 || n > 0)) {
        ctx->estimate_deps = inference_checks(ctx, ctx->estimate_list, "ESTIMATE");
        ctx->estimate_dep_values = value_slots(ctx, &ctx->estimate_deps->results);
        ctx->estimate_gradients = static_cast<double *>(vt_setup_alloc(sizeof(double) * (ctx->n_estimate * n + 1)));
    }
    if (ctx->n_predict > 0) {
        if (ctx->n_random == 0) {
            if (n > 0) {
                ctx->predict_deps = dependencies(ctx, ctx->predict_list, ctx->nolevel_vars, kEvalPredict);
                ctx->predict_dep_values = value_slots(ctx, &ctx->predict_deps->results);
            }
        } else {
            for (int l = 0; l < ctx->n_random; l++) {
                RandomLevel *lv = ctx->levels[l];
                lv->predict_deps = dependencies(ctx, ctx->predict_list, lv->vars, kEvalPredict);
                lv->predict_dep_values = value_slots(ctx, &lv->predict_deps->results);
            }
        }
    }
}

// Symbols that the covariance expressions depend on and that the program assigns: the first
// data pass checks that they stay constant within a subject.
struct ConstantRecord {
    ConstantRecord *next;
    double number;
    char *text;
    int32_t length;
    ProgramSymbol *symbol;
};

void subject_constants(ProcContext *ctx, RandomLevel *lv) {
    ConstantRecord **tail = reinterpret_cast<ConstantRecord **>(&lv->subject_constants);
    for (int i = 0; i < lv->expr_list.count; i++) {
        ProgramSymbol *root = lv->expr_list.entries[i];
        if (host_symbol_deps_first(ctx->compile_area, root, 0, 1, 0) == 0) continue;
        for (ProgramSymbol *s = host_symbol_deps_next(ctx->compile_area, root, nullptr, 0, 1); s;
             s = host_symbol_deps_next(ctx->compile_area, root, s, 0, 1)) {
            if (s->assign_count <= 0) continue;
            bool known = false;
            for (ConstantRecord *r = static_cast<ConstantRecord *>(lv->subject_constants); r && !known; r = r->next)
                known = r->symbol == s;
            if (known) continue;
            auto *rec = static_cast<ConstantRecord *>(vt_setup_alloc(sizeof(ConstantRecord)));
            rec->symbol = s;
            if (s->type != 'n') {
                rec->length = s->length;
                rec->text = static_cast<char *>(vt_setup_alloc(static_cast<size_t>(s->length > 0 ? s->length : 1)));
            }
            *tail = rec;
            tail = &rec->next;
        }
    }
}

// Whether the level's means and covariance depend on nothing but parameters that the
// statements never assign: then every subject of the level has the same means and G.
bool from_parameters(ProcContext *ctx, const RandomLevel *lv) {
    auto fixed = [](const ProgramSymbol *s) { return (s->flags[0] & (kPsym1Parameter | kPsym1Array)) == kPsym1Parameter && s->assign_count <= 0;
    };
    for (int i = 0; i < lv->expr_list.count; i++) {
        ProgramSymbol *root = lv->expr_list.entries[i];
        // A name on the statement is the symbol itself; an expression is a listed symbol of its own.
        if (root->kind_a != 'e') {
            if (!fixed(root)) return false;
            continue;
        }
        if (host_symbol_deps_first(ctx->compile_area, root, 0, 1, 0) == 0) continue;
        for (ProgramSymbol *s = host_symbol_deps_next(ctx->compile_area, root, nullptr, 0, 1); s;
             s = host_symbol_deps_next(ctx->compile_area, root, s, 0, 1))
            if (!fixed(s)) return false;
    }
    return true;
}

// Whether some element of a normal level's G is not a parameter of its own: an expression
// (a Cholesky factor's products, exp() of a parameter), a constant, or a parameter that
// stands for two elements. Such a G reaches the edge of the semidefinite cone and walks
// along it as freely as inside it.
bool g_through_exprs(const ProcContext *ctx, const RandomLevel *lv) {
    if (lv->dist_kind != kVtDistNormal) return false;
    const int q = lv->n_effects, qq = q * (q + 1) / 2;
    if (lv->expr_list.count != q + qq) return false;
    for (int i = 0; i < qq; i++) {
        const int j = vt_g_element_param(ctx, lv, i);
        if (j < 0) return true;
        for (int k = 0; k < i; k++)
            if (vt_g_element_param(ctx, lv, k) == j) return true;
    }
    return false;
}

}  // namespace

int vt_g_element_param(const ProcContext *ctx, const RandomLevel *lv, int at) {
    const ProgramSymbol *s = lv->expr_list.entries[lv->n_effects + at];
    for (int j = 0; ctx->param_list && j < ctx->n_params; j++)
        if (ctx->param_list->entries[j] == s) return j;
    return -1;
}

void vt_derivative_code(ProcContext *ctx) {
    variable_lists(ctx);
    const bool firo_plain = ctx->method == kVtMethodFiro && !ctx->lb;
    if (firo_plain) {
        ctx->re_second_derivs = ctx->adaptive || ctx->re_out[0] || predict_present();
        firo_requests(ctx);
        if (ctx->re_second_derivs) {
            ctx->mixed_derivs = ctx->re_out[0] || predict_present();
            for (int l = 0; l < ctx->n_random; l++) {
                RandomLevel *lv = ctx->levels[l];
                lv->d2_request = request(ctx, lv->d1_effect_exprs, ctx->mixed_derivs ? lv->vars : &lv->effect_names, 201 + l);
                lv->d2_exprs = &lv->d2_request->results;
                value_slots(ctx, lv->d2_exprs);
            }
        }
    } else {
        loglik_requests(ctx);
        if (ctx->method == kVtMethodFiro) firo_requests(ctx);
        if (ctx->n_random > 1 && !ctx->cmpderseq) joint_views(ctx);
    }
    covariance_requests(ctx);
    unused_parameters(ctx, firo_plain);
    inference_requests(ctx);

    host_list_value_slots(ctx->response_list, &ctx->response_value, ctx->compile_area);
    vt_check_compile_error(ctx);
    vt_grad_record_desc(ctx);

    if (!firo_plain) {
        host_list_value_slots(ctx->ll_list, &ctx->ll_value, ctx->compile_area);
        vt_check_compile_error(ctx);
        if (ctx->variance_list) {
            host_list_value_slots(ctx->variance_list, &ctx->variance_value, ctx->compile_area);
            vt_check_compile_error(ctx);
        }
    }
    if (ctx->method == kVtMethodFiro) ctx->firo_values = value_slots(ctx, ctx->firo_list);
    for (int l = 0; l < ctx->n_random; l++) {
        RandomLevel *lv = ctx->levels[l];
        lv->expr_values = value_slots(ctx, &lv->expr_list);
        value_slots(ctx, lv->expr_deriv_exprs);
        // The data passes keep the previous subject value here: a double or the character value.
        if (lv->subject_type == kVarCharacter && lv->subject_var)
            lv->prev_subject = vt_setup_alloc(static_cast<size_t>(lv->subject_var->length > 0 ? lv->subject_var->length : 1));
        else
            lv->prev_subject = vt_setup_alloc(sizeof(double));
        subject_constants(ctx, lv);
        lv->g_from_parameters = from_parameters(ctx, lv) ? 1 : 0;
        lv->g_through_exprs = g_through_exprs(ctx, lv) ? 1 : 0;
    }
    if (ctx->n_contrast) ctx->contrast_values = value_slots(ctx, ctx->contrast_list);
    if (ctx->n_estimate) ctx->estimate_values = value_slots(ctx, ctx->estimate_list);
    if (ctx->n_predict) ctx->predict_values = value_slots(ctx, ctx->predict_list);
    if (ctx->replicate) {
        host_list_value_slots(ctx->replicate_list, &ctx->replicate_value, ctx->compile_area);
        vt_check_compile_error(ctx);
    }

    const ParsedStatement *proc = vt_parse_result()->first;
    if (vt_stmt_flag(proc, kVtProcFlagListdep)) host_list_derivatives(ctx->compile_area);
    if (vt_stmt_flag(proc, kVtProcFlagList)) host_list_program(ctx->compile_area);
    if (vt_stmt_flag(proc, kVtProcFlagListcode))
        host_list_code(host_make_string("Code Listing", 12), ctx->compile_area);
}
