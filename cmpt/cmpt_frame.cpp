// The CMPTMODEL statement's event: finds the statement and the dosing records of the input
// data set, and runs the generator with the host's generated-source stream, expression
// texts and messages as its sink.
#include <charconv>
#include <cstring>
#include <vector>

#include "cmpt/cmpt_internal.h"
#include "module/module.h"
#include "proc/parse/grammar/vt_grammar.h"

namespace {

struct HostSink {
    CompileArea *area;
    SourceStream *stream;
    int32_t line, column;   // the CMPTMODEL statement, where its errors point
};

int host_text(void *user, const SlotItem *item, char *buf, int size) {
    auto *h = static_cast<HostSink *>(user);
    int n = host_expr_text(buf, size, item, h->area);
    return n >= 0 && n < size ? n : -1;
}

int host_line(void *user, const char *text, int len) {
    auto *h = static_cast<HostSink *>(user);
    return host_source_append(h->stream, text, len);
}

// An error of the statement points at it, as the parser's own errors do; its notes and
// warnings say which keyword they are about.
bool is_error(int number) {
    const char *text = nullptr;
    int len = 0;
    return host_message_lookup(kVtMsgs, number, &text, &len) == 0 && len >= 3 && std::memcmp(text, "%1z", 3) == 0;
}

void host_msg(void *user, int number, const CmptMessageArgs *a) {
    const auto *h = static_cast<const HostSink *>(user);
    const int line = is_error(number) ? h->line : 0, col = h->column;
    switch (number) {
        case kVtMsgCmptKeywordRequired:
        case kVtMsgCmptKeywordForbidden:
        case kVtMsgCmptKeywordDosingSetting:
        case kVtMsgCmptKeywordDosingForbidden:
            host_message_at(kVtMsgs, number, line, col, a->keyword_len, a->keyword, a->ncomps, a->route_len, a->route,
                            a->parmtype);
            break;
        case kVtMsgCmptKeywordUnused:
        case kVtMsgCmptKeywordDosingIgnored:
            host_message_at(kVtMsgs, number, line, col, a->keyword_len, a->keyword, a->ncomps, a->route_len, a->route,
                            a->parmtype, a->keyword_len, a->keyword);
            break;
        case kVtMsgCmptEventEmpty: host_message_at(kVtMsgs, number, line, col, a->obs); break;
        case kVtMsgCmptEventUnknown:
            host_message_at(kVtMsgs, number, line, col, a->obs, a->value_len, a->value, a->route_len, a->route);
            break;
        case kVtMsgCmptEventVariable:
            host_message_at(kVtMsgs, number, line, col, a->value_len, a->value, a->obs, a->variable);
            break;
        case kVtMsgCmptDosingText:
            host_message_at(kVtMsgs, number, line, col, a->variable, a->obs, a->value_len, a->value);
            break;
        case kVtMsgCmptKeywordDosingData:
            host_message_at(kVtMsgs, number, line, col, a->keyword_len, a->keyword, a->keyword_len, a->keyword);
            break;
        default: host_message_at(kVtMsgs, number, line, col); break;
    }
}

bool contains(const char *name, int len, const char *what) {
    const int n = static_cast<int>(std::strlen(what));
    for (int i = 0; i + n <= len; ++i)
        if (std::memcmp(name + i, what, static_cast<size_t>(n)) == 0) return true;
    return false;
}

// Whether a character value would not read as a number (blank and "." are missing values).
bool not_a_number(const char *p, size_t len) {
    while (len && p[len - 1] == ' ') --len;
    while (len && *p == ' ') ++p, --len;
    if (len == 0 || (len == 1 && *p == '.')) return false;
    if (*p == '+') ++p, --len;
    // "nan" is a word to the data sets as well.
    const char *d = len && *p == '-' ? p + 1 : p;
    if (d < p + len && (*d == 'n' || *d == 'N')) return true;
    double v = 0;
    auto r = std::from_chars(p, p + len, v);
    return r.ptr != p + len || r.ec == std::errc::invalid_argument;
}

// The first variable of the data set that the macro reads as a number but that holds text,
// with its first value that is not a number: the program would meet it in every line that
// reads it, each an error that names neither the variable nor an observation.
void find_text_dosing_variable(HostDataSet *ds, CmptStatement *st, char *name, int name_size) {
    int32_t nvars = 0;
    host_ds_attribute(ds, kDsAttrVarCount, &nvars);
    for (int32_t k = 1; k <= nvars; ++k) {
        const VarDescriptor *d = nullptr;
        if (host_ds_var_info(ds, k, &d) != 0 || !d || d->type != kVarCharacter) continue;
        if (!cmpt_numeric_dosing_variable(d->name, d->name_len, st->n_dtime, st->n_ssdtime)) continue;
        const int n = d->name_len < name_size - 1 ? d->name_len : name_size - 1;
        std::memcpy(name, d->name, static_cast<size_t>(n));
        name[n] = 0;
        st->text_var = name;
        st->text_obs = 1;
        st->text_value = "";
        HostColumnView view{};
        if (host_ds_column_view(ds, k, &view) != 0 || !view.first || view.type != kVarCharacter) return;
        const char *values = static_cast<const char *>(view.first);
        for (int64_t r = 0; r < view.rows; ++r) {
            const char *v = values + r * view.stride;
            if (!not_a_number(v, static_cast<size_t>(view.length))) continue;
            int32_t len = view.length;
            while (len > 0 && v[len - 1] == ' ') --len;
            st->text_obs = static_cast<int32_t>(r + 1);
            st->text_value = v;
            st->text_value_len = len;
            return;
        }
        return;
    }
}

// The input data set's variables: _CMPT_TYPE_ as the event variable, and the bounds of
// the numbered dose-time and steady-state dose-time variables.
void find_dosing_records(CompileArea *area, HostDataSet *ds, CmptStatement *st, char *event, int event_size,
                         char *text_var, int text_var_size) {
    int32_t vn = 0;
    if (!ds || host_ds_find_var(ds, "_CMPT_TYPE_", 11, &vn, 0) != 0 || vn <= 0) return;
    st->dosing = true;
    const VarDescriptor *d = nullptr;
    if (host_ds_var_info(ds, vn, &d) == 0 && d) {
        const SlotItem *ref = host_dsvar_expr(vn, d->type, area);
        if (ref) {
            int n = host_expr_text(event, event_size, ref, area);
            if (n >= 0 && n < event_size) st->event_len = n;
        }
    }
    // The records' event codes and the latest-dose variables, for their check.
    HostColumnView view{};
    if (host_ds_column_view(ds, vn, &view) == 0 && view.first) {
        st->events_numeric = view.type == kVarNumeric;
        st->events = static_cast<const char *>(view.first);
        st->event_stride = view.stride;
        st->n_records = view.rows;
        st->event_length = view.length;
    }
    for (int k = 0; k < kCmptLatestVarCount; ++k) {
        int32_t lv = 0;
        const char *name = kCmptLatestVars[k];
        if (host_ds_find_var(ds, name, static_cast<int>(std::strlen(name)), &lv, 0) == 0 && lv > 0)
            st->latest_vars |= 1u << k;
    }
    int32_t nvars = 0;
    host_ds_attribute(ds, kDsAttrVarCount, &nvars);
    std::vector<const char *> dt, ss;
    std::vector<int32_t> dtl, ssl;
    for (int32_t k = 1; k <= nvars; ++k) {
        if (host_ds_var_info(ds, k, &d) != 0 || !d) continue;
        // "_CMPT_SSDTIME" names do not contain "_CMPT_DTIME".
        if (contains(d->name, d->name_len, "_CMPT_DTIME")) {
            dt.push_back(d->name);
            dtl.push_back(d->name_len);
        } else if (contains(d->name, d->name_len, "_CMPT_SSDTIME")) {
            ss.push_back(d->name);
            ssl.push_back(d->name_len);
        }
    }
    st->n_dtime = cmpt_numbered_count(dt.data(), dtl.data(), static_cast<int32_t>(dt.size()), "_CMPT_DTIME");
    st->n_ssdtime = cmpt_numbered_count(ss.data(), ssl.data(), static_cast<int32_t>(ss.size()), "_CMPT_SSDTIME");
    find_text_dosing_variable(ds, st, text_var, text_var_size);
}

ParseResult *parse_result() {
    HostTask *task = mod_root ? mod_root->task : nullptr;
    ProcSession *ps = task && task->link ? task->link->proc_session : nullptr;
    return ps ? static_cast<ParseResult *>(ps->startup_record) : nullptr;
}

}  // namespace

int cmpt_generate_model_text(CompileArea *area) {
    ParseResult *result = parse_result();
    // A statement the parser had to repair is not worth a model text.
    if (!result || result->status != 0 || result->n_syntax_errors != 0 || !result->current || !result->first) return 0;
    const ParsedStatement *stmt = result->current;
    if (std::memcmp(stmt->name, "CMPTMODEL", 8) != 0) return 0;

    CmptStatement st{};
    st.options = stmt->options;
    st.n_options = static_cast<int32_t>(stmt->n_slots);
    st.n_dtime = st.n_ssdtime = 1;
    char event[kCmptTextSize] = {0};
    char text_var[kCmptTextSize] = {0};
    st.event_text = event;
    const ParsedStatement *proc = result->first;
    HostDataSet *input = nullptr;
    if (kVtProcSlotData < static_cast<int>(proc->n_slots) && proc->options[kVtProcSlotData].present &&
        proc->options[kVtProcSlotData].kind == kSlotDataSet)
        input = static_cast<HostDataSet *>(proc->options[kVtProcSlotData].object);
    find_dosing_records(area, input, &st, event, kCmptTextSize, text_var, kCmptTextSize);

    HostSink h{area, host_source_open(), stmt->line, stmt->column};
    int status;
    if (host_source_check(h.stream) != 0) {
        // Nothing can be generated: the statement cannot stand.
        host_message_at(kVtMsgs, kVtMsgCmptTextFailed, h.line, h.column);
        status = kStatusStatements;
    } else {
        CmptSink sink{&h, host_text, host_line, host_msg};
        status = cmpt_generate(&st, &sink);
    }
    if (status >= kStatusStatements) result->status = kStatusStatements;
    return status;
}
