// The log's notes about a step as a whole: how it ended, with what its status means, and
// after the lines about one BY group, the note that names the group.
#include <cstdint>
#include <string>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "module/message_numbers.h"
#include "module/status_codes.h"

namespace {

const HmStepStatus kStepStatuses[] = {
    {kStatusOk, kHostLabelStatusOk},
    {kStatusWarning, kHostLabelStatusWarning},
    {kStatusOutputObject, kHostLabelStatusOutputObject},
    {kStatusNoData, kHostLabelStatusNoData},
    {kStatusError, kHostLabelStatusError},
    {kStatusNoMemory, kHostLabelStatusNoMemory},
    {kStatusWorkStream, kHostLabelStatusWorkStream},
    {kStatusStatements, kHostLabelStatusStatements},
    {kStatusInternal, kHostLabelStatusInternal},
};

// The BY group whose lines the log receives, and the log's line count when it began. Only
// the procedure's thread begins and ends groups; the step's end comes on that thread too.
struct ByGroupLines {
    bool open = false;
    std::string label;
    uint64_t lines_before = 0;
};
ByGroupLines g_by_group;

void close_by_group() {
    if (!g_by_group.open) return;
    g_by_group.open = false;
    if (host_log_line_count() > g_by_group.lines_before)
        hm_log_message(kHostLabels, kHostLabelByGroupMessages, g_by_group.label.c_str());
}

int by_group_service(const char *text, int length) {
    close_by_group();
    if (!text || length <= 0) return 0;
    g_by_group.label.assign(text, static_cast<size_t>(length));
    g_by_group.lines_before = host_log_line_count();
    g_by_group.open = true;
    return 0;
}

// A step that ends inside a group (an error, a signal) still names the group its last
// lines were about.
int by_group_at_step_end(int status) {
    close_by_group();
    return status;
}

}  // namespace

const HmStepStatus *hm_step_statuses(size_t *count) {
    *count = sizeof kStepStatuses / sizeof kStepStatuses[0];
    return kStepStatuses;
}

int hm_step_status_label(int status) {
    for (const HmStepStatus &s : kStepStatuses)
        if (s.status == status) return s.label;
    return kHostLabelStatusHost;
}

std::string hm_step_status_meaning(int status) { return hm_entry_or_number(kHostLabels, hm_step_status_label(status)); }

void hm_log_step_end(const char *procedure, int first_line, int status) {
    hm_log_message(kHostLabels, kHostLabelStepEnded, procedure, first_line, status,
                   hm_step_status_meaning(status).c_str());
}

void hm_register_step_log() {
    HOST_REGISTER(host_log_by_group, by_group_service);
    host_step_add_end_hook(&by_group_at_step_end);
}
