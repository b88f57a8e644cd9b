// Test-only recursive-descent reader of programming statements into the statement IR.
// Covers the statements and operators the compiler's tests use, nothing more.
#include "mini_parse.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// One token; line and col feed node positions and error messages. num is set only for kind 'd',
// and a string's text has already lost its quotes.
struct Tok {
    char kind;      // 'n' name, 'd' number, 's' string, 'p' punctuation, 'e' end
    std::string text;
    double num = 0;
    int line = 1, col = 1;
};

// Recursive descent over toks, with at as the only cursor. Nodes go into the vectors of ir and
// refer to one another by index, with -1 for no link, because references into a vector die when it
// grows.
struct P {
    ProgramIR *ir;
    std::vector<Tok> toks;
    size_t at = 0;

    // Clamps to the last token, the 'e' that lex appends, so looking past the end keeps yielding
    // the end token. toks must not be empty, or size() - 1 would wrap.
    const Tok &peek(size_t k = 0) const { return toks[std::min(at + k, toks.size() - 1)]; }
    // w must be given in upper case, since only the source text is folded. A quoted 'IF' does not
    // match, because only name tokens are compared.
    bool is_word(const char *w, size_t k = 0) const {
        const Tok &t = peek(k);
        if (t.kind != 'n') return false;
        if (t.text.size() != std::strlen(w)) return false;
        for (size_t i = 0; i < t.text.size(); i++)
            if (std::toupper((unsigned char)t.text[i]) != w[i]) return false;
        return true;
    }
    bool is_p(const char *s, size_t k = 0) const { return peek(k).kind == 'p' && peek(k).text == s; }
    // Throws to leave all nested calls at once; mini_parse turns the exception into its return
    // text, mini_parse_expr into -1.
    [[noreturn]] void fail(const std::string &m) const {
        throw std::runtime_error(m + " at line " + std::to_string(peek().line) + " near '" + peek().text + "'");
    }
    void expect_p(const char *s) {
        if (!is_p(s)) fail(std::string("expected ") + s);
        at++;
    }
    void expect_w(const char *w) {
        if (!is_word(w)) fail(std::string("expected ") + w);
        at++;
    }

    int32_t expr_node(ExprNode n) {
        ir->exprs.push_back(n);
        return int32_t(ir->exprs.size() - 1);
    }
    // Links start at -1 because 0 is a valid index. The position is that of the current token, so
    // a caller that has already stepped past a name sets line and column from its saved token.
    ExprNode blank(uint8_t kind) {
        ExprNode n{};
        n.kind = kind;
        n.a = n.b = n.symbol = n.first_arg = n.text_at = -1;
        n.line = peek().line;
        n.column = peek().col;
        return n;
    }
    int32_t sym(const std::string &name) {
        return host_sym_intern(&ir->symbols, name.data(), name.size(), peek().line, peek().col);
    }
    // Takes its position from the left operand, so in a + b + c both operators are placed at a.
    int32_t binary(uint8_t op, int32_t a, int32_t b) {
        ExprNode n = blank(kExprBinary);
        n.op = op;
        n.a = a;
        n.b = b;
        n.line = ir->exprs[size_t(a)].line;
        n.column = ir->exprs[size_t(a)].column;
        return expr_node(n);
    }
    // The list must be complete before this call, because nested calls append their own arguments
    // while they are parsed. In f(g(x), y) the one argument of g lands first, then the two of f
    // follow as an unbroken run.
    int32_t put_args(const std::vector<int32_t> &v) {
        int32_t first = int32_t(ir->args.size());
        ir->args.insert(ir->args.end(), v.begin(), v.end());
        return first;
    }

    // Expressions, lowest precedence first.
    int32_t e_or() {
        // Parses the next tighter level, then folds while its own operator follows, so a | b | c
        // becomes (a | b) | c. AND, concatenation, sums and products work the same way.
        int32_t a = e_and();
        while (is_p("|") || is_word("OR")) { at++; a = binary(kOpOr, a, e_and()); }
        return a;
    }
    int32_t e_and() {
        int32_t a = e_not();
        while (is_p("&") || is_word("AND")) { at++; a = binary(kOpAnd, a, e_not()); }
        return a;
    }
    // NOT binds looser than the comparisons: its operand falls through to e_cmp, so NOT a = b is
    // read as NOT (a = b).
    int32_t e_not() {
        if (is_word("NOT") || is_p("^")) {
            at++;
            ExprNode n = blank(kExprUnary);
            n.op = kOpNot;
            n.a = e_not();
            return expr_node(n);
        }
        return e_cmp();
    }
    int32_t e_cmp() {
        int32_t a = e_cat();
        for (;;) {
            // Zero means that no comparison follows and ends the loop, so no comparison code may
            // itself be 0.
            uint8_t op = 0;
            if (is_p("=") || is_word("EQ")) op = kOpEq;
            else if (is_p("^=") || is_p("~=") || is_word("NE")) op = kOpNe;
            else if (is_p("<=") || is_word("LE")) op = kOpLe;
            else if (is_p(">=") || is_word("GE")) op = kOpGe;
            else if (is_p("<") || is_word("LT")) op = kOpLt;
            else if (is_p(">") || is_word("GT")) op = kOpGt;
            else if (is_word("IN")) {
                at++;
                expect_p("(");
                std::vector<int32_t> items;
                for (;;) {
                    // x IN (1:3, 5) gives two items, a kExprRange with ends 1 and 3 and the number
                    // 5. Items come from e_unary, so a sum needs parentheses.
                    int32_t lo = e_unary();
                    if (is_p(":")) {
                        at++;
                        ExprNode r = blank(kExprRange);
                        r.a = lo;
                        r.b = e_unary();
                        lo = expr_node(r);
                    }
                    items.push_back(lo);
                    if (is_p(",")) { at++; continue; }
                    break;
                }
                expect_p(")");
                ExprNode n = blank(kExprIn);
                n.a = a;
                n.first_arg = put_args(items);
                n.n_args = int32_t(items.size());
                a = expr_node(n);
                continue;
            }
            if (!op) return a;
            at++;
            a = binary(op, a, e_cat());
        }
    }
    int32_t e_cat() {
        int32_t a = e_add();
        while (is_p("||") || is_p("!!")) { at++; a = binary(kOpConcat, a, e_add()); }
        return a;
    }
    int32_t e_add() {
        int32_t a = e_mul();
        while (is_p("+") || is_p("-")) {
            uint8_t op = is_p("+") ? kOpAdd : kOpSub;
            at++;
            a = binary(op, a, e_mul());
        }
        return a;
    }
    int32_t e_mul() {
        int32_t a = e_unary();
        while (is_p("*") || is_p("/")) {
            uint8_t op = is_p("*") ? kOpMul : kOpDiv;
            at++;
            a = binary(op, a, e_unary());
        }
        return a;
    }
    // A sign applies to the whole power after it: in -a ** 2 the minus is taken here and a ** 2 by
    // e_pow, giving -(a ** 2).
    int32_t e_unary() {
        if (is_p("-") || is_p("+")) {
            uint8_t op = is_p("-") ? kOpNeg : kOpPlus;
            at++;
            ExprNode n = blank(kExprUnary);
            n.op = op;
            n.a = e_unary();
            return expr_node(n);
        }
        return e_pow();
    }
    // The right side comes from e_unary, which allows 2 ** -1 and groups to the right: 2 ** 3 ** 2
    // is 2 ** 9, or 512, not 64. Minimum and maximum share this level.
    int32_t e_pow() {
        int32_t a = e_primary();
        if (is_p("**")) { at++; return binary(kOpPow, a, e_unary()); }
        if (is_p("><")) { at++; return binary(kOpMin, a, e_unary()); }
        if (is_p("<>")) { at++; return binary(kOpMax, a, e_unary()); }
        return a;
    }
    int32_t e_primary() {
        const Tok t = peek();
        if (t.kind == 'd') {
            at++;
            ExprNode n = blank(kExprNumber);
            n.number = t.num;
            return expr_node(n);
        }
        if (t.kind == 's') {
            at++;
            ExprNode n = blank(kExprString);
            // The characters go into ir->text without a terminator, so a reader needs text_len as
            // well.
            n.text_at = int32_t(ir->text.size());
            n.text_len = int32_t(t.text.size());
            ir->text.insert(ir->text.end(), t.text.begin(), t.text.end());
            return expr_node(n);
        }
        if (t.kind == 'p' && t.text == ".") {
            at++;
            ExprNode n = blank(kExprNumber);
            n.missing_code = '.';
            return expr_node(n);
        }
        // Only the special missing values from lex have this shape: .A arrives as one token and
        // gives missing_code 'A'.
        if (t.kind == 'p' && t.text.size() == 2 && t.text[0] == '.') {
            at++;
            ExprNode n = blank(kExprNumber);
            n.missing_code = t.text[1];
            return expr_node(n);
        }
        if (t.kind == 'p' && t.text == "(") {
            at++;
            int32_t e = e_or();
            expect_p(")");
            // Parentheses get no node of their own; the flag goes on the inner node, so (a + b)
            // returns the index of the sum.
            ir->exprs[size_t(e)].parenthesized = 1;
            return e;
        }
        if (t.kind == 'n') {
            at++;
            if (is_p("(") || is_p("{") || is_p("[")) {
                bool call = is_p("(");
                const char *close = is_p("(") ? ")" : (is_p("{") ? "}" : "]");
                at++;
                std::vector<int32_t> args;
                if (!is_p(close))
                    for (;;) {
                        args.push_back(e_or());
                        if (is_p(",")) { at++; continue; }
                        break;
                    }
                expect_p(close);
                // Braces and brackets always mean an array element. Parentheses mean one only if
                // the name already carries kSymArray, so the ARRAY statement has to come before
                // the first a(i); otherwise a(i) becomes a call.
                int32_t s = host_sym_find(&ir->symbols, t.text.data(), t.text.size());
                bool is_array = s >= 0 && (ir->symbols.entries[size_t(s)].marks & kSymArray);
                if (call && !is_array) {
                    ExprNode n = blank(kExprCall);
                    n.line = t.line;
                    n.column = t.col;
                    // A function's name is kept as text and not interned, so a call does not add
                    // its name to the symbols.
                    n.text_at = int32_t(ir->text.size());
                    n.text_len = int32_t(t.text.size());
                    ir->text.insert(ir->text.end(), t.text.begin(), t.text.end());
                    n.first_arg = put_args(args);
                    n.n_args = int32_t(args.size());
                    return expr_node(n);
                }
                ExprNode n = blank(kExprArrayElem);
                n.symbol = sym(t.text);
                n.first_arg = put_args(args);
                n.n_args = int32_t(args.size());
                host_sym_mark(&ir->symbols, n.symbol, kSymReferenced);
                return expr_node(n);
            }
            ExprNode n = blank(kExprSymbol);
            n.line = t.line;
            n.column = t.col;
            n.symbol = sym(t.text);
            host_sym_mark(&ir->symbols, n.symbol, kSymReferenced);
            return expr_node(n);
        }
        fail("expected an expression");
    }

    // Statements.
    int32_t stmt_node(uint8_t kind) {
        StmtNode s{};
        s.kind = kind;
        s.line = peek().line;
        s.column = peek().col;
        s.next = s.target = s.value = s.until = s.body = s.else_body = s.do_spec = s.symbol = s.first_arg = s.first_item = -1;
        ir->stmts.push_back(s);
        return int32_t(ir->stmts.size() - 1);
    }
    // Looks the statement up afresh on each use. A reference must not be held across statement()
    // or stmt_node(), which may reallocate ir->stmts.
    StmtNode &S(int32_t k) { return ir->stmts[size_t(k)]; }
    // A statement's items are one unbroken run from first_item, so all must be added before
    // another statement adds its own. This holds because the statements with items have no nested
    // bodies.
    void item(int32_t st, IrItem it) {
        if (S(st).first_item < 0) S(st).first_item = int32_t(ir->items.size());
        ir->items.push_back(it);
        S(st).n_items++;
    }
    IrItem blank_item(uint8_t kind) {
        IrItem it{};
        it.kind = kind;
        it.symbol = it.expr = -1;
        return it;
    }
    void semi() { expect_p(";"); }

    // Names with numbered ranges: x1-x3 gives x1 x2 x3.
    std::vector<int32_t> names() {
        std::vector<int32_t> out;
        while (peek().kind == 'n') {
            std::string a = peek().text;
            at++;
            // A minus makes a range only when a name follows, so in RETAIN x -1 the sign is left
            // for the initial value.
            if (is_p("-") && peek(1).kind == 'n') {
                at++;
                std::string b = peek().text;
                at++;
                // i and j are where the trailing digits start. For x1-x3 both are 1, giving lo 1
                // and hi 3; the stem comes from the first name alone. If lo is above hi, nothing
                // is added.
                size_t i = a.find_last_not_of("0123456789") + 1, j = b.find_last_not_of("0123456789") + 1;
                int lo = std::atoi(a.c_str() + i), hi = std::atoi(b.c_str() + j);
                for (int k = lo; k <= hi; k++) out.push_back(sym(a.substr(0, i) + std::to_string(k)));
            } else {
                out.push_back(sym(a));
            }
        }
        return out;
    }

    // Starts behind the opening semicolon and also consumes END and its semicolon. Nested blocks
    // take their own END first, so the one seen here closes this block. An empty block returns -1.
    int32_t block_until_end() {
        int32_t first = -1, last = -1;
        while (!is_word("END")) {
            // Tested before statement(), so an unclosed block reports the missing END instead of a
            // bad statement.
            if (peek().kind == 'e') fail("missing END");
            int32_t s = statement();
            if (s < 0) continue;
            // Siblings need the next link because nested statements put their nodes between them
            // in ir->stmts.
            if (first < 0) first = s; else S(last).next = s;
            last = s;
        }
        at++;
        semi();
        return first;
    }

    int32_t statement() {
        if (is_p(";")) { int32_t s = stmt_node(kStmtNull); at++; return s; }
        if (is_word("IF")) {
            int32_t s = stmt_node(kStmtIf);
            at++;
            S(s).value = e_or();
            expect_w("THEN");
            // Relies on the C++17 rule that the right side of an assignment is evaluated first:
            // statement() may grow ir->stmts, and S(s) is looked up only afterwards.
            S(s).body = statement();
            // A nested IF takes a following ELSE before control returns here, so ELSE belongs to
            // the nearest IF.
            if (is_word("ELSE")) { at++; S(s).else_body = statement(); }
            return s;
        }
        if (is_word("DO")) {
            at++;
            if (is_p(";")) {
                int32_t s = stmt_node(kStmtDo);
                at++;
                S(s).body = block_until_end();
                return s;
            }
            int32_t s = stmt_node(kStmtDoIter);
            // The lookahead for '=' tells an index loop from a plain DO WHILE or DO UNTIL, which
            // leaves target and do_spec at -1.
            if (peek().kind == 'n' && is_p("=", 1)) {
                ExprNode t = blank(kExprSymbol);
                t.symbol = sym(peek().text);
                host_sym_mark(&ir->symbols, t.symbol, kSymAssigned);
                S(s).target = expr_node(t);
                at += 2;
                int32_t prev = -1;
                for (;;) {
                    // Each comma-separated part becomes one DoSpec, chained by next. do i = 1 to 9
                    // by 2, 20 makes two: 1 to 9 by 2, then the value 20 with to and by left at
                    // -1.
                    DoSpec d{e_or(), -1, -1, -1};
                    if (is_word("TO")) { at++; d.to = e_or(); }
                    if (is_word("BY")) { at++; d.by = e_or(); }
                    ir->do_specs.push_back(d);
                    int32_t k = int32_t(ir->do_specs.size() - 1);
                    if (prev < 0) S(s).do_spec = k; else ir->do_specs[size_t(prev)].next = k;
                    prev = k;
                    if (is_p(",")) { at++; continue; }
                    break;
                }
            }
            // WHILE goes to value and UNTIL to until; a loop may have both, in this order.
            if (is_word("WHILE")) { at++; expect_p("("); S(s).value = e_or(); expect_p(")"); }
            if (is_word("UNTIL")) { at++; expect_p("("); S(s).until = e_or(); expect_p(")"); }
            semi();
            S(s).body = block_until_end();
            return s;
        }
        if (is_word("SELECT")) {
            int32_t s = stmt_node(kStmtSelect);
            at++;
            // Without a selector, value stays -1, which is how the two forms of SELECT are told
            // apart.
            if (is_p("(")) { at++; S(s).value = e_or(); expect_p(")"); }
            semi();
            int32_t last = -1;
            while (is_word("WHEN")) {
                int32_t w = stmt_node(kStmtWhen);
                at++;
                expect_p("(");
                std::vector<int32_t> vals;
                for (;;) { vals.push_back(e_or()); if (is_p(",")) { at++; continue; } break; }
                expect_p(")");
                S(w).first_arg = put_args(vals);
                S(w).n_args = int32_t(vals.size());
                S(w).body = statement();
                // The WHEN nodes hang on the body of the SELECT and are chained by next; OTHERWISE
                // goes to else_body instead.
                if (last < 0) S(s).body = w; else S(last).next = w;
                last = w;
            }
            if (is_word("OTHERWISE")) { at++; S(s).else_body = statement(); }
            expect_w("END");
            semi();
            return s;
        }
        if (is_word("LEAVE") || is_word("CONTINUE") || is_word("STOP")) {
            int32_t s = stmt_node(is_word("LEAVE") ? kStmtLeave : (is_word("CONTINUE") ? kStmtContinue : kStmtStop));
            at++;
            semi();
            return s;
        }
        if (is_word("ABORT")) {
            int32_t s = stmt_node(kStmtAbort);
            at++;
            if (!is_p(";")) S(s).value = e_or();
            semi();
            return s;
        }
        if (is_word("FILE")) {
            int32_t s = stmt_node(kStmtFile);
            at++;
            // A word other than PRINT selects the log.
            S(s).file_target = is_word("PRINT") ? kFilePrint : kFileLog;
            at++;
            semi();
            return s;
        }
        if (is_word("RETAIN")) {
            int32_t s = stmt_node(kStmtRetain);
            at++;
            while (!is_p(";")) {
                bool ch = false;
                // Items keep source order, with an initial value behind the names written before
                // it: retain a b 0 c gives symbols a and b, the initial 0, then symbol c.
                for (int32_t k : names()) {
                    IrItem it = blank_item(kItemSymbol);
                    it.symbol = k;
                    host_sym_mark(&ir->symbols, k, kSymRetained);
                    item(s, it);
                }
                if (is_p("$")) { at++; ch = true; }
                (void)ch;
                if (peek().kind == 'd' || peek().kind == 's' || is_p(".") || is_p("-")) {
                    IrItem it = blank_item(kItemInitial);
                    it.expr = e_unary();
                    item(s, it);
                }
            }
            semi();
            return s;
        }
        if (is_word("LENGTH")) {
            int32_t s = stmt_node(kStmtLength);
            at++;
            while (!is_p(";")) {
                std::vector<int32_t> ns = names();
                bool ch = false;
                if (is_p("$")) { at++; ch = true; }
                // One length serves the whole run of names before it: length a b $ 8 c 4 makes a
                // and b character with 8, and c numeric with 4.
                int len = int(peek().num);
                at++;
                for (int32_t k : ns) {
                    IrItem it = blank_item(kItemSymbol);
                    it.symbol = k;
                    it.is_char = ch;
                    it.length = len;
                    if (ch) host_sym_mark(&ir->symbols, k, kSymCharacter);
                    item(s, it);
                }
            }
            semi();
            return s;
        }
        if (is_word("ARRAY")) {
            int32_t s = stmt_node(kStmtArray);
            at++;
            S(s).symbol = sym(peek().text);
            // Must be set before later statements are read, because e_primary goes by this mark to
            // tell a(i) from a call.
            host_sym_mark(&ir->symbols, S(s).symbol, kSymArray);
            at++;
            expect_p(is_p("{") ? "{" : (is_p("[") ? "[" : "("));
            // The dimension is the first item, ahead of element names and initial values. {3}
            // gives bounds 1 and 3, {0:5} gives 0 and 5, and {*} sets hi to -1.
            IrItem d = blank_item(kItemArrayDim);
            d.lo = 1;
            if (is_p("*")) { at++; d.hi = -1; }
            else {
                int n = int(peek().num);
                at++;
                if (is_p(":")) { at++; d.lo = n; d.hi = int(peek().num); at++; }
                else d.hi = n;
            }
            at++;
            item(s, d);
            S(s).n_dims = 1;
            if (is_p("$")) { at++; S(s).array_char = 1; }
            // Has to come before names(), which would take the word for an element.
            if (is_word("_TEMPORARY_")) { at++; S(s).array_temporary = 1; }
            for (int32_t k : names()) {
                IrItem it = blank_item(kItemSymbol);
                it.symbol = k;
                item(s, it);
            }
            if (is_p("(")) {
                at++;
                while (!is_p(")")) {
                    IrItem it = blank_item(kItemInitial);
                    // e_unary rather than e_or, so that (1 -2) is two values and not a difference.
                    // Commas between values are optional.
                    it.expr = e_unary();
                    item(s, it);
                    if (is_p(",")) at++;
                }
                at++;
            }
            semi();
            return s;
        }
        if (is_word("PUT")) {
            int32_t s = stmt_node(kStmtPut);
            at++;
            bool paren = is_p("(");
            if (paren) at++;
            // Items are read as primaries, so an operator ends one item and can open the next: put
            // 'n' x= @10 y / gives a text, a named value, a column, an expression and a newline.
            while (!is_p(";") && !(paren && is_p(")"))) {
                if (is_p("/")) { at++; item(s, blank_item(kItemPutNewline)); continue; }
                if (is_p("@") || is_p("+")) {
                    IrItem it = blank_item(is_p("@") ? kItemPutColumn : kItemPutSkip);
                    at++;
                    it.expr = e_primary();
                    item(s, it);
                    continue;
                }
                if (peek().kind == 's') {
                    IrItem it = blank_item(kItemPutText);
                    it.expr = e_primary();
                    item(s, it);
                    continue;
                }
                // Tested before the general case, where e_primary would take the name and leave
                // '=' to fail as the next item.
                if (peek().kind == 'n' && is_p("=", 1)) {
                    IrItem it = blank_item(kItemPutNamed);
                    it.symbol = sym(peek().text);
                    at += 2;
                    item(s, it);
                    continue;
                }
                IrItem it = blank_item(kItemPutExpr);
                it.expr = e_primary();
                item(s, it);
            }
            if (paren) expect_p(")");
            semi();
            return s;
        }
        // Assignment.
        int32_t s = stmt_node(kStmtAssign);
        if (peek().kind != 'n') fail("expected a statement");
        // Sharing e_primary lets x and a(i) take one path, and marks the target referenced as well
        // as assigned. A call such as f(1) fails the kind test below.
        int32_t target = e_primary();
        // t refers into ir->exprs, so its last use must come before e_or() adds the nodes of the
        // value.
        const ExprNode &t = ir->exprs[size_t(target)];
        if (t.kind != kExprSymbol && t.kind != kExprArrayElem) fail("bad assignment target");
        host_sym_mark(&ir->symbols, t.symbol, kSymAssigned);
        ir->symbols.entries[size_t(t.symbol)].assign_count++;
        S(s).target = target;
        expect_p("=");
        S(s).value = e_or();
        semi();
        return s;
    }
};

// Blanks and comments leave no token, and the list ends with the 'e' token that peek relies on.
// Nothing is rejected here: an unknown character becomes punctuation and is left to the parser.
std::vector<Tok> lex(const std::string &src) {
    std::vector<Tok> out;
    size_t i = 0;
    int line = 1, col = 1;
    // All movement goes through here, so line and col stay right across newlines inside comments
    // and strings too.
    auto adv = [&](size_t n) {
        for (size_t k = 0; k < n; k++) {
            if (src[i] == '\n') { line++; col = 1; } else col++;
            i++;
        }
    };
    while (i < src.size()) {
        char c = src[i];
        if (std::isspace((unsigned char)c)) { adv(1); continue; }
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
            size_t e = src.find("*/", i + 2);
            // A comment that is never closed runs to the end of the source.
            adv((e == std::string::npos ? src.size() : e + 2) - i);
            continue;
        }
        Tok t;
        t.line = line;
        t.col = col;
        if (std::isalpha((unsigned char)c) || c == '_') {
            size_t j = i;
            while (j < src.size() && (std::isalnum((unsigned char)src[j]) || src[j] == '_')) j++;
            t.kind = 'n';
            t.text = src.substr(i, j - i);
            adv(j - i);
        } else if (std::isdigit((unsigned char)c) || (c == '.' && i + 1 < src.size() && std::isdigit((unsigned char)src[i + 1]))) {
            char *end;
            // strtod takes fraction and exponent too, so 1.5e3 is one token. A leading sign is a
            // token of its own, for e_unary.
            t.num = std::strtod(src.c_str() + i, &end);
            t.kind = 'd';
            t.text = src.substr(i, size_t(end - (src.c_str() + i)));
            adv(size_t(end - (src.c_str() + i)));
        } else if (c == '\'' || c == '"') {
            size_t j = i + 1;
            std::string s;
            while (j < src.size()) {
                if (src[j] == c) {
                    // A doubled quote stands for one: 'it''s' yields it's. The other quote
                    // character is ordinary text.
                    if (j + 1 < src.size() && src[j + 1] == c) { s += c; j += 2; continue; }
                    break;
                }
                s += src[j++];
            }
            t.kind = 's';
            t.text = s;
            adv(j + 1 - i);
        } else if (c == '.' && i + 1 < src.size() && (std::isupper((unsigned char)src[i + 1]) || src[i + 1] == '_') &&
                   !(i + 2 < src.size() && std::isalnum((unsigned char)src[i + 2]))) {
            // Needs a single capital or underscore with no letter or digit behind it; .AB falls
            // through to a lone period and then the name AB.
            t.kind = 'p';
            t.text = src.substr(i, 2);
            adv(2);
        } else {
            // A two-character operator wins over its first character, so <= is not split into <
            // and =. The order of the entries does not matter, as at most one can match.
            static const char *two[] = {"**", "||", "!!", "<=", ">=", "^=", "~=", "><", "<>"};
            t.kind = 'p';
            t.text = std::string(1, c);
            for (const char *w : two)
                if (src.compare(i, 2, w) == 0) t.text = w;
            adv(t.text.size());
        }
        out.push_back(t);
    }
    Tok e;
    e.kind = 'e';
    e.line = line;
    out.push_back(e);
    return out;
}

}  // namespace

// Returns an empty string on success, else the message; nodes stored before a failure stay in ir.
// A fresh ir needs first_stmt at -1. If it is already set, the new statements follow last_stmt and
// earlier arrays stay known.
std::string mini_parse(ProgramIR *ir, const std::string &text) {
    P p;
    p.ir = ir;
    try {
        p.toks = lex(text);
        while (p.peek().kind != 'e') {
            int32_t s = p.statement();
            if (ir->first_stmt < 0) ir->first_stmt = s;
            else ir->stmts[size_t(ir->last_stmt)].next = s;
            ir->last_stmt = s;
        }
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

// Returns the root's index in ir->exprs, or -1 on failure with the message dropped. Reading stops
// after one expression, and tokens behind it are not examined.
int32_t mini_parse_expr(ProgramIR *ir, const std::string &text) {
    P p;
    p.ir = ir;
    try {
        p.toks = lex(text);
        return p.e_or();
    } catch (const std::exception &) {
        return -1;
    }
}
