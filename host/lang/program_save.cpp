// The saved form of a program for worker threads: the statement IR and the symbol facts as
// they stand, with no address in it, so a worker rebuilds the program, makes its own
// derivative requests and lays out its own frames.
#include <cstring>
#include <string>

#include "host/lang/program.h"

namespace {

// Leads each saved form, and load compares all eight bytes before it reads anything else. A change
// to the fields or their order needs a new value here, or an older text would be read with its
// fields shifted.
const char kMagic[8] = {'V', 'T', 'L', 'A', 'N', 'G', '0', '1'};

// Appends values as their bytes in memory, with no names or tags, so the reader must ask for the
// same types in the same order and share this build's struct layouts and byte order.
struct Writer {
    std::string *out;
    void raw(const void *p, size_t n) { out->append(static_cast<const char *>(p), n); }
    template <class T>
    void pod(const T &v) { raw(&v, sizeof v); }
    // A 64-bit element count, then the elements as one block: three int32_t values take 8 + 12
    // bytes. Elements must be plain data, since a pointer inside one would be saved as an address.
    template <class T>
    void vec(const std::vector<T> &v) {
        pod(uint64_t(v.size()));
        if (!v.empty()) raw(v.data(), sizeof(T) * v.size());
    }
    void str(const std::string &s) {
        pod(uint64_t(s.size()));
        raw(s.data(), s.size());
    }
};

// Walks the bytes from p to end. A read that would pass the end copies nothing, leaves p in place
// and clears ok, which no later read sets again, so callers can do several reads and test ok once.
struct Reader {
    const char *p, *end;
    bool ok = true;
    void raw(void *d, size_t n) {
        if (size_t(end - p) < n) { ok = false; return; }
        std::memcpy(d, p, n);
        p += n;
    }
    template <class T>
    void pod(T &v) { raw(&v, sizeof v); }
    template <class T>
    void vec(std::vector<T> &v) {
        // Starts at 0 because a failed read leaves its target unchanged.
        uint64_t n = 0;
        pod(n);
        // Dividing the bytes left avoids the overflow that count times size could have, and
        // refuses a bad count before resize allocates for it: with 20 bytes left, at most two
        // doubles pass.
        if (!ok || n > uint64_t(end - p) / sizeof(T)) { ok = false; return; }
        v.resize(size_t(n));
        if (n) raw(v.data(), sizeof(T) * size_t(n));
    }
    void str(std::string &s) {
        uint64_t n = 0;
        pod(n);
        if (!ok || n > uint64_t(end - p)) { ok = false; return; }
        s.assign(p, size_t(n));
        p += n;
    }
};

}  // namespace

// Replaces the contents of `out`. The write order here is the format, and host_lang_program_load
// mirrors it field by field.
void host_lang_program_save(const LangProgram *p, std::string *out) {
    out->clear();
    Writer w{out};
    w.raw(kMagic, sizeof kMagic);
    const ProgramIR &ir = p->ir;
    w.vec(ir.exprs);
    w.vec(ir.args);
    w.vec(ir.stmts);
    w.vec(ir.items);
    w.vec(ir.do_specs);
    w.vec(ir.text);
    w.pod(ir.first_stmt);
    w.pod(ir.last_stmt);
    w.pod(uint64_t(ir.symbols.entries.size()));
    for (size_t s = 0; s < ir.symbols.entries.size(); s++) {
        const SymbolEntry &e = ir.symbols.entries[s];
        w.str(e.name);
        w.pod(e.marks);
        w.pod(e.line);
        w.pod(e.column);
        w.pod(e.assign_count);
        w.pod(e.length);
        // The symbol table may have outgrown `syms`; a symbol without facts gets the defaults, so
        // each record has the same fields.
        LangSymInfo si = s < p->syms.size() ? p->syms[s] : LangSymInfo();
        w.pod(si.declared);
        w.pod(si.hidden);
        w.pod(si.retained);
        w.pod(si.has_initial);
        w.pod(si.input_var);
        w.pod(si.char_length);
        w.pod(si.hidden_expr);
        w.vec(si.initial);
        w.str(si.initial_text);
    }
}

// Reads in the order of save, then checks the indices once all tables are in, since expressions
// refer to symbols that come later in the text. After kProgramDamaged, `p` may be left partly
// filled.
int host_lang_program_load(const std::string &in, LangProgram *p) {
    host_lang_program_init(p);
    Reader r{in.data(), in.data() + in.size()};
    char magic[8];
    r.raw(magic, sizeof magic);
    if (!r.ok || std::memcmp(magic, kMagic, sizeof magic) != 0) return kProgramDamaged;
    ProgramIR &ir = p->ir;
    r.vec(ir.exprs);
    r.vec(ir.args);
    r.vec(ir.stmts);
    r.vec(ir.items);
    r.vec(ir.do_specs);
    r.vec(ir.text);
    r.pod(ir.first_stmt);
    r.pod(ir.last_stmt);
    uint64_t n = 0;
    r.pod(n);
    // A symbol takes more than one byte, so a count above the text's size cannot be true.
    if (!r.ok || n > in.size()) return kProgramDamaged;
    for (uint64_t s = 0; s < n && r.ok; s++) {
        std::string name;
        r.str(name);
        int32_t k = host_sym_intern(&ir.symbols, name.data(), name.size(), 0, 0);
        // The IR names symbols by number, so each must get back the position it was saved at; a
        // name that interns to another number would redirect those references.
        if (k != int32_t(s)) return kProgramDamaged;
        SymbolEntry &e = ir.symbols.entries[size_t(k)];
        r.pod(e.marks);
        r.pod(e.line);
        r.pod(e.column);
        r.pod(e.assign_count);
        r.pod(e.length);
        // May resize `syms`, so it comes before the reference into it is taken.
        host_lang_sync_symbols(p);
        LangSymInfo &si = p->syms[size_t(k)];
        r.pod(si.declared);
        r.pod(si.hidden);
        r.pod(si.retained);
        r.pod(si.has_initial);
        r.pod(si.input_var);
        r.pod(si.char_length);
        r.pod(si.hidden_expr);
        r.vec(si.initial);
        r.str(si.initial_text);
        // The type itself is not saved: it restarts from the declaration, and ' ' stays unknown
        // until types are inferred again.
        si.type = si.declared;
    }
    // Bytes left over are refused as well as missing ones.
    if (!r.ok || r.p != r.end) return kProgramDamaged;
    // Every index the IR holds must point inside it: a damaged saved form is refused.
    auto in_range = [](int32_t v, size_t size) { return v >= -1 && (v < 0 || size_t(v) < size); };
    // -1 stands for no link and passes in_range; with three expressions, -1 to 2 are accepted.
    // Argument and text ranges must end within their tables: first_arg 4 with n_args 3 needs at
    // least 7 arguments.
    for (const ExprNode &x : ir.exprs)
        if (!in_range(x.a, ir.exprs.size()) || !in_range(x.b, ir.exprs.size()) ||
            !in_range(x.symbol, ir.symbols.entries.size()) ||
            (x.n_args > 0 && (x.first_arg < 0 || size_t(x.first_arg) + size_t(x.n_args) > ir.args.size())) ||
            ((x.kind == kExprString || x.kind == kExprCall) &&
             (x.text_at < 0 || x.text_len < 0 || size_t(x.text_at) + size_t(x.text_len) > ir.text.size())))
            return kProgramDamaged;
    // An argument must name an expression, so here -1 is refused too.
    for (int32_t a : ir.args)
        if (a < 0 || size_t(a) >= ir.exprs.size()) return kProgramDamaged;
    for (const StmtNode &st : ir.stmts)
        if (!in_range(st.next, ir.stmts.size()) || !in_range(st.body, ir.stmts.size()) ||
            !in_range(st.else_body, ir.stmts.size()) || !in_range(st.target, ir.exprs.size()) ||
            !in_range(st.value, ir.exprs.size()) || !in_range(st.until, ir.exprs.size()) ||
            !in_range(st.do_spec, ir.do_specs.size()) ||
            (st.n_items > 0 && (st.first_item < 0 || size_t(st.first_item) + size_t(st.n_items) > ir.items.size())) ||
            (st.n_args > 0 && (st.first_arg < 0 || size_t(st.first_arg) + size_t(st.n_args) > ir.args.size())))
            return kProgramDamaged;
    for (const DoSpec &d : ir.do_specs)
        if (!in_range(d.start, ir.exprs.size()) || !in_range(d.to, ir.exprs.size()) || !in_range(d.by, ir.exprs.size()) ||
            !in_range(d.next, ir.do_specs.size()))
            return kProgramDamaged;
    for (const IrItem &it : ir.items)
        if (!in_range(it.symbol, ir.symbols.entries.size()) || !in_range(it.expr, ir.exprs.size()))
            return kProgramDamaged;
    // A symbol marked hidden must also have its expression.
    for (const LangSymInfo &si : p->syms)
        if (!in_range(si.hidden_expr, ir.exprs.size()) || (si.hidden && si.hidden_expr < 0)) return kProgramDamaged;
    if (!in_range(ir.first_stmt, ir.stmts.size()) || !in_range(ir.last_stmt, ir.stmts.size())) return kProgramDamaged;
    return kProgramLoaded;
}
