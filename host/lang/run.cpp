// A run of a compiled program on one instance: native code when the stream has it (and the
// runs so far paid for compiling it), else the executor. The choice is made here, above
// both: the executor knows nothing of native code.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/lang/exec_internal.h"
#include "host/lang/native_boundary.h"
#include "host/lang/run_codes.h"

thread_local constinit LangLineMark t_fail_at{0, 0, 0};
thread_local constinit int t_fail_reason = kFailNone;

// A run of a stream with native code: its run function reads the redirected values and
// does the set-up, every group and a variant's moves; what stays here touches neither the
// cells it sets up nor the groups' order.
static int run_native(LangInstance *in, const LangNative *n, int purpose, int *failure) {
    const LangCode &setup = *n->code;
    for (size_t k = 0; k < setup.blank_bytes.size(); k += 2)
        std::memset(in->chars.data() + setup.blank_bytes[k], ' ', size_t(setup.blank_bytes[k + 1]));
    in->file_target = kFileLog;
    long back_edges = 0;
    double abort_code = -1;
    JitCtx x{in->frame.data(), in->notes, &back_edges, &abort_code, in->scratch.data(), in->use_redirect, in, n->code};
    const int rc = n->run(&x, purpose);
    if (rc == kRunAbort) return abort_severity(abort_code);
    if (rc == kRunFail) *failure = 1;
    return 0;
}

LangRunChoice host_lang_run_choice(const LangProgram *p, int mode, int purpose) {
    LangRunChoice c{mode ? 1 : 0, mode ? &p->jet_code : &p->value_code, nullptr};
    // A mode that asks for part of the derivatives runs its variant, when the program has
    // one; CONTRAST and PREDICT expressions always run the full jet.
    if (mode >= kLangVariantFirstMode && mode < kLangVariantFirstMode + kLangVariantCount && purpose == kEvalModel) {
        const LangVariant &v = p->variants[mode - kLangVariantFirstMode];
        if (v.built) c = LangRunChoice{2 + (mode - kLangVariantFirstMode), &v.code, &v};
    }
    return c;
}

int host_lang_run_chosen(LangInstance *in, const LangRunChoice &c, int purpose, int *failure) {
    *failure = 0;
    // Only a failed run sets the reason: a store on every run would cost more than the test.
    if (t_fail_reason != kFailNone) [[unlikely]] t_fail_reason = kFailNone;
    if (const LangNative *n = host_lang_jit_find(in->prog, c.stream, &in->jit_runs)) return run_native(in, n, purpose, failure);
    return host_lang_exec_run(in, c.code, c.variant, purpose, failure);
}

int host_lang_run(LangInstance *in, int mode, int purpose, int *failure) {
    return host_lang_run_chosen(in, host_lang_run_choice(in->prog, mode, purpose), purpose, failure);
}

bool host_lang_last_failure_site(int *reason, int *line, int *column) {
    if (t_fail_reason <= kFailNone || t_fail_reason > kFailStatement) return false;
    *reason = t_fail_reason;
    *line = int(t_fail_at.line);
    *column = int(t_fail_at.column);
    return true;
}

std::string host_lang_last_failure() {
    static const char *const why[] = {"", "an array subscript is out of range or missing",
                                      "a DO loop has BY 0", "a loop ran too long (endless loop?)",
                                      "the statement could not be compiled"};
    int reason = kFailNone, line = 0, column = 0;
    if (!host_lang_last_failure_site(&reason, &line, &column)) return std::string();
    char text[200];
    if (line > 0)
        std::snprintf(text, sizeof text, "Line %d, column %d: %s.", line, column, why[reason]);
    else
        std::snprintf(text, sizeof text, "In the expressions of the procedure's statements: %s.", why[reason]);
    return text;
}
