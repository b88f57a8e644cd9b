// Built-in distributions of the MODEL statement: the log-likelihood statements written into
// the generated-source stream, which the host compiles after the user's statements.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "module/module.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

// Constants as the generated text prints them.
constexpr double kBig = kVtDistResidualLimit;
constexpr double kSmall = 1.110223024625157e-16;
constexpr double kOneMinus = 0.9999999999999999;
constexpr double kFail = kVtDistFailLl;
constexpr double kPi = 3.141592653589793;

// One line: "%*s" takes the next text argument (R response, 1-3 the arguments), "%g" the
// next number in its shortest exact text (B big, S small, O just below one, F failure,
// P pi, L log(2 pi), V SINGVAR).
struct DistLine {
    const char *fmt;
    const char *args;
};

const DistLine kNormal[] = {
    {"_resid = %*s - %*s; _var = %*s;", "R12"},
    {"if (abs(_resid) > %g) or (_var < %g) then _ll = %g;", "BVF"},
    {"else _ll = -0.5*(%g + _resid**2 / _var + log(_var));", "L"},
    {nullptr, nullptr}};
const DistLine kT[] = {
    {"_resid = %*s - %*s; _var = %*s;", "R12"},
    {"_df = %*s; _df2 = 0.5*(1 + _df);", "3"},
    {"if (abs(_resid)>%g) or (_var<%g) or (_df<=0) then _ll = %g;", "BVF"},
    {"else do;", ""},
    {"_lc = lgamma(_df2) - lgamma(0.5*_df) - log(%g * _df)/2;", "P"},
    {"_ll = _lc-_df2*log(1+_resid**2/(_var*_df)) - log(_var)/2;", ""},
    {"end;", ""},
    {nullptr, nullptr}};
const DistLine kBinary[] = {
    {"_r = %*s; _p = %*s; if (_r<0) or (_r>1) then _ll = %g;", "R1F"},
    {"else if ((_r>0) and (_p<=%g)) then _ll = %g;", "SF"},
    {"else if ((_r<1) and (_p>=%g)) then _ll = %g;", "OF"},
    {"else do; _ll = 0; if (_r > 0) then _ll = _ll + _r*log(_p);", ""},
    {"if (_r < 1) then _ll = _ll + (1-_r)*log(1-_p); end;", ""},
    {nullptr, nullptr}};
const DistLine kBinomial[] = {
    {"_r = %*s; _m = %*s-_r; _p= %*s;", "R12"},
    {"if (_r<0) or (_m<0) then _ll = %g;", "F"},
    {"else if ((_r>0) and (_p<=%g)) then _ll = %g;", "SF"},
    {"else if ((_m>0) and (_p>=%g)) then _ll = %g;", "OF"},
    {"else do;", ""},
    {"_lc = lgamma(1+_r+_m) - lgamma(1+_r) - lgamma(1+_m);", ""},
    {"_ll = _lc; if (_r > 0) then _ll = _ll + _r*log(_p);", ""},
    {"if (_m > 0) then _ll = _ll + _m*log(1-_p); end;", ""},
    {nullptr, nullptr}};
const DistLine kPoisson[] = {
    {"_lambda = %*s;", "1"},
    {"if (_lambda < %g) or (_lambda > %g) then _ll = %g;", "SBF"},
    {"else _ll = -_lambda - lgamma(1 + %*s) + %*s * log(_lambda);", "RR"},
    {nullptr, nullptr}};
const DistLine kGeneral[] = {{"_ll = %*s;", "1"}, {nullptr, nullptr}};
const DistLine kNegbin[] = {
    {"_x = %*s; _n = %*s; _p = %*s;", "R12"},
    {"if (_x<0) or (_n<0) or (_p<=%g) or (_p>=%g) then _ll = %g;", "SOF"},
    {"else do; _lc = lgamma(_n+_x) - lgamma(_n) - lgamma(1+_x);", ""},
    {"_ll = _lc + _n*log(_p) + _x*log(1-_p); end;", ""},
    {nullptr, nullptr}};
const DistLine kGamma[] = {
    {"_x = %*s; _a = %*s; _b = %*s;", "R12"},
    {"if (_x<=%g) or (_a<=%g) or (_b<=%g) then _ll = %g;", "SSSF"},
    {"else do; _lc = -_a*log(_b) - lgamma(_a);", ""},
    {"_ll = _lc + (-1+_a)*log(_x) - _x/_b; end;", ""},
    {nullptr, nullptr}};

// By VtDist, normal to gamma.
const DistLine *const kLines[kVtDistGamma + 1] = {kNormal, kT, kBinary, kBinomial, kPoisson, kGeneral, kNegbin, kGamma};
const int kArgCount[kVtDistGamma + 1] = {2, 3, 1, 2, 1, 1, 2, 2};
// The forms a message about the argument count shows, so that a user learns which are missing.
const char *const kSignature[kVtDistGamma + 1] = {"normal(mean, variance)", "t(mean, variance, df)", "binary(p)",
                                                  "binomial(n, p)", "poisson(mean)", "general(loglik)",
                                                  "negbin(n, p)", "gamma(shape, scale)"};

// Text of an expression, the generated lines' only input from the user. The buffer is
// wider than the host's usual 256 bytes so that long model expressions still fit; a text
// that does not fit raises the compiler's error flag, and no line is written then.
constexpr int kTextSize = 1024;
struct ExprText {
    char text[kTextSize];
    int len;
};

// The shortest text that reads back as v exactly: the compiled statements must compute
// with the constants the procedure uses (log(2 pi) cut to six digits would shift every
// observation's log-likelihood). Its length, or -1 when it does not fit.
int shortest_text(double v, char *out, int size) {
    int len = -1;
    for (int digits = 15; digits <= 17; ++digits) {
        len = host_format(out, size, "%.*g", digits, v);
        if (len < 0 || len >= size) return -1;
        if (std::strtod(out, nullptr) == v) break;
    }
    return len;
}

// Formats one line into out (size out_size); -1 when it does not fit.
int format_line(const ProcContext *ctx, const DistLine &line, const ExprText *resp, const ExprText *args, char *out,
                int out_size) {
    int n = 0, k = 0;
    for (const char *f = line.fmt; *f; ++f) {
        const char *piece = f;
        int len = 1;
        char num[64];
        if (f[0] == '%' && f[1] == '*' && f[2] == 's') {
            char a = line.args[k++];
            const ExprText *t = a == 'R' ? resp : &args[a - '1'];
            piece = t->text;
            len = t->len;
            f += 2;
        } else if (f[0] == '%' && f[1] == 'g') {
            double v = 0;
            switch (line.args[k++]) {
                case 'B': v = kBig; break;
                case 'S': v = kSmall; break;
                case 'O': v = kOneMinus; break;
                case 'F': v = kFail; break;
                case 'P': v = kPi; break;
                case 'L': v = ctx->log_2pi; break;
                case 'V': v = ctx->singvar; break;
            }
            len = shortest_text(v, num, static_cast<int>(sizeof num));
            if (len < 0) return -1;
            piece = num;
            f += 1;
        }
        if (n + len >= out_size) return -1;
        std::memcpy(out + n, piece, static_cast<size_t>(len));
        n += len;
    }
    out[n] = 0;
    return n;
}

bool fetch_text(ProcContext *ctx, const SlotItem *item, ExprText *t) {
    t->len = host_expr_text(t->text, kTextSize, item, ctx->compile_area);
    return ctx->compile_error == 0 && t->len >= 0 && t->len < kTextSize;
}

bool append(SourceStream *stream, const char *text, int len) { return host_source_append(stream, text, len) == 0; }

// Whether the symbol is named name (len characters, in lower case): names compare
// without regard to case, as the program's symbols do.
bool same_name(const ProgramSymbol *s, const char *name, size_t len) {
    if (s->name_len != len) return false;
    for (size_t k = 0; k < len; k++)
        if (std::tolower(static_cast<unsigned char>(s->name[k])) != name[k]) return false;
    return true;
}
bool same_name(const ProgramSymbol *s, const char *name) { return same_name(s, name, std::strlen(name)); }

}  // namespace

int vt_distribution_code(ProcContext *ctx) {
    ParseResult *result = vt_parse_result();
    // The host may count a repaired syntax error before it sets the status word.
    if (!result || result->status != 0 || result->n_syntax_errors != 0 || !result->current || !result->first) return 1;
    const ParsedStatement *proc = result->first;
    const ParsedStatement *model = result->current;

    // Options the set-up's own option pass reads only after parsing.
    const OptionSlot *s;
    ctx->fd_mode = kVtFdNotGiven;
    if (vt_stmt_flag(proc, kVtProcFlagFd))
        ctx->fd_mode = (s = vt_slot(proc, kVtProcSlotFd)) ? static_cast<int32_t>(s->number) : kVtFdOther;
    ctx->fdhessian_mode = kVtFdNotGiven;
    if (vt_stmt_flag(proc, kVtProcFlagFdhessian))
        ctx->fdhessian_mode = (s = vt_slot(proc, kVtProcSlotFdhessian)) ? static_cast<int32_t>(s->number) : kVtFdOther;
    ctx->empirical = vt_stmt_flag(proc, kVtProcFlagEmpirical);
    ctx->method = static_cast<int32_t>(vt_slot_number(proc, kVtProcSlotMethod, kVtMethodGauss));
    ctx->singvar = vt_slot_number(proc, kVtProcSlotSingvar, kVtTolDefault);
    ctx->lb = vt_stmt_flag(proc, kVtProcFlagLb);

    ctx->dist_code = static_cast<int32_t>(vt_slot_number(model, kVtModelSlotDist, kVtDistNormal));
    const OptionSlot *resp_slot = vt_slot(model, kVtModelSlotResponse);
    const OptionSlot *arg_slot = vt_slot(model, kVtModelSlotArgs);
    int n_args = arg_slot ? arg_slot->count : 0;
    // A form error is reported after the parse: a syntax error elsewhere, repaired before this
    // event, must end the run as a statement error and not be reported as a model error.
    if (ctx->method == kVtMethodFiro && ctx->dist_code != kVtDistNormal) {
        vt_defer_statement_error(ctx, vt_place(model), kStatusError, kVtMsgFiroNotNormal);
        return 1;
    }
    if (ctx->dist_code < kVtDistNormal || ctx->dist_code > kVtDistGamma) {
        vt_defer_statement_error(ctx, vt_place(model), kStatusError, kVtMsgModelDist);
        return 1;
    }
    int required = kArgCount[ctx->dist_code];
    if (n_args != required) {
        vt_defer_statement_error(ctx, vt_place(model), kStatusError, kVtMsgArgCount, required, n_args,
                                 kSignature[ctx->dist_code]);
        return 1;
    }
    if (ctx->method == kVtMethodFiro && !ctx->lb) return 0;
    if (!resp_slot || resp_slot->count < 1) return 1;

    SourceStream *stream = host_source_open();
    if (!stream || host_source_check(stream) != 0) return 1;

    // Every text first, so that a text that cannot be had leaves the stream untouched.
    ExprText resp, args[3];
    const SlotItem *items = static_cast<const SlotItem *>(arg_slot->items);
    if (!fetch_text(ctx, static_cast<const SlotItem *>(resp_slot->items), &resp)) return 1;
    for (int i = 0; i < n_args; i++)
        if (!fetch_text(ctx, &items[i], &args[i])) return 1;
    // The variance the normal and t lines hold at SINGVAR, by the name a message gives it.
    if (ctx->dist_code == kVtDistNormal || ctx->dist_code == kVtDistT) {
        const int keep = args[1].len < int(sizeof ctx->variance_text) ? args[1].len : int(sizeof ctx->variance_text) - 1;
        std::memcpy(ctx->variance_text, args[1].text, size_t(keep));
        ctx->variance_text_len = keep;
    }

    // Three expression texts and the constants always fit a line of this size.
    char line[3 * kTextSize + 512];
    const int size = static_cast<int>(sizeof line);
    int len = host_format(line, size, "if %.*s = . then _ll = .;", resp.len, resp.text);
    if (len < 0 || len >= size || !append(stream, line, len)) return 1;
    for (int i = 0; i < n_args; i++) {
        len = host_format(line, size, "else if %.*s = . then _ll = .;", args[i].len, args[i].text);
        if (len < 0 || len >= size || !append(stream, line, len)) return 1;
    }
    if (!append(stream, "else do;", 8)) return 1;
    for (const DistLine *l = kLines[ctx->dist_code]; l->fmt; ++l) {
        len = format_line(ctx, *l, &resp, args, line, size);
        if (len < 0 || !append(stream, line, len)) return 1;
    }
    if (!append(stream, "end;", 4)) return 1;
    return 0;
}

namespace {

// Calls f(name, length) once for every name the distribution's generated lines assign: the
// underscored words of their text, "_ll" first as the guards write it, so that a line
// added later is checked with the rest. None where no lines are generated.
template <class F>
void each_generated_name(const ProcContext *ctx, F &&f) {
    if (ctx->dist_code < kVtDistNormal || ctx->dist_code > kVtDistGamma) return;
    if (ctx->method == kVtMethodFiro && !ctx->lb) return;
    char seen[16][8];
    int n_seen = 0;
    auto once = [&](const char *name, size_t len) {
        for (int i = 0; i < n_seen; i++)
            if (std::strlen(seen[i]) == len && std::strncmp(seen[i], name, len) == 0) return;
        VT_ASSERT(n_seen < 16 && len < sizeof seen[0]);
        std::memcpy(seen[n_seen], name, len);
        seen[n_seen++][len] = 0;
        f(name, len);
    };
    once("_ll", 3);
    for (const DistLine *l = kLines[ctx->dist_code]; l->fmt; ++l)
        for (const char *c = l->fmt; *c; ++c) {
            if (*c != '_' || (c > l->fmt && (std::isalnum(static_cast<unsigned char>(c[-1])) || c[-1] == '_'))) continue;
            size_t len = 1;
            while (std::isalnum(static_cast<unsigned char>(c[len])) || c[len] == '_') len++;
            once(c, len);
            c += len - 1;
        }
}

// The distribution's name as its signature writes it ("poisson" of "poisson(mean)").
int signature_name_len(const ProcContext *ctx) {
    const char *sig = kSignature[ctx->dist_code];
    return static_cast<int>(std::strchr(sig, '(') - sig);
}

}  // namespace

void vt_distribution_names_check(ProcContext *ctx, const ParsedStatement *model) {
    each_generated_name(ctx, [&](const char *name, size_t len) {
        // A variable the input data set holds is read into the program for every
        // observation, and the generated lines would overwrite it before the next run reads
        // it again: the user's values would silently become the distribution's.
        const ProgramSymbol *s = host_find_symbol(name, static_cast<int>(len), ctx->compile_area);
        if (!s || s->input_var <= 0) return;
        vt_setup_fail_at(ctx, vt_place(model), kStatusStatements, kVtMsgGeneratedNameInData, static_cast<int>(len),
                         name, signature_name_len(ctx), kSignature[ctx->dist_code]);
    });
}

void vt_refuse_generated_name(ProcContext *ctx, const ProgramSymbol *s, VtPlace where, int number) {
    each_generated_name(ctx, [&](const char *name, size_t len) {
        // A parameter or an effect the generated lines assign would take the distribution's
        // value at every run: the estimates would be of nothing the program reads.
        if (!same_name(s, name, len)) return;
        vt_setup_fail_at(ctx, where, kStatusStatements, number, static_cast<int>(s->name_len), s->name,
                         signature_name_len(ctx), kSignature[ctx->dist_code]);
    });
}

void vt_quadratic_loglik(ProcContext *ctx) {
    // The normal lines' guards test the residual's size: the log-likelihood is the quadratic
    // wherever a fit can stand, so its pieces decide. The general one is the user's value.
    const char *pieces[2] = {nullptr, nullptr};
    uint8_t at_most[2] = {kDegreeFree, kDegreeFree};
    if (ctx->dist_code == kVtDistNormal) {
        pieces[0] = "_resid", at_most[0] = kDegreeAffine;
        pieces[1] = "_var", at_most[1] = kDegreeFree;
    } else if (ctx->dist_code == kVtDistGeneral) {
        pieces[0] = "_ll", at_most[0] = kDegreeQuadratic;
    }
    ctx->ll_quadratic = 0;
    if (!pieces[0]) return;
    const CompiledProgramRecord *prog = host_program_record(ctx->compile_area);
    if (!prog || !prog->finalized) return;
    int found = 0;
    for (const ProgramSymbol *s = prog->first; s; s = s->next)
        for (int k = 0; k < 2; k++) {
            if (!pieces[k] || !same_name(s, pieces[k])) continue;
            if (s->type != 'n' || s->effect_degree > at_most[k]) return;
            found++;
        }
    ctx->ll_quadratic = found == (pieces[1] ? 2 : 1);
}
