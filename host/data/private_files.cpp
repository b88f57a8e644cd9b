// Files the host makes for itself beside others' files: temporaries of outputs and
// utility streams get names no other process can guess and are created exclusively, never
// through a link planted at their name; an output replaces its file with the old file's
// rights and only once its text is on the disk.
#include "host/data/data_internal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// 64 random bits as 16 hexadecimal digits; the clock and a counter where the system has no
// random source, which still differ between calls of one process.
std::string random_hex() {
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        static std::atomic<uint64_t> counter{0};
        struct timespec ts;
        ::clock_gettime(CLOCK_REALTIME, &ts);
        bits = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

// The folder of a path, for its entries to be made durable.
std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash ? path.substr(0, slash) : "/";
}

int sync_folder(const std::string &path) {
    const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // A file system that cannot sync a folder (EINVAL) keeps its entries as it can.
    const int err = ::fsync(fd) != 0 && errno != EINVAL ? errno : 0;
    ::close(fd);
    return err;
}

}  // namespace

int hd_create_private(const std::string &stem, const char *tail, mode_t mode, std::string *path) {
    const std::string pid = std::to_string(static_cast<long>(::getpid()));
    for (int attempt = 0; attempt < 16; attempt++) {
        *path = stem + pid + "-" + random_hex() + tail;
        const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

std::FILE *hd_open_temporary(const std::string &target, std::string *tmp) {
    const int fd = hd_create_private(target + ".tmp", "", 0666, tmp);
    if (fd < 0) return nullptr;
    // The file replaced keeps its rights: its mode, and its owner and group as far as this
    // process may give them.
    struct stat old;
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        const uid_t owner = ::geteuid() == 0 ? old.st_uid : static_cast<uid_t>(-1);
        if (::fchown(fd, owner, old.st_gid) != 0) errno = 0;
        if (::fchmod(fd, old.st_mode & 0777) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(tmp->c_str());
            errno = err;
            return nullptr;
        }
    }
    std::FILE *f = ::fdopen(fd, "wb");
    if (!f) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp->c_str());
        errno = err;
    }
    return f;
}

int hd_close_durably(std::FILE *f) {
    int err = 0;
    if (std::fflush(f) != 0) err = errno ? errno : EIO;
    if (!err && ::fsync(::fileno(f)) != 0 && errno != EINVAL) err = errno;
    if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
    return err;
}

int hd_rename_durably(const std::string &tmp, const std::string &target) {
    // The temporary's entry first, so that the rename cannot reach the disk before the
    // name it moves; then the rename itself.
    if (int err = sync_folder(tmp)) return err;
    if (std::rename(tmp.c_str(), target.c_str()) != 0) return errno;
    return sync_folder(target);
}
