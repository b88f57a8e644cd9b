// Session storage, the compile-area link and the message sink of the host language.
#include "host/lang/session.h"

#include "host/core/host_core.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Ties a compile session to its surroundings: the arena owns its blocks, its messages go to
// whatever sink is set, and the compile area holds just a pointer to it, so the session must
// outlive every use through the area.
void host_lang_log_sink(void *, int32_t line, int32_t column, int32_t number, const char *text) {
    host_logf(kLogError, "Line %d, column %d: %s (%d)", line, column, text, number);
}

void *host_lang_alloc(LangSession *s, size_t size) {
    // A zero size still takes one byte, and the empty parentheses zero the block.
    s->arena.emplace_back(new unsigned char[size ? size : 1]());
    return s->arena.back().get();
}

void host_lang_message(LangSession *s, int32_t line, int32_t column, int32_t number, const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters is cut.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (s->sink) s->sink(s->sink_user, line, column, number, text);
}

void host_lang_attach(CompileArea *area, LangSession *s) { std::memcpy(area->host_part + kCompileAreaParserAt, &s, sizeof s); }

LangSession *host_lang_session(CompileArea *area) {
    LangSession *s;
    std::memcpy(&s, area->host_part + kCompileAreaParserAt, sizeof s);
    return s;
}
