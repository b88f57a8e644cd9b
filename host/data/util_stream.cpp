// Utility streams: scratch files of raw bytes in WORK for spilled rows and
// per-subject records, positioned, read and written by descriptor: each is created
// exclusively under a name of its own and unlinked at once, so that runs that share an
// assigned WORK never meet in one file and none is left behind.
#include "host/data/data_internal.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>

struct HostUtilFile {
    std::FILE *f = nullptr;
    std::string path;
    std::string name;     // for messages
    bool writing = false; // the last operation was a write: a seek must come before a read
};

namespace {

std::vector<std::unique_ptr<HostUtilFile>> &files() {
    static auto *v = new std::vector<std::unique_ptr<HostUtilFile>>;
    return *v;
}
int scratch_counter = 0;

std::string trimmed(const char *p, size_t n) {
    while (n && (p[n - 1] == ' ' || p[n - 1] == '\0')) n--;
    return std::string(p, n);
}

int util_fail(HostUtilFile *file, const char *what, int code) {
    hd_report(kDataSeverityError, kMsgUtility, "Utility file %s: %s failed: %s.", file ? file->name.c_str() : "(none)",
              what, code == kHdInjected ? "injected failure" : code == kHdEnd ? "end of file"
                                                                    : std::strerror(errno ? errno : EIO));
    return hd_fail(code);
}

// "<member>-<pid>-<16 hex digits>.utl": the process, and a name no other can guess.
constexpr char kUtilTail[] = ".utl";

}  // namespace

namespace {

int switch_to(HostUtilFile *file, bool writing) {
    if (file->writing != writing) {
        if (fseeko(file->f, 0, SEEK_CUR) != 0) return -1;
        file->writing = writing;
    }
    return 0;
}

}  // namespace

int hd_util_open(HostUtilFile **out, const HostUtilOpenDesc *desc) {
    if (!out || !desc) return hd_fail(kHdArgument);
    *out = nullptr;
    std::string lib = hd_upper(trimmed(desc->library, 8).data(), trimmed(desc->library, 8).size());
    if (lib != "WORK") {
        hd_report(kDataSeverityError, kMsgUtility, "Utility files live in WORK, not in library %s.", lib.c_str());
        return hd_fail(kHdArgument);
    }
    std::string dir;
    int st = hd_work_dir(&dir);
    if (st) return st;
    auto file = std::make_unique<HostUtilFile>();
    std::string member = trimmed(desc->member, 8);
    for (char &c : member)
        c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : '_';
    if (member.empty()) member = "_util" + std::to_string(++scratch_counter);
    file->name = "WORK." + hd_upper(member.data(), member.size());
    errno = 0;
    if (hd_fault(kFaultUtilOpen)) return util_fail(file.get(), "open", kHdInjected);
    const int fd = hd_create_private((std::filesystem::path(dir) / (member + "-")).string(), kUtilTail, 0600,
                                     &file->path);
    if (fd < 0) return util_fail(file.get(), "open", kHdIo);
    // The name goes at once: the stream is reached by its descriptor alone, no other process
    // can open it, and a run that ends at once (SIGKILL, a crash) leaves nothing behind.
    ::unlink(file->path.c_str());
    file->f = ::fdopen(fd, "w+b");
    if (!file->f) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return util_fail(file.get(), "open", kHdIo);
    }
    *out = file.get();
    files().push_back(std::move(file));
    return kUtilOpened;
}

int hd_util_close(HostUtilFile *file) {
    if (!file) return hd_fail(kHdArgument);
    auto &all = files();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->get() != file) continue;
        int st = 0;
        if (std::fclose(file->f) != 0) st = hd_fail(kHdIo);
        all.erase(it);
        return st;
    }
    return hd_fail(kHdArgument);
}

void hd_close_all_util_files() {
    for (auto &f : files()) {
        std::fclose(f->f);
    }
    files().clear();
}

// -2.0 empties the file; a whole number of bytes from 0 positions there.
int hd_util_position(HostUtilFile *file, double position) {
    if (!file) return hd_fail(kHdArgument);
    errno = 0;
    if (hd_fault(kFaultUtilPosition)) return util_fail(file, "positioning", kHdInjected);
    if (position == -2.0) {
        if (std::fflush(file->f) != 0 || ftruncate(fileno(file->f), 0) != 0 ||
            fseeko(file->f, 0, SEEK_SET) != 0)
            return util_fail(file, "discarding the records", kHdIo);
        file->writing = false;
        return 0;
    }
    if (!(position >= 0.0 && position <= 9.0e15) || std::floor(position) != position)
        return hd_fail(kHdArgument);
    if (fseeko(file->f, static_cast<off_t>(position), SEEK_SET) != 0)
        return util_fail(file, "positioning", kHdIo);
    file->writing = false;
    return 0;
}

int hd_util_seek(HostUtilFile *file, int32_t position) {
    if (!file || position < 0) return hd_fail(kHdArgument);
    return hd_util_position(file, static_cast<double>(position));
}

int hd_util_read(HostUtilFile *file, void *buffer, int64_t count) {
    if (!file || count < 0 || (count > 0 && !buffer)) return hd_fail(kHdArgument);
    errno = 0;
    if (hd_fault(kFaultUtilRead)) return util_fail(file, "reading", kHdInjected);
    if (count == 0) return 0;
    if (switch_to(file, false) != 0) return util_fail(file, "reading", kHdIo);
    size_t got = std::fread(buffer, 1, static_cast<size_t>(count), file->f);
    if (got != static_cast<size_t>(count)) {
        // A short read is an end of file, not a success with stale bytes in the buffer.
        if (std::ferror(file->f)) return util_fail(file, "reading", kHdIo);
        std::clearerr(file->f);
        return hd_fail(kHdEnd);
    }
    return 0;
}

int hd_util_write(HostUtilFile *file, const void *buffer, int64_t count) {
    if (!file || count < 0 || (count > 0 && !buffer)) return hd_fail(kHdArgument);
    errno = 0;
    if (hd_fault(kFaultUtilWrite)) return util_fail(file, "writing", kHdInjected);
    if (count == 0) return 0;
    if (switch_to(file, true) != 0) return util_fail(file, "writing", kHdIo);
    if (std::fwrite(buffer, 1, static_cast<size_t>(count), file->f) != static_cast<size_t>(count))
        return util_fail(file, "writing", kHdIo);
    return 0;
}
