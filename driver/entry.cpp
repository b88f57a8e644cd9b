// The module's two exports and the static blocks through which the host learns
// what the module is and where its procedure starts.
#include <cstring>

#include "driver/driver.h"
#include "module/module.h"

#define VT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kLongRelease[] = "VANTREL 1.0 nonlinear mixed models";
const char kBranch[] = "main";
const char kEmpty[] = "";
const char kArea[] = "vantrel";
const char kComponent[] = "vtr";
const char kBuildId[] = "vtr-0001-000000000001";   // 20 characters
const char kVersionWord[] = "version";
const char kSeparator[] = "::";
const char kHotfixKey[] = "HOTFIX=        ";
const char kBuildId2[] = "vtr-00000001";           // 12 characters
const char kImageKey[] = "IMAGE=        ";
const char kPlatform[] = "LNX";
const char kBuildTime[] = "Sat Dec 12 00:00:00 UTC 2026";
// The same moment as kBuildTime and the image block's build date, in seconds since 1970.
constexpr uint64_t kBuildSeconds = 1797033600u;
const char kLegal[] = "VANTREL. Copyright its developers.";

const ModuleDescriptor kDescriptor = {
    0, 0xFFFF, 1024, 1024, {'q', 'a', 'l', 'v', 'a', 'n', 't', 'r'}, 0,
    &mod_procedure_main, 3, 9683, 39040123, 15,
};

// The image-information block and, right behind it, the version block.
struct ModuleImage {
    ImageInfo info;
    uint64_t version[kVersionBlockSize / 8];
};
static_assert(offsetof(ModuleImage, version) == sizeof(ImageInfo));

#define VT_TEXT(t) reinterpret_cast<uint64_t>(t)

const ModuleImage kImage = {
    {
        "QAL_Image_Information=",
        kImageMagic,
        8,
        "1.0",
        "1.0 (first release)",
        "December 12, 2026",
        kImage.info.descriptors,
        kLegal,
        "001",
        {&kDescriptor, nullptr},
    },
    {
        VT_TEXT(kLongRelease), VT_TEXT(kBranch), VT_TEXT(kEmpty), kBuildSeconds,
        VT_TEXT(kArea), VT_TEXT(kComponent), VT_TEXT(kArea), VT_TEXT(kBuildId),
        VT_TEXT(kEmpty), VT_TEXT(kVersionWord), VT_TEXT(kSeparator), VT_TEXT(kEmpty),
        VT_TEXT(kHotfixKey), VT_TEXT(kBuildId2), VT_TEXT(kImageKey), VT_TEXT(kPlatform),
        VT_TEXT(kBuildTime), 0, 0, 0, 0, 0, 0, 0, 0, 0,
    },
};

}  // namespace

VT_EXPORT const ImageInfo *mcn_main(HostRoot *root, void *second) {
    mod_root = root;
    mod_entry_second = second;
    mod_load_cpu_features();
    mod_session = root->session;
    return &kImage.info;
}

VT_EXPORT int hxstamp1(void *buffer) {
    std::memcpy(buffer, kImage.version, kVersionBlockSize);
    return 0;
}
