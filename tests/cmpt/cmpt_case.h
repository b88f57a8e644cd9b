// A CMPTMODEL statement written as text ("ncomps=1 admtype=oral parmtype=1 time=t ...")
// turned into the option block the parser leaves, the generator run on it with a sink that
// records its lines and messages, and the generated text compiled and run by the host.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmpt/cmpt.h"
#include "module/module.h"
#include "tests/support/lang_fixture.h"

struct CmptCase {
    // The statement as the parser leaves it.
    std::vector<OptionSlot> slots = std::vector<OptionSlot>(5);
    std::vector<SlotItem> items;
    std::vector<std::string> texts;   // source text of each keyword's value, by item
    // What the generator wrote.
    std::string lines;
    std::vector<std::string> messages;   // "910 KE 1 IVB 1" and the like
    int status = -1;

    explicit CmptCase(const std::string &statement);
    // Runs the generator; `dosing` as if the data set had _CMPT_TYPE_ (event text "_CMPT_TYPE_").
    int run(bool dosing, int n_dtime = 3, int n_ssdtime = 2);
};

// The generator's text for a statement, its macro expanded, compiled by the host language.
struct CmptProgram {
    LangFixture fx;
    std::string puts;   // what PUT statements wrote

    // With `wrt`, also the first and second derivatives of `of` by those variables, in the
    // order the compiler returns them (derivatives()).
    CmptProgram(const char *statement, bool dosing, int n_dtime = 3, int n_ssdtime = 2,
                const std::vector<const char *> &wrt = {}, const char *of = "c");
    // Sets the event code of the next run.
    void code(const char *event);
    // Runs once with the values (names the program does not know are left out); the run's
    // severity (3 or more after ABORT).
    int run(const std::map<std::string, double> &values);
    double get(const char *name) { return fx.get(name); }
    std::vector<double> derivatives();

    std::vector<int32_t> results;   // the derivatives asked for
};
