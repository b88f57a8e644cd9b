// What a long step tells while it runs and how it ends on a signal: the note of the reading
// comes before the reading's own messages; a pass of a few subjects with many points each ends
// on a signal in the course of its first subject, on one thread, on workers and with nested
// levels; a step whose program is being compiled to native code ends without waiting for the
// compile; the passes after the fit (the covariance, the predictions) end at their next look,
// a fit without iterations stopped in its covariance keeps its start, and no output data set
// of a stopped step replaces an earlier file, nor does one the step did not produce, without
// a word. SIGHUP stops a run as SIGTERM does, a run ended at once by a second signal removes
// its WORK folder, a run killed outright leaves it to the next run to remove, and the log
// shows a name's line ends escaped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "tests/e2e/bad_input/bad_program_kit.h"

namespace {

// Two RANDOM statements keep their subjects with the cache, built while the data are read:
// a SUBJECT value missing there is told after the note that the reading began.
TEST(Signals, TheReadingIsAnnouncedBeforeItsMessages) {
    const std::string data = write_csv("reading_note.csv", {"a", "b", "y"}, {{1, 1, 1}, {1, NAN, 2}, {2, 1, 3}});
    QalRun r = run_qal("proc vantrel data='" + data +
                           "' lognote;\n  parms m=0 s2=1 s3=1 se=1;\n  model y ~ normal(m+u+v, se);\n"
                           "  random u ~ normal(0, s2) subject=a;\n  random v ~ normal(0, s3) subject=b(a);\nrun;\n",
                       "reading_note.qal");
    EXPECT_EQ(r.status, 2) << r.log;
    const size_t note = r.log.find("Reading the data.");
    const size_t error = r.log.find("Observation 2 has a missing value of the SUBJECT= variable b.");
    ASSERT_NE(error, std::string::npos) << r.log;
    ASSERT_NE(note, std::string::npos) << r.log;
    EXPECT_LT(note, error) << r.log;
}

// A pass of five subjects whose every run takes long (a loop of 10,000 steps) at hundreds of
// thousands of points a subject: hours of work on one thread, minutes with native code. The
// signal comes half a second into the start's pass; the step must end as an interrupted one
// within the test's safety limit, which a look for the signal only at a subject's start
// (the first subject's alone, with five) overran by far.
TEST(Signals, AFewSubjectsWithManyPointsStopWithinTheirWork) {
    const std::string head = "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' noad lognote ";
    const std::string slow =
        ";\n  parms b1=190 b2=700 b3=350 s2u=400 s2v=100 s2e=60;\n  s = 0;\n  do k = 1 to 10000;\n"
        "    s = s + 1e-20 * sin(k * age);\n  end;\n";
    const std::string two_effects = "  num = b1 + u1 + s;\n  ex = exp(-(age - b2 - u2) / b3);\n  den = 1 + ex;\n"
                                    "  model circumference ~ normal(num / den, s2e);\n"
                                    "  random u1 u2 ~ normal([0,0], [s2u, 0, s2v]) subject=tree;\nrun;\n";
    const std::string nested = "  num = b1 + u1 + v + s;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
                               "  model circumference ~ normal(num / den, s2e);\n"
                               "  random u1 ~ normal(0, s2u) subject=tree;\n"
                               "  random v ~ normal(0, s2v) subject=age(tree);\nrun;\n";
    struct Case {
        const char *what;
        std::string program;
    };
    const Case cases[] = {
        {"one level, 728^2 points", head + "qpoints=728" + slow + two_effects},
        {"one level, 728^2 points, two workers", head + "qpoints=728 nthreads=2" + slow + two_effects},
        {"nested levels, 500^2 points", head + "qpoints=500" + slow + nested},
    };
    for (const Case &c : cases) {
        std::string listing, log;
        const pid_t pid = start_qal(c.program, "few_subjects.qal", &listing, &log);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for_text(pid, log, "Evaluating the objective function at 1 starting point.", 120))
            << c.what << read_file(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        const int st = wait_child(pid, 60);
        const std::string text = read_file(log);
        ASSERT_NE(st, -1) << c.what << ": still running a minute after the signal\n" << text;
        ASSERT_TRUE(WIFEXITED(st)) << c.what;
        EXPECT_EQ(WEXITSTATUS(st), 143) << c.what << text;
        EXPECT_NE(text.find("The fit stopped before its first iterate because the run was interrupted"),
                  std::string::npos)
            << c.what << text;
    }
}

// A normal model of 400 parameters on 4,000 observations: its programming statements take
// minutes to compile to native code, and a signal during the compile made the step wait for
// it, at its end where the compile runs beside the runs, or where the host may use one
// processor, in the run that started it. The step ends as an interrupted one and leaves the
// compile: the signal comes once the iterations run with the compile beside them, or some
// seconds into the first pass over the data, which waits for the compile on one processor.
// A normal model of the sum of `params` - 1 parameters times sines of x on `rows`
// observations written to `name`, with the variance s2: the step with `options` that fits it.
std::string many_parameters(int params, int rows, const std::string &name, const std::string &options) {
    std::vector<CsvLine> lines;
    for (int i = 0; i < rows; i++) {
        const double x = -3.0 + 6.0 * double((i * 7919) % rows) / double(rows);
        double mu = 0;
        for (int j = 1; j < params; j++) mu += 0.5 / j * std::sin(j * x * 0.1);
        lines.push_back({x, mu + 0.3 * std::sin(1000.0 * i)});
    }
    const std::string data = write_csv(name, {"x", "y"}, lines);
    std::string parms, mu;
    for (int j = 1; j < params; j++) {
        parms += " b" + std::to_string(j) + "=0.1";
        mu += (j > 1 ? " + b" : "b") + std::to_string(j) + "*sin(" + std::to_string(j) + "*x*0.1)";
    }
    return "proc vantrel data='" + data + "' " + options + ";\n  parms" + parms + " s2=1;\n  mu = " + mu +
           ";\n  model y ~ normal(mu, s2);\nrun;\n";
}

TEST(Signals, AStepStoppedWhileItsProgramCompilesEndsWithoutTheCompile) {
    const std::string program = many_parameters(400, 4000, "many_parameters.csv", "lognote=2");
    struct Case {
        const char *processors, *marker;
        int after_ms;
    };
    for (const Case &c : {Case{"HOST.CPUCOUNT=4", "Iteration 1 begins.", 0}, Case{"HOST.CPUCOUNT=1", "Reading the data.", 3000}}) {
        std::string listing, log;
        const pid_t pid = start_qal(program, "many_parameters.qal", &listing, &log, {c.processors});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for_text(pid, log, c.marker, 300)) << c.processors << read_file(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        const int st = wait_child(pid, 60);
        const std::string text = read_file(log);
        ASSERT_NE(st, -1) << c.processors << ": still running a minute after the signal\n" << text;
        ASSERT_TRUE(WIFEXITED(st)) << c.processors << text;
        EXPECT_EQ(WEXITSTATUS(st), 143) << c.processors << text;
        EXPECT_NE(text.find("ended with status 1012"), std::string::npos) << c.processors << text;
        EXPECT_NE(text.find("The run was interrupted by SIGTERM"), std::string::npos) << c.processors << text;
    }
}

// A file an earlier run left where the step writes, to be found byte for byte afterwards.
const std::string kOldFile = "old,file\n1,2\n";

struct Signalled {
    int exit_status = -1;   // -1: qal did not exit (killed by a signal, or still running)
    std::string log;
    pid_t pid = -1;
};

// Starts qal on `program`; once `marker` is in its log, sends each signal of `signals` in turn,
// and waits for the end (a safety limit, not a measure).
Signalled signal_at(const std::string &program, const std::string &name, const std::string &marker,
                    std::initializer_list<int> signals) {
    Signalled s;
    std::string listing, log;
    const pid_t pid = start_qal(program, name, &listing, &log);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return s;
    s.pid = pid;
    const bool seen = wait_for_text(pid, log, marker, 600);
    EXPECT_TRUE(seen) << read_file(log);
    if (seen)
        for (int sig : signals) kill(pid, sig);
    const int st = wait_child(pid, 300);
    s.log = read_file(log);
    if (st != -1 && WIFEXITED(st)) s.exit_status = WEXITSTATUS(st);
    return s;
}

// A signal after the fit's end (its convergence, or TECHNIQUE=NONE's start) comes during the
// covariance step or the predictions, whose passes over a million observations take seconds:
// the pass ends at its next look, and the step's PREDICT data set does not replace the file an
// earlier run left. TECHNIQUE=NONE notes no iteration.
TEST(Signals, ASignalAfterTheFitLeavesTheEarlierOutputFile) {
    const std::string data = logistic_subjects();
    ASSERT_FALSE(data.empty());
    struct Case {
        const char *what, *options, *marker, *stopped;
    };
    const Case cases[] = {
        {"after convergence", "", "GCONV convergence criterion satisfied", nullptr},
        {"TECHNIQUE=NONE, in the covariance step", " technique=none", "No optimization was carried out.",
         "The covariance matrix of the estimates was not computed because the run was interrupted"},
        {"TECHNIQUE=NONE, in the predictions", " technique=none", "Computing the predictions.",
         "The predictions stopped at observation"},
    };
    for (const Case &c : cases) {
        const std::string pred = work_path("after_fit_pred.csv");
        std::ofstream(pred, std::ios::binary) << kOldFile;
        const std::string program = "proc vantrel data='" + data + "' qpoints=1 lognote=2" + c.options +
                                    ";\n  parms b0=0 b1=0 s2u=1;\n  eta = b0 + b1*x + u;\n  p = 1/(1+exp(-eta));\n"
                                    "  model y ~ binary(p);\n  random u ~ normal(0, s2u) subject=subject;\n"
                                    "  predict p out='" + pred + "';\nrun;\n";
        const Signalled s = signal_at(program, "after_fit.qal", c.marker, {SIGINT});
        EXPECT_EQ(s.exit_status, 130) << c.what << "\n" << s.log;
        EXPECT_EQ(read_file(pred), kOldFile) << c.what << "\n" << s.log;
        EXPECT_NE(s.log.find("was not written because the run was interrupted by SIGINT; the file"), std::string::npos)
            << c.what << "\n" << s.log;
        // Either pass may have seen it after convergence; the predictions never ran whole.
        if (c.stopped) {
            EXPECT_NE(s.log.find(c.stopped), std::string::npos) << c.what << "\n" << s.log;
        }
        const bool cut = s.log.find("The covariance matrix of the estimates was not computed") != std::string::npos ||
                         s.log.find("The predictions stopped at observation") != std::string::npos;
        EXPECT_TRUE(cut) << c.what << "\n" << s.log;
        if (std::string(c.options).find("none") != std::string::npos) {
            EXPECT_EQ(s.log.find("Iteration 1 begins."), std::string::npos) << c.what << "\n" << s.log;
        }
    }
}

// TECHNIQUE=NONE with 200 parameters on 20,000 observations: its covariance step takes
// minutes, and a signal in it ended the fit with an error that the likelihood could not be
// evaluated where the optimization ended (after a pass of its own, almost a second, to say
// where), or, on the module's own optimizer, that the fit had no estimates. The fit is its
// start: the estimates and the fit statistics are the start's, without standard errors.
TEST(Signals, AFitWithoutIterationsStoppedInItsCovarianceKeepsTheStart) {
    constexpr int kParams = 200;
    for (const char *path : {"", " znlp"}) {
        const std::string program =
            many_parameters(kParams, 20000, "covariance_parameters.csv", std::string("technique=none lognote") + path);
        std::string listing, log;
        const pid_t pid = start_qal(program, "covariance_parameters.qal", &listing, &log);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for_text(pid, log, "No optimization was carried out.", 300)) << path << read_file(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        const int st = wait_child(pid, 120);
        const std::string text = read_file(log), out = read_file(listing);
        ASSERT_TRUE(st != -1 && WIFEXITED(st)) << path << text;
        EXPECT_EQ(WEXITSTATUS(st), 143) << path << text;
        EXPECT_NE(text.find("The covariance matrix of the estimates was not computed because the run was interrupted"),
                  std::string::npos)
            << path << text;
        for (const char *failure : {"cannot be evaluated", "no estimates", "no result"})
            EXPECT_EQ(text.find(failure), std::string::npos) << path << ": " << failure << "\n" << text;
        // -2 log L of the start, whose objective the Parameters table shows.
        const auto start = table_lines(out, "Parameters");
        ASSERT_EQ(start.size(), 1u) << path << out.substr(0, 3000);
        const double f = std::strtod(start[0].back().c_str(), nullptr);
        EXPECT_NEAR(minus_two_ll(out), 2 * f, 1e-6 * f) << path << out.substr(0, 3000);
        EXPECT_EQ(estimates(out).size(), size_t(kParams)) << path;
    }
}

// lme4's sleepstudy fit cut at MAXITER=2 has no estimates to predict from: the PREDICT data set
// is not written, and the log names it and says that the file of that name is an earlier run's.
TEST(Signals, AnOutputTheStepDidNotProduceIsNamed) {
    const std::string pred = work_path("unproduced_pred.csv"), none = work_path("unproduced_none.csv");
    std::ofstream(pred, std::ios::binary) << kOldFile;
    std::remove(none.c_str());
    QalRun r = run_qal("proc vantrel data='" E2E_SOURCE_DIR "/tests/e2e/signals/sleepstudy.csv' maxiter=2;\n"
                       "  parms b0=250 b1=10 s2u=600 s2e=900;\n"
                       "  model Reaction ~ normal(b0 + b1*Days + u, s2e);\n"
                       "  random u ~ normal(0, s2u) subject=Subject;\n"
                       "  predict b0 + b1*Days + u out='" + pred + "';\n"
                       "  predict u out='" + none + "';\nrun;\n",
                       "unproduced.qal");
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_EQ(read_file(pred), kOldFile);
    EXPECT_NE(r.log.find("WARNING: Line 5, column 32: Data set \"" + pred + "\" was not written because the step did "
                         "not produce it; the file \"" + pred + "\" is left as it was, and is not this run's."),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("Data set \"" + none + "\" was not written because the step did not produce it; no file \"" +
                         none + "\" was made."),
              std::string::npos)
        << r.log;
    struct stat st;
    EXPECT_NE(::stat(none.c_str(), &st), 0);
}

// Two signals at once while a long chain runs (held while the process is stopped, so that
// both come before the chain's next step): the second ends the run at once, and the log says
// that OUT= is not written, as it is not; nothing in it says otherwise. The run's WORK folder
// goes with it (it stayed, empty, for the next run to remove), with OUT= in WORK too.
TEST(Signals, ASecondSignalDuringMcmcIsToldAsItEnds) {
    namespace fs = std::filesystem;
    const std::string out = work_path("second_signal_mcmc.csv");
    std::remove(out.c_str());
    for (const std::string &to : {"'" + out + "'", std::string("chain")}) {
        const Signalled s = signal_at(orange("", "  mcmc nsamp=100000000 lognote=1000 out=" + to + ";\n"),
                                      "second_signal_mcmc.qal", "MCMC sample 1000.",
                                      {SIGSTOP, SIGTERM, SIGINT, SIGCONT});
        EXPECT_TRUE(s.exit_status == 130 || s.exit_status == 143) << s.log;
        struct stat st;
        EXPECT_NE(::stat(out.c_str(), &st), 0) << s.log;
        EXPECT_NE(s.log.find("none of its output data sets is written"), std::string::npos) << s.log;
        EXPECT_EQ(s.log.find("was written to"), std::string::npos) << s.log;
        EXPECT_EQ(s.log.find("are written to the OUT= data set"), std::string::npos) << s.log;
        const std::string work = "qalwork-" + std::to_string(s.pid) + "-";
        for (const auto &e : fs::directory_iterator(std::getenv("TMPDIR")))
            EXPECT_NE(e.path().filename().string().compare(0, work.size(), work), 0) << e.path() << " OUT=" << to;
    }
}

// SIGHUP (a closed terminal) stops a chain as SIGTERM does: the step ends with the samples
// drawn, qal exits with 129, and no temporary of the streamed OUT= is left.
TEST(Signals, SighupStopsTheStepAsSigtermDoes) {
    const std::string dir = work_path("sighup");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string out = dir + "/mcmc.csv";
    const Signalled s = signal_at(orange("", "  mcmc nsamp=100000000 lognote=1000 out='" + out + "';\n"),
                                  "sighup_mcmc.qal", "MCMC sample 1000.", {SIGHUP});
    EXPECT_EQ(s.exit_status, 129) << s.log;
    EXPECT_NE(s.log.find("The run was interrupted by SIGHUP"), std::string::npos) << s.log;
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"mcmc.csv"}) << s.log;
}

// The WORK folders of runs that no longer exist are removed when qal starts: one of a run
// killed outright, one named for a process that is gone; a folder whose process lives, and
// one not named by a process, stay.
TEST(Signals, StaleWorkFoldersAreRemovedAtTheStart) {
    namespace fs = std::filesystem;
    const fs::path tmp = std::getenv("TMPDIR");
    auto work_of = [&](pid_t pid) {
        const std::string prefix = "qalwork-" + std::to_string(pid) + "-";
        for (const auto &e : fs::directory_iterator(tmp))
            if (e.path().filename().string().compare(0, prefix.size(), prefix) == 0) return e.path();
        return fs::path();
    };
    // A run killed while it draws a long chain: its WORK stays behind.
    std::string listing, log;
    const pid_t killed = start_qal(orange("", "  mcmc nsamp=100000000 lognote=1000;\n"), "killed_run.qal", &listing, &log);
    ASSERT_GT(killed, 0);
    ASSERT_TRUE(wait_for_text(killed, log, "MCMC sample 1000.", 120)) << read_file(log);
    kill(killed, SIGKILL);
    wait_child(killed, 60);
    const fs::path left = work_of(killed);
    ASSERT_FALSE(left.empty()) << "the killed run made no WORK folder in " << tmp;
    // A process that is gone, the test itself (alive), and an older name.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const fs::path dead = tmp / ("qalwork-" + std::to_string(gone) + "-Ab12Cd"),
                   alive = tmp / ("qalwork-" + std::to_string(getpid()) + "-Ef34Gh"), older = tmp / "qalwork-Ij56Kl",
                   foreign = tmp / ("qalwork-" + std::to_string(gone) + "-Mn78Op");
    for (const fs::path &d : {dead, alive, older, foreign}) {
        fs::create_directories(d / "sub");
        std::ofstream(d / "sub" / "data.csv") << "x\n1\n";
    }
    // A folder of that name another user owns is not this user's to sweep: a run as root
    // removed it. Only root can give a folder away.
    const bool as_root = geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }
    QalRun r = run_qal(orange(""), "after_killed.qal");
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_FALSE(fs::exists(left)) << left;
    EXPECT_FALSE(fs::exists(dead)) << dead;
    EXPECT_TRUE(fs::exists(alive / "sub" / "data.csv"));
    EXPECT_TRUE(fs::exists(older / "sub" / "data.csv"));
    if (as_root) {
        EXPECT_TRUE(fs::exists(foreign / "sub" / "data.csv")) << foreign;
    }
    for (const fs::path &d : {alive, older, foreign}) fs::remove_all(d);
}

// Starts qal on `program` (written to `name` in the work folder) with its listing on `out` and
// its log on `err`; `prepare` runs in the child before qal replaces it (the signals the user
// sets aside, a pipe's ends). Both descriptors are the caller's to close.
template <class Prepare>
pid_t spawn_qal(const std::string &program, const std::string &name, int out, int err, Prepare prepare) {
    const std::string path = work_path(name);
    std::ofstream(path) << program;
    const pid_t pid = fork();
    if (pid == 0) {
        prepare();
        if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(127);
        execl(QAL_PATH, QAL_PATH, path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// A fit of some seconds' work (each evaluation runs a loop) that writes a PREDICT data set.
std::string slow_fit_with_predictions(const std::string &pred) {
    return "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv';\n"
           "  parms b1=190 b2=700 b3=350 s2u=400 s2e=60;\n  s = 0;\n  do k = 1 to 5000;\n"
           "    s = s + 1e-20 * sin(k * age);\n  end;\n  num = b1 + u1 + s;\n  ex = exp(-(age - b2) / b3);\n"
           "  den = 1 + ex;\n  model circumference ~ normal(num / den, s2e);\n"
           "  random u1 ~ normal(0, s2u) subject=tree;\n  predict num / den out='" + pred + "';\nrun;\n";
}

// nohup's SIGHUP and the SIGINT a shell makes a background job ignore were caught anyway:
// the run ended with 129 or 130 and without its PREDICT data set. A signal set aside stays
// aside: sent again and again while the run lasts, it changes nothing.
TEST(Signals, ASignalTheUserSetAsideStaysAside) {
    for (int sig : {SIGHUP, SIGINT}) {
        const std::string pred = work_path("set_aside_pred.csv"), log = work_path("set_aside.log");
        std::remove(pred.c_str());
        const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int out = open("/dev/null", O_WRONLY);
        ASSERT_GE(err, 0);
        // Set aside before the fork, as nohup does before qal starts: no signal finds the
        // child with the default action.
        struct sigaction ignore{}, saved{};
        ignore.sa_handler = SIG_IGN;
        sigaction(sig, &ignore, &saved);
        const pid_t pid = spawn_qal(slow_fit_with_predictions(pred), "set_aside.qal", out, err, [] {});
        sigaction(sig, &saved, nullptr);
        close(out);
        close(err);
        ASSERT_GT(pid, 0);
        int st = 0;
        bool ended = false;
        for (int i = 0; i < 6000 && !(ended = waitpid(pid, &st, WNOHANG) == pid); i++) {
            kill(pid, sig);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) st = wait_child(pid, 300);
        const std::string text = read_file(log);
        ASSERT_TRUE(WIFEXITED(st)) << strsignal(sig) << "\n" << text;
        EXPECT_EQ(WEXITSTATUS(st), 0) << strsignal(sig) << "\n" << text;
        EXPECT_EQ(csv_rows(pred).size(), 35u) << strsignal(sig) << "\n" << text;
        EXPECT_EQ(text.find("interrupted"), std::string::npos) << strsignal(sig) << "\n" << text;
    }
}

// A listing no one reads any more (qal p.qal | head -2) ended the run by SIGPIPE with
// nothing in the log and the outputs not written. The run goes on, writes its outputs, and
// says on the log that the listing could not be written.
TEST(Signals, AListingNoOneReadsIsReportedOnTheLog) {
    const std::string pred = work_path("no_reader_pred.csv"), log = work_path("no_reader.log");
    std::remove(pred.c_str());
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    close(pipe_ends[0]);   // the reader is gone before the first line
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(err, 0);
    const pid_t pid = spawn_qal(orange("", "  predict num / den out='" + pred + "';\n"), "no_reader.qal", pipe_ends[1],
                                err, [] { signal(SIGPIPE, SIG_DFL); });
    close(pipe_ends[1]);
    close(err);
    ASSERT_GT(pid, 0);
    const int st = wait_child(pid, 120);
    const std::string text = read_file(log);
    ASSERT_TRUE(WIFEXITED(st)) << (WIFSIGNALED(st) ? strsignal(WTERMSIG(st)) : "") << "\n" << text;
    EXPECT_EQ(WEXITSTATUS(st), 2) << text;
    EXPECT_NE(text.find("ERROR: The listing could not be written to standard output: Broken pipe."), std::string::npos)
        << text;
    EXPECT_NE(text.find("ended with status 0"), std::string::npos) << text;
    EXPECT_EQ(csv_rows(pred).size(), 35u) << text;
}

// A signal after the step had ended, with its PREDICT data set written and named in the log,
// said that none of the step's output data sets was written. The log is a pipe read up to the
// step's end and then left full, so that the signal finds qal outside its steps, telling of
// the steps that follow (procedures this host does not know).
TEST(Signals, ASignalAfterAStepSaysItsOutputsAreWhole) {
    const std::string pred = work_path("after_step_pred.csv");
    std::remove(pred.c_str());
    std::string program = orange("", "  predict num / den out='" + pred + "';\n");
    for (int i = 0; i < 5000; i++) program += "proc other; run;\n";
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const int out = open("/dev/null", O_WRONLY);
    const int reader = pipe_ends[0];
    const pid_t pid = spawn_qal(program, "after_step.qal", out, pipe_ends[1], [reader] { close(reader); });
    close(out);
    close(pipe_ends[1]);
    ASSERT_GT(pid, 0);
    std::string log;
    char buf[256];
    ssize_t n;
    while (log.find("ended with status") == std::string::npos && (n = read(reader, buf, sizeof buf)) > 0)
        log.append(buf, static_cast<size_t>(n));
    ASSERT_NE(log.find("ended with status 0"), std::string::npos) << log;
    // Left unread, the pipe fills with the skipped steps' errors and qal waits to write more.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGTERM);
    while ((n = read(reader, buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
    close(reader);
    const int st = wait_child(pid, 60);
    ASSERT_TRUE(WIFEXITED(st)) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_EQ(WEXITSTATUS(st), 143);
    const std::string tail = log.substr(log.rfind("ERROR: Line"));
    EXPECT_NE(tail.find("ERROR: The run was interrupted by a signal outside its steps and ends at once: the output "
                        "data sets the log has named as written are whole, and no later step is run."),
              std::string::npos)
        << tail;
    EXPECT_EQ(log.find("none of its output data sets is written"), std::string::npos) << tail;
    EXPECT_EQ(csv_rows(pred).size(), 35u);
}

// WORK that cannot be made (a folder no one may write in) is told as such, not as the reading
// of a data set.
TEST(Signals, WorkThatCannotBeMadeIsToldAsSuch) {
    const std::string saved = std::getenv("TMPDIR");
    setenv("TMPDIR", "/proc/self", 1);
    QalRun r = run_qal(orange(""), "work_unwritable.qal");
    setenv("TMPDIR", saved.c_str(), 1);
    EXPECT_EQ(r.status, 2) << r.log;
    EXPECT_NE(r.log.find("The WORK library cannot be created in /proc/self"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Reading data set"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("(unknown)"), std::string::npos) << r.log;
}

// A line end in a quoted path is shown escaped: the log's lines are its own.
TEST(Signals, ALineEndInANameCannotForgeALogLine) {
    QalRun r = run_qal("proc vantrel data='/nonexistent\nNOTE: forged line.\n';\n  parms m=0 s2=1;\n"
                       "  model y ~ normal(m, s2);\nrun;\n",
                       "forged_line.qal");
    EXPECT_EQ(r.status, 2) << r.log;
    EXPECT_EQ(r.log.find("\nNOTE: forged line."), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("/nonexistent\\nNOTE: forged line.\\n"), std::string::npos) << r.log;
}

}  // namespace
