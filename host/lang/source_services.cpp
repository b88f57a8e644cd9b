// The numbered services of source text: the bounded text of an expression for generated
// statements, and the generated-source stream with its macro pass.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/data/host_data.h"
#include "host/lang/program_services.h"
#include "host/lang/listing.h"
#include "host/lang/macro.h"
#include "host/lang/session.h"

static int svc_expr_text(char *buffer, int size, const SlotItem *item, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    if (!C || !item) return 0;
    ProgramIR &ir = ps_cur_ir(C);
    int n;
    if (item->kind == kSlotItemName && item->symbol >= 0 && size_t(item->symbol) < ir.symbols.entries.size()) {
        const std::string &nm = ir.symbols.entries[size_t(item->symbol)].name;
        if (nm.size() >= size_t(size)) n = -1;
        else {
            std::memcpy(buffer, nm.data(), nm.size());
            buffer[nm.size()] = 0;
            n = int(nm.size());
        }
    } else if (item->kind == kSlotItemExpr) {
        n = host_lang_expr_text(&ir, item->expr, buffer, size_t(size));
    } else if (item->kind == kSlotItemNumber) {
        n = snprintf(buffer, size_t(size), "%.15g", item->number);
        if (n >= size) n = -1;
    } else {
        return 0;
    }
    if (n < 0) {
        // Never past the buffer: the caller gets the terminated prefix and the error flag.
        ps_report(C, item->line, item->column, kMsgCompile, "The text of an expression is too long for generated statements.");
        ps_raise_error(C);
        return int(std::strlen(buffer));
    }
    return n;
}

// A reference to a variable of the input data set, for generated statements that name it
// while the statements are still being parsed: the variable's name as a symbol of the
// session. Null when the data set is not open, the number is not a variable of it, or the
// variable has another type.
static const SlotItem *svc_dsvar_expr(int var_number, int type, CompileArea *area) {
    LangSession *s = host_lang_session(area);
    const VarDescriptor *d = nullptr;
    if (!s || !s->input || hd_ds_var_info(s->input, var_number, &d) != 0 || !d || d->type != type) return nullptr;
    auto *item = static_cast<SlotItem *>(host_lang_alloc(s, sizeof(SlotItem)));
    item->kind = kSlotItemName;
    item->symbol = host_sym_intern(&s->ir.symbols, d->name, size_t(d->name_len), 0, 0);
    return item;
}

static SourceStream *svc_source_open() {
    LangCompile *C = host_lang_current_compile();
    return C ? &C->stream : nullptr;
}

static int svc_source_check(SourceStream *stream) { return (!stream || stream->closed) ? 1 : 0; }

static int svc_source_append(SourceStream *stream, const char *line, int length) {
    if (!stream || stream->closed || !line || length < 0) return kServiceRefused;
    LangCompile *C = host_lang_current_compile();
    LangSession *ses = (C && C->area) ? host_lang_session(C->area) : nullptr;
    int32_t pos = ses ? ses->ir.last_stmt : -1;
    if (stream->marks.empty() || stream->marks.back().second != pos) stream->marks.push_back({stream->text.size(), pos});
    if (stream->origins.empty() || stream->origins.back().line != stream->at_line || stream->origins.back().column != stream->at_column)
        stream->origins.push_back({stream->text.size(), stream->at_line, stream->at_column});
    stream->text.append(line, size_t(length));
    stream->text += '\n';
    return 0;
}

int host_lang_generated_text(CompileArea *area, std::string *text) {
    LangCompile *C = host_lang_compile(area);
    text->clear();
    if (!C || C->stream.text.empty()) return 0;
    std::vector<MacroError> errs;
    int n = host_lang_macro_expand(C->stream.text, text, &errs);
    for (const MacroError &e : errs)
        ps_report(C, e.line, 0, kMsgMacro, (e.macro.empty() ? std::string("Generated text: ") : "Macro " + e.macro + ": ") + e.text);
    if (n) ps_raise_error(C, n);
    return n;
}

// The stream's text cut at the offsets (ascending, the first 0), each run expanded by the
// macro pass in turn: macros defined in one run expand where a later one calls them.
static int expand_runs(const SourceStream &st, const std::vector<size_t> &starts, std::vector<std::string> *out,
                       std::vector<MacroError> *errs) {
    std::vector<std::string> in;
    for (size_t k = 0; k < starts.size(); k++) {
        const size_t to = k + 1 < starts.size() ? starts[k + 1] : st.text.size();
        in.push_back(st.text.substr(starts[k], to - starts[k]));
    }
    return host_lang_macro_expand_pieces(in, out, errs);
}

int host_lang_generated_pieces(CompileArea *area, std::vector<GeneratedPiece> *pieces) {
    LangCompile *C = host_lang_compile(area);
    pieces->clear();
    if (!C || C->stream.text.empty()) return 0;
    const SourceStream &st = C->stream;
    std::vector<size_t> starts;
    for (const auto &m : st.marks) starts.push_back(m.first);
    std::vector<std::string> out;
    std::vector<MacroError> errs;
    int n = expand_runs(st, starts, &out, &errs);
    for (const MacroError &e : errs)
        ps_report(C, e.line, 0, kMsgMacro, (e.macro.empty() ? std::string("Generated text: ") : "Macro " + e.macro + ": ") + e.text);
    if (n) ps_raise_error(C, n);
    for (size_t k = 0; k < out.size(); k++) pieces->push_back(GeneratedPiece{st.marks[k].second, out[k]});
    return n;
}

void host_lang_generated_origins(CompileArea *area, const std::string &expanded, int32_t first_line,
                                 std::vector<GeneratedOrigin> *origins) {
    origins->clear();
    LangCompile *C = host_lang_compile(area);
    if (!C || C->stream.origins.empty()) return;
    const SourceStream &st = C->stream;
    std::vector<size_t> starts;
    for (const SourceStream::Origin &o : st.origins) starts.push_back(o.offset);
    // The errors were the whole text's to report.
    std::vector<std::string> out;
    std::vector<MacroError> errs;
    if (expand_runs(st, starts, &out, &errs) != 0 || out.size() != starts.size()) return;
    std::string whole;
    for (const std::string &piece : out) whole += piece;
    if (whole != expanded) return;
    int32_t line = first_line;
    for (size_t k = 0; k < out.size(); k++) {
        const int32_t n = int32_t(std::count(out[k].begin(), out[k].end(), '\n'));
        origins->push_back({line, line + n, st.origins[k].line, st.origins[k].column});
        line += n;
    }
}

void host_lang_register_source_services() {
    HOST_REGISTER(host_expr_text, svc_expr_text);
    HOST_REGISTER(host_dsvar_expr, svc_dsvar_expr);
    HOST_REGISTER(host_source_open, svc_source_open);
    HOST_REGISTER(host_source_check, svc_source_check);
    HOST_REGISTER(host_source_append, svc_source_append);
}
