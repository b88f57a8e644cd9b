// Session storage, the compile-area link and the message sink of the host language.
#include "host/lang/lang_session.h"

#include "host/core/host_core.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Ties a session to its compile area: attach copies the session pointer into the area's host_part
// bytes and host_lang_session copies it back out, so attach has to come first.
void host_lang_log_sink(void *, int32_t line, int32_t column, int32_t number, const char *text) {
    host_logf(1, "Line %d, column %d: %s (%d)", line, column, text, number);
}

void *host_lang_alloc(LangSession *s, size_t size) {
    // The trailing parentheses zero the block, and a size of 0 still gets one byte. The arena
    // entry owns it, so callers do not free it.
    s->arena.emplace_back(new unsigned char[size ? size : 1]());
    return s->arena.back().get();
}

void host_lang_message(LangSession *s, int32_t line, int32_t column, int32_t number, const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters is cut; the sink gets a terminated string that is gone after the
    // call.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (s->sink) s->sink(s->sink_user, line, column, number, text);
}

void host_lang_attach(CompileArea *area, LangSession *s) { std::memcpy(area->host_part, &s, sizeof s); }

LangSession *host_lang_session(CompileArea *area) {
    LangSession *s;
    std::memcpy(&s, area->host_part, sizeof s);
    return s;
}

static_assert(std::is_same_v<decltype(&hl_parse_step), host_parse_statements_fn>,
              "hl_parse_step does not have the type of host_parse_statements");
const HostLangServiceEntry host_lang_parse_services[] = {
    {148, 39, reinterpret_cast<void *>(&hl_parse_step)},
};
const int host_lang_parse_service_count = 1;
