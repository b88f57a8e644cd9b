// The Specifications table: what the run is about to fit, written once after the
// statements are parsed.
#include <algorithm>
#include <cstring>
#include <string>

#include "module/module.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/parse/vt_parse.h"

namespace {

// Built from the stored length, so the name needs no terminator; a null symbol or name gives an
// empty string.
std::string symbol_name(const ProgramSymbol *s) { return s && s->name ? std::string(s->name, s->name_len) : std::string(); }

// The level itself must exist; only a subject variable that is absent or unnamed gives an empty
// string.
std::string subject_name(const RandomLevel *L) {
    return L->subject_var && L->subject_var->name ? std::string(L->subject_var->name, static_cast<size_t>(L->subject_var->name_len))
                                                  : std::string();
}

std::string message_text(int catalogue, int number) {
    char buf[256];
    // The buffer starts out blank so that whatever the message does not fill is stripped again
    // below.
    std::memset(buf, ' ', sizeof buf);
    host_message_text(buf, sizeof buf, catalogue, number);
    int len = sizeof buf;
    while (len > 0 && buf[len - 1] == ' ') --len;
    return std::string(buf, static_cast<size_t>(len));
}

// Joins the library and member names with a period, or gives the member alone when the library is
// empty. The result is cut to 40 characters, the least width the Value column can have.
std::string data_set_name(HostDataSet *ds) {
    if (!ds) return std::string();
    // The host writes the name padded to at least 8 bytes; a member name may take 32.
    struct {
        // The attribute call fills a 2-byte length followed by the text. Zero initialisation makes
        // an attribute that was not filled read as an empty name.
        int16_t len;
        char text[32];
    } lib{}, mem{};
    host_ds_attribute(ds, 11, &lib);
    host_ds_attribute(ds, 12, &mem);
    auto trim = [](const char *t, int len) {
        // Limits the reported length to the buffer so that the trimming below does not read past
        // it.
        if (len > 32) len = 32;
        while (len > 0 && t[len - 1] == ' ') --len;
        return std::string(t, static_cast<size_t>(len < 0 ? 0 : len));
    };
    std::string a = trim(lib.text, lib.len), b = trim(mem.text, mem.len);
    std::string s = a.empty() ? b : a + "." + b;
    return s.size() > 40 ? s.substr(0, 40) : s;
}

// The names of the distributions and techniques are runs of the catalogue in the order of
// their codes (the techniques without an entry of their own are not the procedure's).
static_assert(kVtMsgDistGeneralT == kVtMsgDistNormal + kVtDistT &&
              kVtMsgDistBinary == kVtMsgDistNormal + kVtDistBinary &&
              kVtMsgDistBinomial == kVtMsgDistNormal + kVtDistBinomial &&
              kVtMsgDistPoisson == kVtMsgDistNormal + kVtDistPoisson &&
              kVtMsgDistGeneral == kVtMsgDistNormal + kVtDistGeneral &&
              kVtMsgDistNegbin == kVtMsgDistNormal + kVtDistNegbin &&
              kVtMsgDistGamma == kVtMsgDistNormal + kVtDistGamma &&
              kVtMsgDistDiscrete == kVtMsgDistNormal + kVtDistDiscrete);
// Technique names are looked up by adding the code's offset to the first message number. If a code
// or catalogue entry moves, the build stops instead of the table naming the wrong technique.
static_assert(kVtMsgTechTrureg == kVtMsgTechNone + (kNlpTrureg - kNlpNone) &&
              kVtMsgTechNewrap == kVtMsgTechNone + (kNlpNewrap - kNlpNone) &&
              kVtMsgTechNrridg == kVtMsgTechNone + (kNlpNrridg - kNlpNone) &&
              kVtMsgTechNrlins == kVtMsgTechNone + (kNlpNrlins - kNlpNone) &&
              kVtMsgTechDbldog == kVtMsgTechNone + (kNlpDbldog - kNlpNone) &&
              kVtMsgTechQuanew == kVtMsgTechNone + (kNlpQuanew10 - kNlpNone) &&
              kVtMsgTechQuanewNlc == kVtMsgTechNone + (kNlpQuanew - kNlpNone) &&
              kVtMsgTechCongra == kVtMsgTechNone + (kNlpCongra - kNlpNone) &&
              kVtMsgTechNmsimp == kVtMsgTechNone + (kNlpNmsimp - kNlpNone) &&
              kVtMsgTechNmsim2 == kVtMsgTechNone + (kNlpNmsim2 - kNlpNone));

}  // namespace

// Besides writing the table, this begins the run: it clears the estimation record and installs the
// problem's callbacks. Both happen before the table is created, so they take effect even when no
// table is written, and the return is 0 in either case.
int vt_specifications_table(ProcContext *ctx) {
    vt_estimation_begin_run(ctx);
    vt_install_problem_callbacks(ctx, ctx->optrec);
    const int n = ctx->n_params;
    int L = ctx->param_name_max;
    for (int i = 0; i < ctx->n_random; ++i)
        if (ctx->levels[i]->effect_name_width > L) L = ctx->levels[i]->effect_name_width;
    // The widest parameter or effect name plus one character for a separator.
    const int d = L + 1;
    size_t V = 40;
    if (ctx->n_random == 0) {
        // The Value column must have its width before any row is known, so it is estimated from
        // the name lengths, with 40 as the minimum. Names of up to 8 characters and 6 parameters
        // give 9 * 6 = 54.
        V = std::max<size_t>(40, static_cast<size_t>(d) * n);
    } else if (ctx->n_random == 1) {
        const RandomLevel *r = ctx->levels[0];
        V = std::max<size_t>({40, static_cast<size_t>(d) * std::max(n, r->n_effects), subject_name(r).size()});
    } else {
        // With several levels the effects and the subject names of all levels each share one row,
        // so their lengths are summed separately and the larger sum counts.
        size_t a = 1, b = 1;
        for (int i = 0; i < ctx->n_random; ++i) {
            a += static_cast<size_t>(d) * ctx->levels[i]->n_effects;
            b += subject_name(ctx->levels[i]).size() + 1;
        }
        V = std::max<size_t>({40, static_cast<size_t>(n), a, b});
    }

    ModTableWriter t = vt_table_writer(ctx);
    if (!mod_table_create(t, {.name = "Specifications", .label = kHostLabelSpecifications})) return 0;
    char descr[40];
    // The column keeps the address of this string's data, so it must not be resized or reassigned
    // before the table is finished.
    std::string value_buf(V, ' ');
    mod_table_column(t, {kOutTypeFixedText, "Descr", descr, 40, host_label_text(kHostLabels, kHostLabelDescription)});
    mod_table_column(t, {kOutTypeFixedText, "Value", value_buf.data(), static_cast<int>(V),
                         host_label_text(kHostLabels, kHostLabelValue)});
    mod_table_columns_end(t);
    mod_table_template(t, "Quen.VTR.Specifications");
    // The buffer is blanked first so that a short value does not show the tail of the previous
    // row. A value longer than V is cut.
    auto row = [&](int label, const std::string &value) {
        vt_message_into(descr, 40, kVtMsgs, label);
        std::memset(value_buf.data(), ' ', V);
        std::memcpy(value_buf.data(), value.data(), std::min(V, value.size()));
        mod_table_row(t);
    };

    row(kVtMsgSpecDataSet, data_set_name(ctx->input_ds));
    // Only the first response variable is named.
    row(kVtMsgSpecResponse, ctx->response_list && ctx->response_list->count > 0 ? symbol_name(ctx->response_list->entries[0]) : "");
    row(kVtMsgSpecResponseDist, message_text(kVtMsgs, kVtMsgDistNormal + ctx->dist_code));
    if (ctx->n_random > 0) {
        std::string effects, dists, subjects;
        // Levels are listed from the last to the first. The three strings grow in the same pass,
        // so the nth entry of each describes the same level: levels A and B read as B, A in all of
        // them.
        for (int i = ctx->n_random - 1; i >= 0; --i) {
            const RandomLevel *r = ctx->levels[i];
            if (i != ctx->n_random - 1) {
                effects += ", ";
                dists += ", ";
                subjects += ", ";
            }
            for (int k = 0; k < r->effect_names.count; ++k) {
                // Blanks separate the effects within a level, and commas the levels.
                if (k) effects += " ";
                effects += symbol_name(r->effect_names.entries[k]);
            }
            dists += message_text(kVtMsgs, kVtMsgDistNormal + r->dist_kind);
            subjects += subject_name(r);
        }
        row(kVtMsgSpecRandomEffects, effects);
        row(kVtMsgSpecRandomDist, dists);
        row(ctx->n_random == 1 ? kVtMsgSpecSubject : kVtMsgSpecSubjects, subjects);
    }
    if (ctx->replicate && ctx->replicate_var && ctx->replicate_var->name)
        row(kVtMsgSpecReplicate, std::string(ctx->replicate_var->name, static_cast<size_t>(ctx->replicate_var->name_len)));
    const int technique = ctx->optrec ? ctx->optrec->technique : 0;
    // With MCMC and no technique this row is left out, and the method row below carries the
    // message for that case instead.
    if (!(ctx->mcmc && ctx->technique_none))
        row(kVtMsgSpecTechnique, message_text(kVtMsgs, kVtMsgTechNone + (technique - kNlpNone)));
    // The seed is listed only for importance sampling over random effects.
    if (ctx->method == kVtMethodIsamp && ctx->n_random > 0) row(kVtMsgSpecSeed, std::to_string(static_cast<long>(ctx->seed)));
    int M;
    // This test must come first, since ctx->method still holds some value in that case. The Gauss
    // method without random effects is reported as none, and a method not matched by any branch
    // gets the discrete text.
    if (ctx->mcmc && ctx->technique_none) M = kVtMsgMethodNoneMcmc;
    else if (ctx->method == kVtMethodGauss) M = ctx->n_random > 0 ? (ctx->adaptive ? kVtMsgMethodAgq : kVtMsgMethodGauss) : kVtMsgMethodNone;
    else if (ctx->method == kVtMethodFiro) M = kVtMsgMethodFiro;
    else if (ctx->method == kVtMethodHardy) M = kVtMsgMethodHardy;
    else if (ctx->method == kVtMethodIsamp) M = ctx->adaptive ? kVtMsgMethodAisamp : kVtMsgMethodIsamp;
    else M = kVtMsgMethodDiscrete;
    row(kVtMsgSpecMethod, message_text(kVtMsgs, M));
    if (ctx->threads_on) row(kVtMsgSpecThreads, std::to_string(static_cast<long>(ctx->thread_count)));
    mod_table_finish(t);
    return 0;
}
