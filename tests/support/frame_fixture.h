// A host for module-frame tests: the real host core with the message and output
// rooms registered, module data pointed at the host's root, and the log and the
// listing captured line by line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "host/output/host_output.h"
#include "module/module.h"

struct CapturedLine {
    int kind;
    std::string text;
};

class FrameTest : public ::testing::Test {
protected:
    std::vector<CapturedLine> log;
    std::vector<std::string> listing;

    static void log_sink(int kind, const char *text, size_t len, void *arg) {
        static_cast<FrameTest *>(arg)->log.push_back({kind, std::string(text, len)});
    }
    static void listing_sink(int, const char *text, size_t len, void *arg) {
        static_cast<FrameTest *>(arg)->listing.push_back(std::string(text, len));
    }

    void SetUp() override {
        host_core_init();
        host_msg_register_services();
        host_output_register_services();
        ho_reset();
        mod_root = host_root();
        mod_session = host_session();
        host_log_set_sink(&log_sink, this);
        host_listing_set_sink(&listing_sink, this);
    }
    void TearDown() override {
        host_log_set_sink(nullptr, nullptr);
        host_listing_set_sink(nullptr, nullptr);
    }
    std::string listing_text() const {
        std::string s;
        for (const std::string &l : listing) s += l + "\n";
        return s;
    }
    std::string log_text() const {
        static const char *prefix[] = {"", "ERROR: ", "WARNING: ", "NOTE: "};
        std::string s;
        for (const CapturedLine &l : log) s += std::string(prefix[l.kind]) + l.text + "\n";
        return s;
    }
};

// Runs fn inside a step frame and returns the status the step ended with.
int run_in_step(void (*fn)());
