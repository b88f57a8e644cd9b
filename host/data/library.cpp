// Libraries (directories by name), the WORK directory of the run, the registry of the
// step's data-set objects, name checks, the report function, status texts and the
// faults tests inject.
#include "host/data/data_internal.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct LibraryState {
    std::map<std::string, std::string> libs;   // upper-case name -> directory
    std::string work;                          // empty until first use
    bool work_assigned = false;                // WORK is a directory the user named: it stays
    bool work_hint_given = false;              // the log has said how to keep WORK's data sets
    int work_lock = -1;                        // the temporary WORK's descriptor, locked while the run lives
    bool exit_hook = false;
    std::vector<std::unique_ptr<HostDataSet>> sets;
    HostDataReportFn report = nullptr;
    HostDataInterruptFn interrupt = nullptr;
    int max_severity = 0;
    int place_line = 0, place_column = 0;   // HdReportPlace
    int faults[kFaultCount] = {};
    bool serve_columns = true;
};

// Never destroyed, so that the exit-time clean-up can still reach it.
LibraryState &state() {
    static auto *s = new LibraryState;
    return *s;
}

void default_report(int severity, int number, const char *text) {
    static const char *const kind[] = {"NOTE", "WARNING", "ERROR"};
    std::fprintf(stderr, "%s: %s\n", kind[severity < 0 ? 0 : severity > 2 ? 2 : severity], text);
    (void)number;
}

void remove_work_at_exit() { host_data_shutdown(); }

}  // namespace

void hd_report(int severity, int number, const char *fmt, ...) {
    LibraryState &s = state();
    char text[1024];
    int at = 0;
    if (s.place_line > 0) at = std::snprintf(text, sizeof text, "Line %d, column %d: ", s.place_line, s.place_column);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text + at, sizeof text - static_cast<size_t>(at), fmt, ap);
    va_end(ap);
    if (severity > s.max_severity) s.max_severity = severity;
    (s.report ? s.report : default_report)(severity, number, text);
}

HdReportPlace::HdReportPlace(const HostDataSet *ds) {
    LibraryState &s = state();
    saved_line = s.place_line;
    saved_column = s.place_column;
    if (ds && ds->name_line > 0) {
        s.place_line = ds->name_line;
        s.place_column = ds->name_column;
    }
}
HdReportPlace::~HdReportPlace() {
    state().place_line = saved_line;
    state().place_column = saved_column;
}

void host_data_set_report(HostDataReportFn fn) { state().report = fn; }
void host_data_set_interrupt(HostDataInterruptFn fn) { state().interrupt = fn; }
int hd_interrupted() { return state().interrupt ? state().interrupt() : 0; }
int host_data_max_severity(void) { return state().max_severity; }
void host_data_reset_severity(void) { state().max_severity = 0; }

void host_data_inject_fault(HostDataFault kind, int count) {
    if (kind >= 0 && kind < kFaultCount) state().faults[kind] = count < 0 ? 0 : count;
}

void host_data_serve_columns(bool on) { state().serve_columns = on; }
bool hd_serve_columns() { return state().serve_columns; }

bool hd_fault(HostDataFault kind) {
    int &n = state().faults[kind];
    if (n == 0) return false;
    return --n == 0;
}

const char *host_data_status_text(int status) {
    if (status >= 0) return status == kUtilOpened ? "opened" : "success";
    switch (status & 0x7ff) {
    case kHdIo: return "input/output error";
    case kHdEnd: return "end of file";
    case kHdArgument: return "invalid argument";
    case kHdState: return "operation not valid in this state";
    case kHdNotFound: return "not found";
    case kHdFormat: return "the file is not valid CSV";
    case kHdNotSorted: return "not sorted by the BY variables";
    case kHdMemory: return "out of memory";
    case kHdInjected: return "injected failure";
    default: return "failure";
    }
}

std::string hd_upper(const char *p, size_t n) {
    std::string r(p, n);
    for (char &c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

bool hd_valid_name(const char *name, size_t len, size_t max_len) {
    if (len == 0 || len > max_len) return false;
    unsigned char c0 = static_cast<unsigned char>(name[0]);
    if (!(std::isalpha(c0) || c0 == '_')) return false;
    for (size_t i = 1; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!(std::isalnum(c) || c == '_')) return false;
    }
    return true;
}

HostDataSet *hd_new_dataset(int kind) {
    auto ds = std::make_unique<HostDataSet>();
    ds->head.flags = kDsReadThroughService;
    ds->kind = kind;
    HostDataSet *p = ds.get();
    state().sets.push_back(std::move(ds));
    return p;
}

namespace {

fs::path temporary_base() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : base;
}

// A temporary WORK is "qalwork-<pid>-XXXXXX", locked (flock) by its process for as long as
// the process lives: a run that was killed outright leaves it, and a later run knows it for
// stale by both marks.
constexpr char kWorkPrefix[] = "qalwork-";

// The temporary WORK's path for a signal handler that ends the run at once: set once the
// folder exists (1), cleared before the folder goes at the run's end.
char g_work_path[4096];
std::atomic<int> g_work_known{0};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

// Removes what folder fd holds, subfolders depth levels down, with calls a signal handler
// may make (no memory is taken, no lock). A file made while it runs is found by the next
// look, which starts over; the caller looks a few times.
void empty_folder_at_once(int fd, int depth) {
    alignas(8) char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t got = ::getdents64(fd, buf, sizeof buf);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto *d = reinterpret_cast<const struct dirent64 *>(buf + at);
            at += d->d_reclen;
            const char *name = d->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            if (::unlinkat(fd, name, 0) == 0 || errno != EISDIR || depth <= 0) continue;
            const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            empty_folder_at_once(sub, depth - 1);
            ::close(sub);
            ::unlinkat(fd, name, AT_REMOVEDIR);
        }
    }
}

}  // namespace

void host_data_remove_work_at_once(void) {
    if (g_work_known.load() != 1) return;
    const int saved = errno;
    const int fd = ::open(g_work_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // The step's threads go on while the handler runs, and may still make a file there.
        for (int look = 0; look < 4; look++) {
            empty_folder_at_once(fd, 4);
            if (::rmdir(g_work_path) == 0 || errno != ENOTEMPTY) break;
        }
        ::close(fd);
    }
    errno = saved;
}

void host_data_remove_stale_work(void) {
    const fs::path base = temporary_base();
    const std::string prefix = kWorkPrefix;
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const char *p = name.c_str() + prefix.size();
        char *dash = nullptr;
        errno = 0;
        const long pid = std::strtol(p, &dash, 10);
        // A folder named otherwise (an older run's) cannot be told stale: it stays.
        if (dash == p || *dash != '-' || errno || pid <= 0 || pid == static_cast<long>(getpid())) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code kind;
        if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
        // A process of another pid namespace that shares the folder is not seen by kill, but
        // holds the lock.
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // Another user's folder is never this user's to sweep, whatever its name says (a run
        // as root would otherwise remove any user's folder of such a name).
        struct stat st;
        if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (free) {
            std::error_code rm;
            fs::remove_all(it->path(), rm);
        }
        ::close(fd);
    }
}

int hd_work_dir(std::string *dir) {
    LibraryState &s = state();
    if (s.work.empty()) {
        const fs::path base = temporary_base();
        std::string templ =
            (base / (kWorkPrefix + std::to_string(static_cast<long>(getpid())) + "-XXXXXX")).string();
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            hd_report(kDataSeverityError, kMsgOpenFailed, "The WORK library cannot be created in %s: %s.",
                      base.c_str(), std::strerror(errno));
            return hd_fail(kHdIo);
        }
        s.work = buf.data();
        if (s.work.size() < sizeof g_work_path) {
            std::memcpy(g_work_path, s.work.c_str(), s.work.size() + 1);
            g_work_known.store(1);
        }
        // Held until the process ends, however it ends; the kernel lets it go.
        s.work_lock = ::open(buf.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (s.work_lock >= 0) ::flock(s.work_lock, LOCK_EX | LOCK_NB);
        if (!s.exit_hook) {
            s.exit_hook = true;
            std::atexit(remove_work_at_exit);
        }
    }
    *dir = s.work;
    return 0;
}

const char *host_data_work_path(void) {
    std::string dir;
    if (hd_work_dir(&dir) != 0) return nullptr;
    return state().work.c_str();
}

const char *host_data_scratch_folder(void) {
    LibraryState &s = state();
    if (!s.work.empty()) return s.work.c_str();
    static std::string base;
    base = temporary_base().string();
    return base.c_str();
}

int host_data_assign_library(const char *name, const char *dir) {
    size_t len = name ? std::strlen(name) : 0;
    if (!hd_valid_name(name ? name : "", len, 8)) {
        hd_report(kDataSeverityError, kMsgBadMember, "Library name \"%s\" is not valid: 1 to 8 letters, digits or "
                  "underscores, not starting with a digit.", name ? name : "");
        return hd_fail(kHdArgument);
    }
    std::string up = hd_upper(name, len);
    LibraryState &s = state();
    if (up == "WORK" && !s.work.empty()) {
        hd_report(kDataSeverityError, kMsgBadMember,
                  "The WORK library cannot be reassigned: it is in use already, in \"%s\".", s.work.c_str());
        return hd_fail(kHdArgument);
    }
    // What is wrong with the folder, as the system tells it: one that is missing is no
    // file in the way.
    struct stat st;
    const int err = !dir || !*dir ? ENOENT : ::stat(dir, &st) == 0 ? (S_ISDIR(st.st_mode) ? 0 : ENOTDIR) : errno;
    if (err) {
        const char *why = err == ENOENT ? "does not exist" : err == ENOTDIR ? "is not a directory" : std::strerror(err);
        hd_report(kDataSeverityError, kMsgNoLibrary, "Library %s cannot be assigned: \"%s\" %s%s.", up.c_str(),
                  dir ? dir : "", err == ENOENT || err == ENOTDIR ? "" : "cannot be reached: ", why);
        return hd_fail(kHdNotFound);
    }
    // WORK in a directory of the user's own is kept when the run ends, with what was written to it.
    if (up == "WORK") {
        s.work = dir;
        s.work_assigned = true;
        return 0;
    }
    s.libs[up] = dir;
    return 0;
}

namespace {

// Two spellings of one file: the inode decides when both exist; an output not written
// yet is the same file as another only by its canonical path.
bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    bool ea = ::stat(a.c_str(), &sa) == 0, eb = ::stat(b.c_str(), &sb) == 0;
    if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (ea != eb) return false;
    std::error_code e1, e2;
    fs::path ca = fs::weakly_canonical(fs::absolute(a, e1), e1);
    fs::path cb = fs::weakly_canonical(fs::absolute(b, e2), e2);
    return !e1 && !e2 && ca == cb;
}

}  // namespace

const HostDataSet *hd_same_file_in_step(const HostDataSet *ds) {
    for (const auto &other : state().sets) {
        if (other.get() == ds || !other->user_named) continue;
        if (ds->kind != kHdOutput && other->kind != kHdOutput) continue;
        // An output already written or given up is done with its file: reading it back is fine.
        if (other->kind == kHdOutput && (other->committed || other->discarded || other->released)) continue;
        if (same_file(ds->path, other->path)) return other.get();
    }
    return nullptr;
}

int hd_library_dir(const std::string &lib, std::string *dir, const std::string &written) {
    if (lib == "WORK") return hd_work_dir(dir);
    auto &libs = state().libs;
    auto it = libs.find(lib);
    if (it == libs.end()) {
        // A file name written without quotes (data=p.csv) reads as member CSV of library P.
        if (written.empty())
            hd_report(kDataSeverityError, kMsgNoLibrary, "Library %s is not assigned.", lib.c_str());
        else
            hd_report(kDataSeverityError, kMsgNoLibrary,
                      "Library %s is not assigned: %s names a member of library %s. A file is named in quotes "
                      "('%s'); a library is assigned with --library %s=DIR.",
                      lib.c_str(), written.c_str(), lib.c_str(), written.c_str(), lib.c_str());
        return hd_fail(kHdNotFound);
    }
    *dir = it->second;
    return 0;
}

void hd_report_not_written(HostDataSet *ds, const char *why) {
    ds->discarded = true;
    ds->stream.abandon();
    // A data set the step made for itself (a RANDOM statement's rows for OUTR=) is no name
    // the user gave: the log speaks of those the user asked for, each named on its own.
    if (!ds->user_named) return;
    HdReportPlace place(ds);
    struct stat st;
    const bool kept = ::lstat(ds->path.c_str(), &st) == 0;
    hd_report(kDataSeverityWarning, kMsgOutputDiscarded, "Data set %s was not written %s; %s \"%s\"%s.",
              ds->display.c_str(), why, kept ? "the file" : "no file", ds->path.c_str(),
              kept ? " is left as it was, and is not this run's" : " was made");
}

int host_data_step_end(int abnormal) {
    LibraryState &s = state();
    int first = 0;
    hd_write_stop_reset();
    hd_output_pass(true);
    struct PassEnds {
        ~PassEnds() { hd_output_pass(false); }
    } pass_ends;
    for (auto &ds : s.sets) {
        if (ds->kind != kHdOutput || ds->committed || ds->discarded || ds->superseded) continue;
        // A generated data set that holds nothing was never the user's to expect.
        if (!ds->laid_out && !ds->user_named) continue;
        if (abnormal) {
            hd_report_not_written(ds.get(), "because the step ended abnormally");
            continue;
        }
        if (!ds->laid_out) {
            // Asked for by name, and the step never came to it (a fit that found no estimates).
            char why[96] = "because the step did not produce it";
            if (int sig = hd_interrupted())
                std::snprintf(why, sizeof why, "because the run was interrupted by %s", host_signal_name(sig));
            hd_report_not_written(ds.get(), why);
            continue;
        }
        int st = hd_csv_commit(ds.get());
        if (st != 0 && first == 0) first = st;
    }
    hd_free_bindings();
    hd_close_all_util_files();
    s.sets.clear();
    return first;
}

void host_data_shutdown(void) {
    LibraryState &s = state();
    hd_free_bindings();
    hd_close_all_util_files();
    s.sets.clear();
    s.libs.clear();
    if (!s.work.empty() && !s.work_assigned) {
        g_work_known.store(0);
        std::error_code ec;
        fs::remove_all(s.work, ec);
    }
    if (s.work_lock >= 0) ::close(s.work_lock);
    s.work_lock = -1;
    s.work.clear();
    s.work_assigned = false;
    s.work_hint_given = false;
}

namespace {
std::atomic<int> g_named_written{0};
}

int host_data_outputs_written(void) { return g_named_written.load(); }

void hd_note_written(const HostDataSet *ds) {
    if (!ds->user_named) return;
    g_named_written.fetch_add(1);
    LibraryState &s = state();
    const bool temporary = ds->library == "WORK" && !s.work_assigned;
    std::error_code ec;
    const std::string file = fs::absolute(ds->path, ec).lexically_normal().string();
    const long long rows = static_cast<long long>(ds->nrows);
    const size_t vars = ds->cols.size();
    hd_report(kDataSeverityNote, kMsgOutputWritten, "Data set %s was written to \"%s\": %lld observation%s, %zu "
              "variable%s.%s", ds->display.c_str(), ec ? ds->path.c_str() : file.c_str(), rows, rows == 1 ? "" : "s",
              vars, vars == 1 ? "" : "s",
              temporary ? " WORK is a temporary library: it is removed when the run ends." : "");
    if (!temporary || s.work_hint_given) return;
    s.work_hint_given = true;
    std::string member = ds->member;
    for (char &c : member) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    hd_report(kDataSeverityNote, kMsgWorkRemoved,
              "To keep a data set that goes to WORK, name a file in quotes (OUT='%s.csv'), or a library "
              "of your own (qal --library mylib=DIR, then OUT=mylib.%s), or keep WORK in a directory with qal "
              "--library work=DIR.", member.c_str(), member.c_str());
}
