// qal: runs each PROC VANTREL step of a program through the procedure module;
// the listing goes to standard output, the log to standard error.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/cli/host_cli.h"
#include "host/core/host_core.h"
#include "host/data/host_data.h"
#include "host/lang/host_lang.h"
#include "host/msg/host_msg.h"
#include "host/output/host_output.h"

namespace {

void usage(FILE *to) {
    std::fputs(
        "usage: qal [options] PROGRAM\n"
        "Runs the PROC VANTREL steps of PROGRAM. The listing goes to standard output,\n"
        "the log to standard error; the exit status ranks the worst step status:\n"
        "0 success, 1 warnings, 2 errors, 3 statement errors, 4 internal errors;\n"
        "SIGINT, SIGTERM or SIGHUP ends the running step at the optimizer's next iteration with\n"
        "the results of the last iterate (a second signal at once) and exits with 130, 143 or\n"
        "129; the step's output data sets not written by then are not written, but for the rows\n"
        "an MCMC chain drew, and the log names those written and those not. A signal ignored\n"
        "when qal starts (nohup) stays ignored.\n"
        "options:\n"
        "  --option NAME=VALUE   set a host option (for example DEBUG=SYN or FORMCHAR=...)\n"
        "  --library NAME=DIR    make the CSV files in directory DIR the library NAME\n"
        "                        (data sets are then named NAME.member); WORK=DIR keeps\n"
        "                        WORK, which is otherwise removed when the run ends, in DIR\n"
        "  -h, --help            show this text\n",
        to);
}

// The host options that something in the host or the module reads; any other name is a
// typing error that would otherwise be ignored without a word.
bool known_option(const std::string &name, const std::string &value, std::string *why) {
    std::string up;
    for (char c : name) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (up == "HOST.CPUCOUNT") {
        char *end = nullptr;
        errno = 0;
        long n = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end || errno || n < 1 || n > 4096) {
            *why = "HOST.CPUCOUNT must be a whole number from 1 to 4096";
            return false;
        }
        return true;
    }
    if (up == "DEBUG") {
        // The procedure looks for its two switches anywhere in the text, so an item of a list
        // that holds neither would change nothing, while its neighbour hid the mistake.
        size_t at = 0;
        while ((at = value.find_first_not_of(", \t", at)) != std::string::npos) {
            const size_t end = std::min(value.find_first_of(", \t", at), value.size());
            std::string item;
            for (size_t k = at; k < end; k++)
                item += static_cast<char>(std::toupper(static_cast<unsigned char>(value[k])));
            if (item.find("SYN") == std::string::npos && item.find("SEM") == std::string::npos) {
                *why = "DEBUG takes the switches SYN and SEM, and \"" + value.substr(at, end - at) + "\" is neither";
                return false;
            }
            at = end;
        }
        return true;
    }
    static const char *const names[] = {"FORMCHAR", "HXNLS.QVA_SESSION_CEI", "4163"};
    for (const char *n : names)
        if (up == n) return true;
    *why = "the host has no option " + name;
    return false;
}

int interrupt_exit_status(int sig) { return 128 + sig; }

// A fixed text to the log from the signal handler: write() is async-signal-safe.
template <size_t N> void say_in_handler(const char (&text)[N]) {
    ssize_t ignored = write(STDERR_FILENO, text, N - 1);
    (void)ignored;
}

// SIGINT, SIGTERM and SIGHUP (a closed terminal stops a run as a request to stop does, not by
// the default action, which would leave its temporary files): a step cannot be unwound from a
// signal handler, so the first signal asks the running step to stop at the optimizer's next
// iteration or its passes' next look, where it ends as at its time limit with the tables it
// has; its output data sets are not written. Outside a step, or at a second signal (one
// evaluation may take long), the run ends at once with an ERROR line. The listing is
// line-buffered and the log unbuffered, so what was written before the signal is out already.
// While the step's output data sets are written, the first signal stops the writing: the one
// being written is given up without its temporary file and named in the log.
extern "C" void on_interrupt(int sig) {
    if (host_step_interrupt(sig)) {
        say_in_handler("NOTE: A signal asks the step to stop: it ends at the optimizer's next iteration with the "
                       "results of the last iterate. A second signal ends the run at once.\n");
        return;
    }
    if (host_data_stop_writes(sig)) {
        say_in_handler("NOTE: A signal stops the writing of the step's output data sets. A second signal ends the "
                       "run at once.\n");
        return;
    }
    // The word must hold whatever the log said before: outputs it named as written are whole.
    if (!host_step_in_progress())
        say_in_handler("ERROR: The run was interrupted by a signal outside its steps and ends at once: the output "
                       "data sets the log has named as written are whole, and no later step is run.\n");
    else if (host_data_outputs_written())
        say_in_handler("ERROR: The run was interrupted by a signal and ends at once: the step ends where it was; the "
                       "output data sets the log has named as written are whole, and no other is written.\n");
    else
        say_in_handler("ERROR: The run was interrupted by a signal and ends at once: the step ends without its "
                       "results, and none of its output data sets is written.\n");
    // What the run made for itself goes with it, as at any other end.
    host_data_remove_work_at_once();
    _exit(interrupt_exit_status(sig));
}

// A signal the user set aside stays aside: nohup's SIGHUP, and the SIGINT a shell makes a
// background job ignore. Installed before anything else, so that no early signal meets the
// default action.
void catch_stop_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old{};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa{};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(sig, &sa, nullptr);
    }
    // A reader that went away (qal p.qal | head) makes the listing's writes fail, which the
    // end of the run reports on the log, instead of ending the run with its outputs unwritten.
    std::signal(SIGPIPE, SIG_IGN);
}

// The program's whole text into *text, or false after an ERROR line: a device is refused as
// a program as it is as data, and a text that does not fit in memory is refused, not run in
// part.
bool read_program(const std::string &path, std::string *text) {
    if (const char *kind = host_data_not_a_text_file(path.c_str())) {
        std::fprintf(stderr, "ERROR: The program %s is %s, not a file of program text.\n", path.c_str(), kind);
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "ERROR: The program file %s cannot be read: %s.\n", path.c_str(), std::strerror(errno));
        return false;
    }
    int err = 0;
    try {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) text->reserve(static_cast<size_t>(st.st_size));
        std::vector<char> chunk(1 << 16);
        for (;;) {
            const ssize_t got = ::read(fd, chunk.data(), chunk.size());
            if (got > 0) {
                text->append(chunk.data(), static_cast<size_t>(got));
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                err = errno;
                break;
            }
        }
    } catch (const std::bad_alloc &) {
        ::close(fd);
        std::string().swap(*text);
        std::fprintf(stderr, "ERROR: Memory was exhausted while the program file %s was read: it does not fit in "
                     "memory, and nothing of it is run.\n", path.c_str());
        return false;
    }
    ::close(fd);
    if (err) {
        std::fprintf(stderr, "ERROR: The program file %s could not be read to its end: %s.\n", path.c_str(),
                     std::strerror(err));
        return false;
    }
    // Read as the data files are: a byte-order mark is no statement.
    text->erase(0, host_utf8_bom_length(text->data(), text->size()));
    return true;
}

// Standard output or error closed when qal starts: the descriptor is held by /dev/null, so
// that no file the run opens takes its number and receives the listing or the log.
bool hold_closed_descriptor(int fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
    }
    return true;
}

int run(int argc, char **argv);

}  // namespace

// A listing or log that could not be written is reported on the other stream, when that one
// still works, and the run ends with at least the error status.
int main(int argc, char **argv) {
    catch_stop_signals();
    const bool listing_closed = hold_closed_descriptor(STDOUT_FILENO);
    const bool log_closed = hold_closed_descriptor(STDERR_FILENO);
    int status = run(argc, argv);
    const int listing_errno = listing_closed ? EBADF : host_listing_errno();
    const int log_errno = log_closed ? EBADF : host_log_errno();
    if (listing_errno) {
        std::fprintf(stderr, "ERROR: The listing could not be written to standard output: %s.\n",
                     std::strerror(listing_errno));
        std::fflush(stderr);
        status = std::max(status, 2);
    }
    if (log_errno) {
        if (!listing_errno) {
            std::fprintf(stdout, "ERROR: The log could not be written to standard error: %s.\n",
                         std::strerror(log_errno));
            std::fflush(stdout);
        }
        status = std::max(status, 2);
    }
    // A compile that a stopped step left still runs: the run does not wait for it, and ends
    // without the exit handlers and destructors, which would take apart what it uses; the
    // temporary WORK goes as at any end.
    if (host_lang_compiles_left()) {
        std::fflush(stdout);
        std::fflush(stderr);
        host_data_shutdown();
        _exit(status);
    }
    return status;
}

namespace {

int run(int argc, char **argv) {
    std::string program_path;
    std::vector<std::pair<std::string, std::string>> libraries;
    host_core_init();
    // Nothing reads a table back once it is on the listing, nor a message once it is on
    // the log.
    ho_set_keep_rows(false);
    hm_record_issued(false);
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
            usage(stdout);
            return 0;
        }
        if (!std::strcmp(a, "--option")) {
            const char *eq = i + 1 < argc ? std::strchr(argv[i + 1], '=') : nullptr;
            if (!eq || eq == argv[i + 1]) {
                std::fprintf(stderr, "ERROR: --option needs NAME=VALUE.\n");
                usage(stderr);
                return 2;
            }
            std::string name(argv[i + 1], eq - argv[i + 1]), why;
            if (!known_option(name, eq + 1, &why)) {
                std::fprintf(stderr, "ERROR: --option %s: %s.\n", argv[i + 1], why.c_str());
                return 2;
            }
            host_option_set(name, eq + 1);
            i++;
            continue;
        }
        if (!std::strcmp(a, "--library")) {
            const char *eq = i + 1 < argc ? std::strchr(argv[i + 1], '=') : nullptr;
            if (!eq || eq == argv[i + 1]) {
                std::fprintf(stderr, "ERROR: --library needs NAME=DIR.\n");
                return 2;
            }
            std::string name(argv[i + 1], eq - argv[i + 1]);
            for (const auto &lib : libraries)
                if (strcasecmp(lib.first.c_str(), name.c_str()) == 0) {
                    std::fprintf(stderr, "ERROR: --library %s is given twice.\n", name.c_str());
                    return 2;
                }
            libraries.emplace_back(name, eq + 1);
            i++;
            continue;
        }
        if (a[0] == '-' && a[1]) {
            std::fprintf(stderr, "ERROR: Unknown option %s.\n", a);
            usage(stderr);
            return 2;
        }
        if (!program_path.empty()) {
            std::fprintf(stderr, "ERROR: Only one PROGRAM may be given.\n");
            return 2;
        }
        program_path = a;
    }
    if (program_path.empty()) {
        usage(stderr);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string text;
    if (!read_program(program_path, &text)) return 2;
    ProgramSplit split;
    try {
        split = host_split_program(text);
    } catch (const std::bad_alloc &) {
        std::string().swap(text);
        std::fprintf(stderr, "ERROR: Memory was exhausted while the steps of the program file %s were read: it does "
                     "not fit in memory, and nothing of it is run.\n", program_path.c_str());
        return 2;
    }
    std::string().swap(text);
    // Problems of the program text rank with the steps' statuses: a program that lost text
    // to an unclosed comment must not end as a success.
    int worst = 0;
    for (const ProgramProblem &pr : split.problems) {
        host_logf(pr.rank >= 2 ? kLogError : kLogWarning, "Line %d, column %d: %s (%d)", pr.line, pr.column,
                  pr.text.c_str(), pr.number);
        worst = std::max(worst, pr.rank);
    }

    auto unknown_procedure = [](const ProgramStep &s) {
        host_logf(kLogError, "Line %d: procedure %s is not known to this host; the step is skipped. (%d)", s.first_line,
                  s.proc_name.empty() ? "(none)" : s.proc_name.c_str(), kProgStepUnsupported);
    };
    bool any = false, cut = false;
    for (const ProgramStep &s : split.steps) any = any || s.proc_name == "VANTREL";
    for (const ProgramProblem &pr : split.problems) cut = cut || pr.number == kProgUnclosed;
    if (!any) {
        // A step cut short by unclosed text is not run, and its error has said so. Each step
        // there is named with the word read as its procedure's name (a misspelt VANTREL).
        for (const ProgramStep &s : split.steps) unknown_procedure(s);
        if (!cut) host_logf(kLogError, "The program %s has no PROC VANTREL step.", program_path.c_str());
        return std::max(worst, 2);
    }

    host_data_remove_stale_work();
    host_register_all_services();
    for (const auto &lib : libraries) {
        if (host_data_assign_library(lib.first.c_str(), lib.second.c_str()) != 0) return 2;
    }
    LoadedModule module;
    std::string error;
    if (!host_load_procedure_module(host_default_module_path(), &module, &error)) {
        host_log_line(kLogError, error.c_str());
        return 4;
    }
    for (const ProgramStep &s : split.steps) {
        if (s.proc_name != "VANTREL") {
            unknown_procedure(s);
            worst = std::max(worst, 2);
            continue;
        }
        int status = host_run_step(module.run_entry, s.text, s.first_line);
        hm_log_step_end(s.proc_name.c_str(), s.first_line, status);
        worst = std::max(worst, host_status_rank(status));
        int sig = host_step_interrupt_signal();
        if (!sig) sig = host_data_write_stop_signal();
        if (sig && !host_step_interrupt_signal()) {
            host_logf(kLogError, "The run was interrupted by %s while the step on line %d wrote its output data "
                      "sets: the log names those written and those not, and the steps after it are not run.",
                      host_signal_name(sig), s.first_line);
            std::fflush(stdout);
            return interrupt_exit_status(sig);
        }
        if (sig) {
            host_logf(kLogError, "The run was interrupted by %s: the step on line %d stopped early, and the steps "
                      "after it are not run.", host_signal_name(sig), s.first_line);
            std::fflush(stdout);
            return interrupt_exit_status(sig);
        }
    }
    std::fflush(stdout);
    return worst;
}

}  // namespace
