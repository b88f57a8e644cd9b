// A CMPTMODEL statement written as text ("ncomps=1 admtype=oral parmtype=1 time=t ...")
// turned into the option block the parser leaves, and the generator run on it with a sink
// that records its lines and messages.
#pragma once

#include <string>
#include <vector>

#include "cmpt/cmpt.h"
#include "module/module.h"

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
