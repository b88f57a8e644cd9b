// The step splitter reads statements the way the language does: quoted texts and
// comments may hold semicolons, and a statement starting with '*' is a comment.
#include "host/cli/host_cli.h"

#include <cctype>
#include <utility>

#include "module/invariant.h"
#include "module/status_codes.h"

namespace {

struct Statement {
    size_t begin, end;             // [begin, end) without the ';'
    int line;
    bool terminated;
};

std::string first_word(const std::string &s, size_t begin, size_t end, size_t *after) {
    size_t i = begin;
    while (i < end && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t j = i;
    while (j < end && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) j++;
    if (after) *after = j;
    std::string w = s.substr(i, j - i);
    for (char &c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return w;
}

}  // namespace

ProgramSplit host_split_program(const std::string &p) {
    ProgramSplit out;
    std::vector<Statement> stmts;
    size_t i = 0, n = p.size();
    int line = 1;
    bool cut = false;   // an unclosed comment or quoted text took the rest of the program
    auto column_at = [&p](size_t at) {
        size_t nl = at == 0 ? std::string::npos : p.rfind('\n', at - 1);
        return int(nl == std::string::npos ? at + 1 : at - nl);
    };
    auto problem = [&out, &column_at](int at_line, size_t at, int number, int rank, std::string text) {
        out.problems.push_back(ProgramProblem{at_line, column_at(at), number, rank, std::move(text)});
    };
    // Steps over a block comment at i; an unclosed one is reported and ends the scan.
    auto skip_comment = [&](size_t &at) {
        if (!(at + 1 < n && p[at] == '/' && p[at + 1] == '*')) return false;
        size_t close = p.find("*/", at + 2);
        if (close == std::string::npos) {
            // Whatever follows is lost to the comment: that is an error of the program.
            problem(line, at, kProgUnclosed, 3, "The comment is never closed; the rest of the program is not run.");
            cut = true;
            at = n;
            return true;
        }
        for (size_t k = at; k < close; k++) line += p[k] == '\n';
        at = close + 2;
        return true;
    };
    while (i < n) {
        // Blanks and block comments before a statement belong to no statement.
        for (;;) {
            while (i < n && std::isspace(static_cast<unsigned char>(p[i]))) {
                if (p[i] == '\n') line++;
                i++;
            }
            if (skip_comment(i)) continue;
            break;
        }
        if (i >= n) break;
        Statement st{i, i, line, false};
        bool comment_stmt = p[i] == '*';
        while (i < n) {
            char c = p[i];
            if (c == '\n') line++;
            if (!comment_stmt && skip_comment(i)) continue;
            if (!comment_stmt && (c == '\'' || c == '"')) {
                int open_line = line;
                size_t k = i + 1;
                while (k < n) {
                    if (p[k] == '\n') line++;
                    if (p[k] == c) {
                        if (k + 1 < n && p[k + 1] == c) {
                            k += 2;
                            continue;
                        }
                        break;
                    }
                    k++;
                }
                if (k >= n) {
                    problem(open_line, i, kProgUnclosed, 3,
                            "The quoted text is never closed; the rest of the program is not run.");
                    cut = true;
                    i = n;
                    break;
                }
                i = k + 1;
                continue;
            }
            if (c == ';') {
                st.end = i;
                st.terminated = true;
                i++;
                break;
            }
            i++;
        }
        if (!st.terminated) st.end = n;
        VT_ASSERT(st.begin <= st.end && st.end <= n && (!st.terminated || p[st.end] == ';'));
        if (!comment_stmt) stmts.push_back(st);
    }

    ProgramStep *cur = nullptr;
    size_t cur_begin = 0;
    auto close_step = [&](size_t end, bool by_run) {
        VT_ASSERT(cur && cur_begin <= end && end <= n);
        cur->text = p.substr(cur_begin, end - cur_begin);
        cur->ended_by_run = by_run;
        cur = nullptr;
    };
    for (const Statement &st : stmts) {
        size_t after = 0;
        std::string w = first_word(p, st.begin, st.end, &after);
        if (w == "PROC" || w == "DATA") {
            if (cur) close_step(st.begin, false);
            if (w == "DATA") {
                problem(st.line, st.begin, kProgStepUnsupported, 2, "DATA steps are not supported; the step is skipped.");
                continue;
            }
            out.steps.push_back(ProgramStep());
            cur = &out.steps.back();
            cur->proc_name = first_word(p, after, st.end, nullptr);
            cur->first_line = st.line;
            cur_begin = st.begin;
            continue;
        }
        if (w == "RUN" || w == "QUIT") {
            if (cur) close_step(st.begin, true);
            continue;
        }
        if (!cur && st.begin < st.end) {
            // '#' and '//' begin comments in other languages; here the "comment" runs on to the
            // next ';' and takes whatever statement follows it on later lines.
            const bool foreign_comment = p[st.begin] == '#' || p.compare(st.begin, 2, "//") == 0;
            problem(st.line, st.begin, kProgStrayStatement, 1,
                    foreign_comment ? "A statement outside a procedure step is ignored, up to its ';': comments are "
                                      "written /* ... */ or as a statement * ... ;"
                                    : "A statement outside a procedure step is ignored.");
        }
    }
    // The step the unclosed text begins in is incomplete: as the message says, it is not run.
    if (cur && cut) out.steps.pop_back();
    else if (cur) close_step(n, false);
    return out;
}

int host_status_rank(int status) {
    switch (status) {
    case kStatusOk: return 0;
    case kStatusWarning: return 1;
    case kStatusOutputObject: case kStatusNoData: case kStatusError: case kStatusNoMemory: case kStatusWorkStream:
        return 2;
    case kStatusStatements: return 3;
    default: return 4;
    }
}
