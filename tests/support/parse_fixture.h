// Test fixture: parses a program with the module's grammar through the host parser and
// keeps the messages, events and statement nodes for the assertions.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/lang/host_lang.h"
#include "module/module.h"
#include "proc/parse/vt_parse.h"

// Parses program text with the procedure's grammar and keeps what comes out, so that tests can
// compare it. parse_program builds a Parsed and stores its address in the session as sink_user;
// sink and on_event find it again through that pointer and append messages and events while the
// parse runs. The statement nodes hang from res, and expr_text and node_text turn them into stable
// strings. The session and the area hold addresses inside the Parsed, so it is made on the heap
// and must not be moved during the parse.
struct ParseMsg {
    int line, column, number;
    std::string text;
};

struct ParseEventSeen {
    int event;
    ParsedStatement *current;
};

struct Parsed {
    LangSession ses;
    CompileArea area{};
    ParseResult res{};
    std::vector<ParseMsg> msgs;
    std::vector<ParseEventSeen> events;

    // Counts from 0 along the next links, so node(0) is the same as proc(). A k past the last
    // statement ends on null, which node_text prints as "(none)".
    ParsedStatement *node(int k) {
        ParsedStatement *s = res.first;
        while (s && k-- > 0) s = s->next;
        return s;
    }
    ParsedStatement *proc() { return res.first; }
    // The node must not be null and k must lie below its n_slots. An option that was not given
    // still has its slot, with present unset.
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

// Blocks come zeroed from calloc, which is what lets mem_free, and parse_program for the
// descriptor, release them with std::free.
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
    // A root that is already set stays as it is. The two objects are static because mod_root goes
    // on pointing at them after this call.
    if (!mod_root) {
        root.memory = &memory;
        mod_root = &root;
    }
}

// The text is copied into a std::string, so the message does not depend on the caller's buffer
// afterwards.
inline void sink(void *user, int32_t line, int32_t column, int32_t number, const char *text) {
    static_cast<Parsed *>(user)->msgs.push_back(ParseMsg{line, column, number, text});
}

// parse_program passes null for the parser's user pointers, so the Parsed is reached through the
// area's session. The event number is copied, but the node is kept as a pointer: a test that looks
// at it after the parse sees its final state, not its state at the event.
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
    // Has to come before the parse, since on_event gets the session from the area.
    host_lang_attach(&p->area, &p->ses);
    unsigned char work[120] = {};
    GrammarDescriptor *g = vt_grammar_descriptor();
    hl_parse_statements(g, &p->res, nullptr, nullptr, parse_fixture::on_event, nullptr, work, 1, &p->area);
    std::free(g);
    return p;
}

// Canonical text of an expression: fully parenthesised binary and unary operators.
inline std::string expr_text(const ProgramIR &ir, int32_t e) {
    // A negative index stands for no expression. Otherwise the children are rendered by recursion:
    // the tree of a + b * 2 gives "(a + (b * 2))", which shows the precedence the parser applied.
    if (e < 0) return "-";
    const ExprNode &n = ir.exprs[size_t(e)];
    auto sym = [&](int32_t k) { return k >= 0 ? ir.symbols.entries[size_t(k)].name : std::string("?"); };
    // The arguments are n_args consecutive entries of ir.args from first_arg, each the index of an
    // expression. They are joined by commas without blanks, and none at all gives just the
    // brackets.
    auto args = [&](const char *open, const char *close) {
        std::string out = open;
        for (int32_t i = 0; i < n.n_args; ++i) out += (i ? "," : "") + expr_text(ir, ir.args[size_t(n.first_arg + i)]);
        return out + close;
    };
    // Indexed by the node's op, so the order must follow the operator codes. Minus and plus appear
    // twice because the unary forms (1 and 2) have other codes than the binary ones (5 and 4).
    static const char *ops[] = {"",  "-",  "+",  "not", "+",  "-",  "*",  "/",  "**", "><",
                                "<>", "||", "=",  "^=",  "<",  "<=", ">",  ">=", "and", "or"};
    char buf[64];
    switch (n.kind) {
    case kExprNumber:
        // A nonzero code marks a missing value and number is not looked at: '.' prints as ".", a
        // code 'A' as ".A".
        if (n.missing_code) return n.missing_code == '.' ? "." : std::string(".") + n.missing_code;
        // Seventeen significant digits tell any two doubles apart, so 0.1 prints as
        // 0.10000000000000001 and expected texts must be written that way.
        std::snprintf(buf, sizeof buf, "%.17g", n.number);
        return buf;
    case kExprString: return "'" + std::string(ir.text.data() + n.text_at, size_t(n.text_len)) + "'";
    case kExprSymbol: return sym(n.symbol);
    case kExprArrayElem: return sym(n.symbol) + args("{", "}");
    case kExprUnary: return std::string("(") + ops[n.op] + " " + expr_text(ir, n.a) + ")";
    case kExprBinary: return "(" + expr_text(ir, n.a) + " " + ops[n.op] + " " + expr_text(ir, n.b) + ")";
    case kExprCall: return std::string(ir.text.data() + n.text_at, size_t(n.text_len)) + args("(", ")");
    case kExprIn: return "(" + expr_text(ir, n.a) + " in " + args("(", ")") + ")";
    case kExprRange: return expr_text(ir, n.a) + ":" + expr_text(ir, n.b);
    default: return "?";
    }
}

// Canonical text of a statement node: its flags "fN", then its present slots "sN=value".
inline std::string node_text(const Parsed &p, const ParsedStatement *s) {
    if (!s) return "(none)";
    std::string out;
    auto add = [&](const std::string &w) { out += (out.empty() ? "" : " ") + w; };
    auto sym = [&](int32_t k) { return k >= 0 ? p.ses.ir.symbols.entries[size_t(k)].name : std::string("?"); };
    char buf[64];
    for (int f = 0; f < 112; ++f)
        if (vt_stmt_flag(s, f)) add("f" + std::to_string(f));
    // N in "sN" is the slot's own index, and skipped slots leave gaps in the numbering.
    for (uint32_t k = 0; k < s->n_slots; ++k) {
        const OptionSlot &o = s->options[k];
        if (!o.present) continue;
        std::string v;
        switch (o.kind) {
        case kSlotNumber:
            // NaN is tested first so that a missing value prints as "." and not as the C library's
            // spelling of NaN.
            if (std::isnan(o.number)) v = ".";
            else { std::snprintf(buf, sizeof buf, "%.17g", o.number); v = buf; }
            break;
        // Exactly eight characters are taken, so whatever pads a shorter word shows up inside the
        // quotes.
        case kSlotKeyText: v = "\"" + std::string(o.text, 8) + "\""; break;
        case kSlotLabel: v = "'" + std::string(static_cast<const char *>(o.items), size_t(o.count)) + "'"; break;
        // Library WORK, member A and mode 2 give "ds:WORK.A/2"; without a library the dot goes
        // too, and options follow in brackets.
        case kSlotDataSet: {
            auto *d = static_cast<const DataSetName *>(o.object);
            v = "ds:";
            if (d->library_len) v += std::string(d->library, size_t(d->library_len)) + ".";
            v += std::string(d->member, size_t(d->member_len)) + "/" + std::to_string(d->mode);
            if (d->options) v += "(" + std::string(d->options, size_t(d->options_len)) + ")";
            break;
        }
        case kSlotItems: {
            auto *it = static_cast<const SlotItem *>(o.items);
            v = "[";
            for (int32_t i = 0; i < o.count; ++i) {
                if (i) v += " ";
                // A negative symbol means the item is a keyword, whose number is in aux: 3 prints
                // as "_kw3".
                if (it[i].kind == kSlotItemName) v += it[i].symbol >= 0 ? sym(it[i].symbol) : "_kw" + std::to_string(it[i].aux);
                else if (it[i].kind == kSlotItemExpr) v += expr_text(p.ses.ir, it[i].expr);
                else { std::snprintf(buf, sizeof buf, "%g", it[i].number); v += buf; }
                // For a variable, a nonzero aux is added after a colon. Slot 1 of a statement
                // whose name starts with P also shows aux2, so x with 2 and 1 prints as "x:2@1".
                if (it[i].aux && it[i].kind == kSlotItemName && it[i].symbol >= 0)
                    v += ":" + std::to_string(it[i].aux) + (k == 1 && s->name[0] == 'P' ? "@" + std::to_string(it[i].aux2) : "");
            }
            v += "]";
            break;
        }
        case kSlotVarNumbers: {
            // The words lie in three runs of count each; the second holds the symbols and the
            // third the descending marks. With count 2, the symbols are w[2] and w[3] and their
            // marks w[4] and w[5].
            auto *w = static_cast<const int32_t *>(o.items);
            v = "{";
            for (int32_t i = 0; i < o.count; ++i) {
                v += (i ? " " : "") + sym(w[o.count + i]);
                if (w[2 * o.count + i]) v += "(desc)";
            }
            v += o.reserved[0] ? " notsorted}" : "}";
            break;
        }
        case kSlotWords: {
            auto *w = static_cast<const int32_t *>(o.items);
            v = "<";
            for (int32_t i = 0; i < o.count; ++i) v += (i ? "," : "") + std::to_string(w[i]);
            v += ">";
            break;
        }
        case kSlotDoubles: {
            auto *d = static_cast<const double *>(o.items);
            v = "(";
            for (int32_t i = 0; i < o.count; ++i) {
                std::snprintf(buf, sizeof buf, "%g", d[i]);
                v += (i ? " " : "") + std::string(buf);
            }
            v += ")";
            break;
        }
        default: v = "?";
        }
        add("s" + std::to_string(k) + "=" + v);
    }
    return out;
}
