// Shared by the bad-program tests: the orange-tree program with extra options and
// statements, and a table runner that checks the exit status and a piece of the log.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e_kit.h"

// The orange-tree fit with extra PROC options and extra statements.
inline std::string orange(const std::string &options, const std::string &statements = "") {
    return "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' " + options +
           ";\n"
           "  parms b1=190 b2=700 b3=350 s2u=400 s2e=60;\n"
           "  num = b1 + u1;\n"
           "  ex = exp(-(age - b2) / b3);\n"
           "  den = 1 + ex;\n"
           "  model circumference ~ normal(num / den, s2e);\n"
           "  random u1 ~ normal(0, s2u) subject=tree;\n" +
           statements + "run;\n";
}

inline std::string repeat(const std::string &s, int n) {
    std::string out;
    out.reserve(s.size() * size_t(n));
    for (int i = 0; i < n; i++) out += s;
    return out;
}

struct Case {
    const char *name;
    std::string program;
    int status;              // exit status of qal
    const char *message;     // a piece of the log that says what went wrong
    int errors = -1;         // the number of ERROR lines the log must have (-1: any)
};

inline void run_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        QalRun r = run_qal(c.program, std::string("bad_") + c.name + ".qal");
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.name << "\n" << r.log;
        if (c.errors < 0) continue;
        int errors = 0;
        for (size_t at = r.log.find("ERROR"); at != std::string::npos; at = r.log.find("ERROR", at + 1)) errors++;
        EXPECT_EQ(errors, c.errors) << c.name << "\n" << r.log;
    }
}


// Starts qal on `program` (after the host options in `options`, each "NAME=VALUE") with its
// listing and log in files named after `name`; the child's pid.
inline pid_t start_qal(const std::string &program, const std::string &name, std::string *listing, std::string *log,
                       const std::vector<std::string> &options = {}) {
    const std::string path = work_path(name);
    *listing = path + ".lst";
    *log = path + ".log";
    // A log of an earlier run must not be read as this one's.
    unlink(listing->c_str());
    unlink(log->c_str());
    std::ofstream(path) << program;
    std::vector<std::string> args = {QAL_PATH};
    for (const std::string &o : options) {
        args.push_back("--option");
        args.push_back(o);
    }
    args.push_back(path);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(listing->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(log->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(QAL_PATH, argv.data());
        _exit(127);
    }
    return pid;
}

// Waits up to `seconds` for the child; its wait status, or -1 after killing it.
inline int wait_child(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return st;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    return -1;
}

// Waits up to `seconds` for `text` in the file at `path` while the child runs: true when it
// appeared, false when the child ended first or the time ran out.
inline bool wait_for_text(pid_t pid, const std::string &path, const std::string &text, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (read_file(path).find(text) != std::string::npos) return true;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// 100,000 subjects x 10 binary observations with a normal random intercept, the columns
// subject, x and y: a pass at 20 points takes seconds. Written once per test process into
// the work folder; the path, or empty on failure.
inline std::string logistic_subjects() {
    static const std::string data = [] {
        std::mt19937_64 rng(20261214);
        std::normal_distribution<double> normal;
        std::uniform_real_distribution<double> uniform;
        std::string text = "subject,x,y\n";
        char line[64];
        for (int s = 1; s <= 100000; s++) {
            const double u = 0.8 * normal(rng);
            for (int k = 0; k < 10; k++) {
                const double x = normal(rng), eta = -0.5 + 0.9 * x + u;
                std::snprintf(line, sizeof line, "%d,%.6f,%d\n", s, x, uniform(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1 : 0);
                text += line;
            }
        }
        return write_work_file("logistic_subjects.csv", text);
    }();
    return data;
}
