// The loadable module as the host sees it: its blocks in the file and in memory.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "host/core/host_core.h"
#include "module/module.h"

namespace {

// Checks the loadable module first as plain bytes on disk, then loaded through dlopen and called
// through mcn_main and hxstamp1. The file must hold exactly one image block, found by its marker,
// with fields at fixed offsets from it. In memory the block returned by mcn_main leads to the
// descriptor and to the version block right behind it, which hxstamp1 copies out.
TEST(ModuleEntry, FileHoldsTheImageBlockWithOneDescriptor) {
    std::ifstream f(QAL_MODULE_FILE, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string marker("QAL_Image_Information=\0\0", 24);
    size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.find(marker, at + 1), std::string::npos);
    uint32_t magic, eight;
    std::memcpy(&magic, bytes.data() + at + 24, 4);
    std::memcpy(&eight, bytes.data() + at + 28, 4);
    EXPECT_EQ(magic, kImageMagic);
    EXPECT_EQ(eight, 8u);
    EXPECT_EQ(std::string(bytes.data() + at + 104, 4), std::string("001\0", 4));
}

TEST(ModuleEntry, EntryReturnsBlocksAndStampCopiesTheVersionBlock) {
    host_core_init();
    // RTLD_NOW resolves the module's undefined functions at once, so a missing one fails the load
    // and not a later call.
    void *h = dlopen(QAL_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto entry = reinterpret_cast<McnMainFn>(dlsym(h, "mcn_main"));
    auto stamp = reinterpret_cast<HxStampFn>(dlsym(h, "hxstamp1"));
    ASSERT_TRUE(entry && stamp);
    const ImageInfo *info = entry(host_root(), nullptr);
    ASSERT_NE(info, nullptr);
    // The length is given because the marker is 22 characters plus two zero bytes, which a string
    // comparison would not look at.
    EXPECT_EQ(std::memcmp(info->marker, "QAL_Image_Information=\0\0", 24), 0);
    EXPECT_EQ(info->descriptor_list, info->descriptors);
    ASSERT_NE(info->descriptors[0], nullptr);
    EXPECT_EQ(info->descriptors[1], nullptr);
    const ModuleDescriptor *d = info->descriptors[0];
    EXPECT_EQ(std::memcmp(d->name, "qalvantr", 8), 0);
    EXPECT_EQ(d->all_ones, 0xFFFF);
    EXPECT_EQ(d->size_a, 1024u);
    EXPECT_EQ(d->w36, 9683u);
    EXPECT_EQ(d->w40, 39040123u);
    EXPECT_NE(d->run_entry, nullptr);

    unsigned char buf[kVersionBlockSize + 16];
    // The filler makes a copy longer than kVersionBlockSize visible in the 16 spare bytes.
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(stamp(buf), 0);
    // The version block lies right behind the image block; the copy is exact and no longer.
    EXPECT_EQ(std::memcmp(buf, reinterpret_cast<const unsigned char *>(info) + sizeof(ImageInfo), kVersionBlockSize), 0);
    for (size_t i = kVersionBlockSize; i < sizeof buf; i++) EXPECT_EQ(buf[i], 0xEE);
    uint64_t words[26];
    std::memcpy(words, buf, sizeof words);
    // Words 9, 10 and 16 are addresses copied from the loaded module, so they are read before
    // dlclose.
    EXPECT_STREQ(reinterpret_cast<const char *>(words[9]), "version");
    EXPECT_STREQ(reinterpret_cast<const char *>(words[10]), "::");
    EXPECT_EQ(words[3] >> 32, 0u);
    for (int k = 17; k < 26; k++) EXPECT_EQ(words[k], 0u);
    // The build-time word, the build-time text and the image block's build date name one moment.
    std::tm when{}, day{};
    ASSERT_NE(strptime(reinterpret_cast<const char *>(words[16]), "%a %b %d %H:%M:%S UTC %Y", &when), nullptr);
    ASSERT_NE(strptime(info->build_date, "%B %d, %Y", &day), nullptr);
    EXPECT_EQ(static_cast<int64_t>(words[3]), static_cast<int64_t>(timegm(&when)));
    // A date alone parses to midnight, so this also requires the build-time word to be midnight
    // UTC.
    EXPECT_EQ(static_cast<int64_t>(words[3]), static_cast<int64_t>(timegm(&day)));
    dlclose(h);
}

}  // namespace
