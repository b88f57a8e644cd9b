// Scanner of the statement language: turns the step's text into tokens of the grammar's
// terminal numbers, finding keywords in the descriptor's sorted keyword list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/lang/session.h"

enum TokenFlag : uint8_t {
    kTokSynthetic = 0x01,   // inserted by error repair; carries no value
    kTokWordLike = 0x02,    // a keyword spelt like a name: usable as a name where one is expected
    kTokCutShort = 0x04,    // end of the text: an unclosed quote or comment took the rest of it
};

struct Token {
    uint16_t type;          // terminal number (token class or keyword)
    uint8_t flags;          // TokenFlag
    char missing_code;      // MISSING: '.', '_' or 'A'..'Z'
    int32_t line, column;   // 1-based
    int32_t offset, length; // span in the source text
    double value;           // INT, NBR, DATE, TIME, DATETIME
    std::string text;       // names and keywords as written; string contents without quotes
};

struct KeywordIndex {
    const GrammarDescriptor *g;
    std::vector<std::string> sorted;   // keyword spellings in byte order
    std::vector<uint16_t> token;       // their token numbers
};

void host_scan_index(KeywordIndex *ix, const GrammarDescriptor *g);
// Token number of an upper-case word, trying the hidden spelling word$ second; 0 if none.
uint16_t host_scan_keyword(const KeywordIndex *ix, const std::string &upper);
// Spelling of token t as the user would type it (hidden spellings without their $).
std::string host_token_spelling(const GrammarDescriptor *g, uint16_t t);

// Scans the whole text, whose first line has number first_line; the last token is "$$$".
// Errors go to the session's sink and count in *errors; a bad character is skipped.
std::vector<Token> host_scan(LangSession *s, const std::string &text, int32_t first_line, const KeywordIndex *ix,
                             int32_t *errors);
