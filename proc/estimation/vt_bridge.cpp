// The hand-over of the optimizer's own printed output to the output bridge qalnlopr: the
// bridge module loaded once per run, a session per estimation with the instance and the
// parameters' names, and its unloading when a session cannot be made.
#include <cstring>

#include "module/module.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/estimation/vt_estimation_internal.h"

namespace {

// A parameter's name in the bridge's parameter block.
struct ParamDescriptor {
    // longest is the same in all descriptors, the longest name length capped at 32, while length
    // belongs to this name. text points at the problem's own string and is not a copy.
    int64_t longest, length;
    const char *text;
    uint8_t reserved[32];
};
// Three 8-byte members and 32 reserved bytes make 56, the stride of the descriptor array handed to
// the bridge.
static_assert(sizeof(ParamDescriptor) == 56);

}  // namespace

// Returns 0, or 4 after one message whichever step failed. Both outcomes go through the same
// cleanup, so a failing step sets failed and does not return early.
int vt_run_bridge(ProcContext *ctx, NlpProblem *p, HostExtension *ext) {
    auto *inst = static_cast<ZnloInstance *>(ctx->znlo_inst);
    int result = 0;
    BridgeSession *session = nullptr;
    auto *rec = static_cast<BridgeModule *>(ctx->bridge_record);
    bool failed = false;
    if (!rec) {
        ctx->bridge_loaded = 0;
        // The record is freed at the end by the same choice of memory; the two expressions must
        // stay alike.
        HostMemory *mem = ext && ext->memory ? ext->memory : mod_root->memory;
        rec = static_cast<BridgeModule *>(mod_alloc(mem, sizeof(BridgeModule), 0x80000000u | kMemRecord));
        ctx->bridge_record = rec;
        void *handle = nullptr, *entry = nullptr;
        int out = 0;
        // The order matters: the entry is looked up once the record has a handle, and it is run if
        // one was found. A module without an entry is accepted.
        if (!rec || host_load_module(rec, "qalnlopr", 3, 1, &handle, 1) != 0 || !rec->handle ||
            host_module_entry(rec->handle, &entry) != 0 ||
            (entry && reinterpret_cast<BridgeEntryFn>(entry)(rec, &out) != 0)) {
            host_log_printf("could not load %s bridge: Your installation of QAL is likely not correct.", "qalnlopr");
            failed = true;
        } else {
            // This flag permits the unload at the end, so a load that failed is not followed by an
            // unload.
            ctx->bridge_loaded = 1;
        }
    } else if (rec->handle && !ctx->bridge_loaded) {
        host_log_printf("Server is already loaded: you only load once.");
        host_log_printf("could not load %s bridge: Your installation of QAL is likely not correct.", "qalnlopr");
        failed = true;
    }
    if (!failed) {
        BridgeCreateArgs args{};
        args.memory = ext ? ext->memory : nullptr;
        args.instance = inst;
        session = rec->create ? rec->create(rec, &args) : nullptr;
        failed = session == nullptr;
    }
    ParamDescriptor *desc = nullptr;
    if (!failed) {
        const int n = p->n;
        // The 200 extra bytes keep the request above zero when there are no parameters.
        desc = static_cast<ParamDescriptor *>(mod_alloc(mod_root->memory, sizeof(ParamDescriptor) * n + 200, kMemRecord));
        unsigned char *output = session->output;
        unsigned char *params = session->params;
        if (!desc || !output || !params) {
            failed = true;
        } else {
            int64_t longest = 0;
            for (int i = 0; i < n; ++i) longest = p->param_names[i].len > longest ? p->param_names[i].len : longest;
            // For names of 5 and 40 characters longest becomes 32 in both descriptors, while their
            // lengths stay 5 and 40.
            if (longest > 32) longest = 32;
            for (int i = 0; i < n; ++i) desc[i] = ParamDescriptor{longest, p->param_names[i].len, p->param_names[i].text, {}};
            // This copies the pointer, not the descriptors, so desc must stay allocated until the
            // session is destroyed.
            std::memcpy(params + 24, &desc, sizeof desc);
            int32_t width = ctx->param_name_max;
            std::memcpy(params + 64, &width, 4);
            int32_t one = 1;
            std::memcpy(output + 4, &one, 4);
            std::memcpy(output + 44, &one, 4);
            std::memcpy(output + 192, &ctx->output_manager, sizeof(void *));
            std::memset(output + 336, 0, 352);
            // A text is a 32-byte field padded with blanks, followed directly by its length: here
            // at 696 and 728, and for the second text at 732 and 764.
            std::memset(output + 696, ' ', 32);
            std::memcpy(output + 696, "quen", 4);
            int32_t four = 4, three = 3;
            std::memcpy(output + 728, &four, 4);
            std::memset(output + 732, ' ', 32);
            std::memcpy(output + 732, "vtr", 3);
            std::memcpy(output + 764, &three, 4);
            auto command = session->command;
            // The status is copied before the first command, so that it is in the instance when
            // the bridge begins.
            inst->bridge_status = inst->status;
            command(session, kBridgeBegin);
            // The job command is sent between begin and end, and just when a technique ran and the
            // problem has a job; its output byte is set first.
            if (!ctx->technique_none && p->job) {
                output[1056] = 1;
                command(session, kBridgeJob);
            }
            command(session, kBridgeEnd);
        }
    }
    if (failed) {
        host_message(kVtMsgs, kVtMsgBridgeFailed);
        result = 4;
    }
    // The session goes first, while the bridge is still loaded, then the bridge, and last the
    // descriptors and the record that they used.
    if (session) session->destroy(session);
    if (rec && ctx->bridge_loaded && rec->unload) rec->unload(rec);
    // The session is over and the bridge unloaded: the next BY group's estimation loads it
    // anew, so neither record outlives this one.
    if (desc) mod_free(mod_root->memory, desc, 0);
    if (rec) mod_free(ext && ext->memory ? ext->memory : mod_root->memory, rec, 0);
    ctx->bridge_record = nullptr;
    ctx->bridge_loaded = 0;
    return result;
}

