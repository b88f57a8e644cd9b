// Loads qalvantr.so, hands it the root and reads its image-information block.
#include "host/cli/host_cli.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cstring>

#include "host/core/host_core.h"
#include "host/data/host_data.h"
#include "host/ext/host_ext.h"
#include "host/lang/host_lang.h"
#include "host/msg/host_msg.h"
#include "host/output/host_output.h"
#include "module/status_codes.h"
#include "module/version_blocks.h"

namespace {

// Output data sets still pending are written after a successful or merely erroneous step
// and dropped after a fatal one; a data error the module could not see raises the status.
int data_step_end(int status) {
    bool fatal = !(status == kStatusOk || status == kStatusWarning || status == kStatusError);
    int write_status = host_data_step_end(fatal ? 1 : 0);
    if (host_data_max_severity() >= kDataSeverityError || write_status != 0) status = std::max(status, int(kStatusError));
    host_data_reset_severity();
    return status;
}

}  // namespace

// The core registers its own services when the root is built; each further room adds its list here.
void host_register_all_services() {
    host_msg_register_services();
    host_output_register_services();
    for (int i = 0; i < host_data_service_count; i++) {
        const HostDataServiceEntry &e = host_data_service_list[i];
        host_service_set(e.group, e.slot, e.fn);
    }
    host_lang_register_services();
    host_ext_register_services();
    host_step_add_end_hook(&data_step_end);
    // The data services' messages carry their number after the text, as the language's do.
    host_data_set_interrupt(&host_step_interrupt_signal);
    // A long table's rows wait for the listing where the user keeps scratch files.
    ho_set_spill_folder(&host_data_scratch_folder);
    host_data_set_report([](int severity, int number, const char *text) {
        host_logf(severity >= kDataSeverityError     ? kLogError
                  : severity == kDataSeverityWarning ? kLogWarning
                                                     : kLogNote,
                  "%s (%d)", text, number);
    });
}

std::string host_default_module_path() {
    // Next to the qal executable first, then where this build put it.
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        std::string dir(exe);
        dir = dir.substr(0, dir.rfind('/'));
        std::string beside = dir + "/qalvantr.so";
        if (access(beside.c_str(), R_OK) == 0) return beside;
    }
    return QAL_MODULE_PATH;
}

bool host_load_procedure_module(const std::string &path, LoadedModule *out, std::string *error) {
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        *error = std::string("The procedure module could not be loaded: ") + dlerror();
        return false;
    }
    auto entry = reinterpret_cast<McnMainFn>(dlsym(h, "mcn_main"));
    auto stamp = reinterpret_cast<HxStampFn>(dlsym(h, "hxstamp1"));
    if (!entry || !stamp) {
        *error = "The procedure module does not export mcn_main and hxstamp1.";
        dlclose(h);
        return false;
    }
    const ImageInfo *info = entry(host_root(), nullptr);
    if (!info || std::memcmp(info->marker, "QAL_Image_Information=", 22) != 0 || info->magic != kImageMagic ||
        !info->descriptors[0] || std::memcmp(info->descriptors[0]->name, "qalvantr", 8) != 0 ||
        !info->descriptors[0]->run_entry) {
        *error = "The procedure module's image information is not valid.";
        dlclose(h);
        return false;
    }
    out->handle = h;
    out->image = info;
    out->run_entry = info->descriptors[0]->run_entry;
    out->stamp = stamp;
    return true;
}
