// The parsed statements of the run as the set-up and the layers above read them: the
// parse result kept in the procedure session, statements by name, and option slots.
#include "module/module.h"
#include "proc/parse/vt_parse_internal.h"

const OptionSlot *vt_slot(const ParsedStatement *node, int s) {
    if (!node || !node->options || s < 0 || static_cast<uint32_t>(s) >= node->n_slots) return nullptr;
    const OptionSlot *slot = &node->options[s];
    return slot->present ? slot : nullptr;
}

double vt_slot_number(const ParsedStatement *node, int s, double dflt) {
    const OptionSlot *slot = vt_slot(node, s);
    return slot && slot->kind == kSlotNumber ? slot->number : dflt;
}

HostDataSet *vt_slot_data_set(const ParsedStatement *node, int s) {
    const OptionSlot *slot = vt_slot(node, s);
    return slot && slot->kind == kSlotDataSet ? static_cast<HostDataSet *>(slot->object) : nullptr;
}

ParseResult *vt_parse_result() {
    HostTask *task = mod_root ? mod_root->task : nullptr;
    ProcSession *ps = task && task->link ? task->link->proc_session : nullptr;
    return ps ? static_cast<ParseResult *>(ps->startup_record) : nullptr;
}

int vt_statements(const char *name, ParsedStatement **node) { return vt_find_statements(vt_parse_result(), name, node); }

VtPlace vt_proc_place() {
    const ParseResult *r = vt_parse_result();
    return vt_place(r ? r->first : nullptr);
}
