// Test fixture: parses a program with the module's grammar through the host parser and
// keeps the messages, events and statement nodes for the assertions.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/lang/lang_session.h"
#include "module/module_data.h"
#include "proc/parse/vt_parse.h"

struct ParseMsg {
    int line, column, number;
    std::string text;
};

// Pairs an event code with the node that was res.current when the callback ran, since the parser
// moves current on.
struct ParseEventSeen {
    int event;
    ParsedStatement *current;
};

// Everything one parse leaves behind. parse_program hands it out by unique_ptr because
// ses.sink_user points back at this object, so its address must not change while the parser calls
// back.
struct Parsed {
    LangSession ses;
    CompileArea area{};
    ParseResult res{};
    std::vector<ParseMsg> msgs;
    std::vector<ParseEventSeen> events;

    // Counts from zero along the next links: node(0) is the first statement, and an index past the
    // end gives null.
    ParsedStatement *node(int k) {
        ParsedStatement *s = res.first;
        while (s && k-- > 0) s = s->next;
        return s;
    }
    ParsedStatement *proc() { return res.first; }
    // The caller must pass a non-null s and a k below s->n_slots.
    const OptionSlot &slot(ParsedStatement *s, int k) { return s->options[k]; }
    std::string symbol_name(int k) { return k >= 0 ? ses.ir.symbols.entries[size_t(k)].name : "?"; }
    std::string all_messages() const {
        std::string out;
        for (const ParseMsg &m : msgs)
            out += std::to_string(m.number) + " @" + std::to_string(m.line) + ":" + std::to_string(m.column) + " " +
                   m.text + "\n";
        return out;
    }
};

namespace parse_fixture {

inline void *mem_alloc(HostMemory *, size_t size, uint32_t) { return std::calloc(1, size); }
inline int mem_free(HostMemory *, void *block, int64_t, uint32_t) {
    std::free(block);
    return 0;
}
inline const HostMemoryOps kOps{mem_alloc, mem_free};

// The descriptor's allocation needs a root with a memory object; nothing else of it.
inline void ensure_root() {
    static HostMemory memory{&kOps};
    static HostRoot root{};
    // A root that is already set stays in place. The two statics outlive each parse, so mod_root
    // can keep pointing at them.
    if (!mod_root) {
        root.memory = &memory;
        mod_root = &root;
    }
}

inline void sink(void *user, int32_t line, int32_t column, int32_t number, const char *text) {
    static_cast<Parsed *>(user)->msgs.push_back(ParseMsg{line, column, number, text});
}

// Finds its Parsed through the area's session and sink_user, so both must be attached before the
// parse starts.
inline int on_event(void *, void *, const uint16_t *event, CompileArea *area) {
    LangSession *s = host_lang_session(area);
    auto *p = static_cast<Parsed *>(s->sink_user);
    p->events.push_back(ParseEventSeen{*event, p->res.current});
    return 0;
}

}  // namespace parse_fixture

inline std::unique_ptr<Parsed> parse_program(const std::string &text) {
    parse_fixture::ensure_root();
    auto p = std::make_unique<Parsed>();
    p->ses.source = text;
    p->ses.sink = parse_fixture::sink;
    p->ses.sink_user = p.get();
    host_lang_attach(&p->area, &p->ses);
    unsigned char work[120] = {};
    GrammarDescriptor *g = vt_grammar_descriptor();
    hl_parse_statements(g, &p->res, nullptr, nullptr, parse_fixture::on_event, nullptr, work, 1, &p->area);
    // A block from mem_alloc is plain calloc memory, so std::free releases it without going
    // through mem_free.
    std::free(g);
    return p;
}
