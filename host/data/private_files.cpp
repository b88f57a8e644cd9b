// Files the host makes for itself beside others' files: temporaries of outputs and
// utility streams get names no other process can guess and are created exclusively, never
// through a link planted at their name; an output replaces its file with the old file's
// rights and only once its text is on the disk; what a run ended at once left behind is
// swept by the next run of the same user; and no output is written through a link another
// user planted in a folder every user may write.
#include "host/data/data_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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

// The longest tail a temporary's name takes after its stem: the process number (at most ten
// digits), the dash and 16 hexadecimal digits.
constexpr size_t kTemporaryTail = 10 + 1 + 16;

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

std::string hd_temporary_stem(const std::string &target) {
    const size_t slash = target.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    // A name near the longest the folder takes would not take the tail: the temporary then
    // has a shorter one, cut where a character of several bytes begins.
    long most = ::pathconf(folder_of(target).c_str(), _PC_NAME_MAX);
    if (most <= 0) most = NAME_MAX;
    const size_t room = static_cast<size_t>(most) > kTemporaryTail + 4 ? static_cast<size_t>(most) - kTemporaryTail - 4 : 1;
    size_t keep = target.size() - base;
    if (keep > room) {
        keep = room;
        while (keep > 1 && (static_cast<unsigned char>(target[base + keep]) & 0xC0) == 0x80) keep--;
    }
    return target.substr(0, base + keep) + ".tmp";
}

void hd_remove_stale_temporaries(const std::string &target) {
    const std::string stem = hd_temporary_stem(target);
    const size_t slash = stem.rfind('/');
    const std::string dir = folder_of(stem), prefix = slash == std::string::npos ? stem : stem.substr(slash + 1);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const char *p = name.c_str() + prefix.size();
        char *dash = nullptr;
        const long pid = std::strtol(p, &dash, 10);
        if (dash == p || *dash != '-' || pid <= 0 || pid == static_cast<long>(getpid())) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        // Another user's file is never this user's to sweep, whatever its name says (a run as
        // root would otherwise remove any user's file of such a name), as the WORK sweep holds.
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        ::unlink(it->path().c_str());
    }
}

bool hd_link_refused(const std::string &path, std::string *folder) {
    std::string done;   // the part followed so far, without links; empty: the root
    if (path.empty() || path[0] != '/') {
        char *cwd = ::getcwd(nullptr, 0);
        if (!cwd) return false;
        done = cwd;
        std::free(cwd);
        if (done == "/") done.clear();
    }
    std::string rest = path;
    int links = 0;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string name = rest.substr(0, slash);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            done.erase(done.empty() ? 0 : done.rfind('/'));
            continue;
        }
        const std::string at = done + "/" + name;
        struct stat st;
        // A part that is missing, or a loop of links, is the caller's to report.
        if (::lstat(at.c_str(), &st) != 0) return false;
        if (!S_ISLNK(st.st_mode)) {
            done = at;
            continue;
        }
        if (++links > 40) return false;
        const std::string dir = done.empty() ? "/" : done;
        struct stat ds;
        if (::stat(dir.c_str(), &ds) == 0 && (ds.st_mode & S_ISVTX) && (ds.st_mode & S_IWOTH) &&
            st.st_uid != ::geteuid() && st.st_uid != ds.st_uid) {
            *folder = dir;
            return true;
        }
        char to[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), to, sizeof to);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof to) return false;
        if (to[0] == '/') done.clear();
        rest = rest.empty() ? std::string(to, static_cast<size_t>(n)) : std::string(to, static_cast<size_t>(n)) + "/" + rest;
    }
    return false;
}

std::FILE *hd_open_temporary(const std::string &target, std::string *tmp) {
    const int fd = hd_create_private(hd_temporary_stem(target), "", 0666, tmp);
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
