// The procedure's side of the output protocol: its table writer, and the blank-filled
// message texts its Description columns read.
#include "proc/parse/vt_parse.h"

#include <cstring>

#include "module/module.h"

ModTableWriter vt_table_writer(const ProcContext *ctx) {
    return mod_table_writer(ctx->output_manager, kHostLabels, mod_check_output_status);
}

void vt_message_into(char *buffer, int width, int catalogue, int number) {
    std::memset(buffer, ' ', static_cast<size_t>(width));
    host_message_text(buffer, width, catalogue, number);
}
