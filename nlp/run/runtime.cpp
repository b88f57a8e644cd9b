// The library's binding to the host it runs in when the host links its own copy (the
// optimizer extension): the module data of that copy, and the output manager its tables
// go to.
#include "module/module.h"
#include "nlp/nlp.h"

void nlp_runtime_bind(HostRoot *root, HostSession *session) {
    if (mod_root) return;
    mod_root = root;
    mod_session = session;
}

void *nlp_output_manager_create() {
    OutputAttr a[2] = {mod_attr_counted(kOutKeyClass, "manager", 7), mod_attr_object(kOutKeyCreated, nullptr)};
    if (mod_invoke_method(host_output_root(), nullptr, kOutCreate, 2, a) < 0) return nullptr;
    return a[1].value.p;
}
