// The blocks the host reads from the module as they lie in memory: the image
// information, the module descriptor and the version block.
#pragma once

#include <cstddef>
#include <cstdint>

struct ModuleDescriptor {
    uint16_t zero;                 // 0
    uint16_t all_ones;             // 0xFFFF
    uint32_t size_a, size_b;       // 1024, 1024
    char name[8];                  // "qalvantr", no terminator
    uint32_t zero2;
    void (*run_entry)();           // 24: the procedure's run entry
    uint32_t w32, w36, w40, w44;   // 3, 9683, 39040123, 15
};
static_assert(sizeof(ModuleDescriptor) == 48);
static_assert(offsetof(ModuleDescriptor, name) == 12);
static_assert(offsetof(ModuleDescriptor, run_entry) == 24);
static_assert(offsetof(ModuleDescriptor, w32) == 32);

// The image block's magic word, by which (with the marker) the host recognises the module.
inline constexpr uint32_t kImageMagic = 0xB0BDEBEDu;

struct ImageInfo {
    char marker[24];               // "QAL_Image_Information=" and two NULs
    uint32_t magic;                // kImageMagic
    uint32_t eight;                // 8
    char version[6];
    char release[20];
    char build_date[30];
    const ModuleDescriptor *const *descriptor_list;   // 88: address of the list at 112
    const char *legal_notice;      // 96
    char seq[8];                   // 104: "001"
    const ModuleDescriptor *descriptors[2];            // 112: one descriptor, then 0
};
static_assert(sizeof(ImageInfo) == 128);
static_assert(offsetof(ImageInfo, magic) == 24);
static_assert(offsetof(ImageInfo, version) == 32);
static_assert(offsetof(ImageInfo, release) == 38);
static_assert(offsetof(ImageInfo, build_date) == 58);
static_assert(offsetof(ImageInfo, descriptor_list) == 88);
static_assert(offsetof(ImageInfo, seq) == 104);
static_assert(offsetof(ImageInfo, descriptors) == 112);

inline constexpr size_t kVersionBlockSize = 208;
struct HostRoot;
typedef const ImageInfo *(*McnMainFn)(HostRoot *root, void *second);
typedef int (*HxStampFn)(void *buffer);
