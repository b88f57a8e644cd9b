// The host's message system: catalogues, the formatter, text objects, text stores
// and the log lines built on the core's log sink (ERROR:/WARNING:/NOTE: prefixes). The
// message room's public header: the only one of host/msg that files outside it include.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Catalogue entries. Catalogue 0 holds the host's own labels; status texts are kept
// by status word. Texts are the catalogue's own and stay valid for the process.
bool hm_lookup(int catalogue, int number, const char **text, int *length);
// The entry's text, or "catalogue/number" when the entry has no text.
std::string hm_entry_or_number(int catalogue, int number);
std::string hm_status_text(uint32_t status);

// The formatter. Directives: %[-+ 0#][width|*][.prec|.*][hh|h|l|ll|z|j]d i u x X o c s S f F e E g G p %,
// and %1z %2z %3z, which pass through as severity markers. With the flag '#' a text
// (%#.8s) is taken without its trailing blanks, as a blank-padded name is measured. A wide format takes %s
// as a 16-bit text and %hs/%hS as a narrow one; a narrow format takes %S/%ls as a 16-bit text.
// Only the caller's format is interpreted: arguments are always data.
std::u16string hm_vformat16(const char16_t *fmt, size_t n, va_list ap, bool wide_format);
std::string hm_vformat(const char *fmt, va_list ap);
std::string hm_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string hm_narrow(const std::u16string &s);
std::u16string hm_widen(const char *s, size_t n);

// The log: a text whose start is %1z, %2z or %3z is an error, warning or note line;
// embedded line ends start further lines of the same message.
void hm_log_text(const std::string &text);
// Numbered messages issued to the log, in order, for tests to assert on.
struct HmIssued {
    int catalogue, number;
    std::string text;              // as formatted, with its severity marker
};
std::vector<HmIssued> hm_issued();
void hm_issued_clear();
// Whether issued messages are kept for hm_issued (the default); qal reads none of them, and
// a step of many BY groups would keep its messages of every group.
void hm_record_issued(bool record);

// Issues catalogue entry (catalogue, number) with the arguments to the log, as the
// module's numbered messages are issued.
void hm_log_message(int catalogue, int number, ...);

// The statuses a step ends with, each with the host label that says what it means; a
// status not among them (a negative host status) means kHostLabelStatusHost.
struct HmStepStatus {
    int status;
    int label;
};
const HmStepStatus *hm_step_statuses(size_t *count);
int hm_step_status_label(int status);
// What a step status means, as the label's text says it.
std::string hm_step_status_meaning(int status);
// The note that the step of a procedure, starting on a line of the program, ended with a
// status, and what the status means.
void hm_log_step_end(const char *procedure, int first_line, int status);

// Kind of a message object (4 error, 3 warning, 2 note, other plain) to the log's kind.
int hm_log_kind_of(int message_kind);

// Text objects (attribute type 66).
struct HostText {
    uint32_t magic;
    std::string text;
};
HostText *hm_text_new(std::string text);
// The text of an object, or nullptr when the address is not a text object.
const std::string *hm_text_of(const void *object);

void host_msg_register_services();
