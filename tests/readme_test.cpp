// SPDX-License-Identifier: GPL-2.0-or-later
// The README's examples work on the README's own sample: every filter of
// its table of useful filters finds something in the capture that
// scripts/sample.sh writes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tshark_runner.h"

using namespace kestrom::harness;

namespace {

// The filters of the table that follows "Useful filters", as a user would
// type them (the table escapes | as \|).
std::vector<std::string> readme_filters()
{
    std::ifstream in(KESTROM_SOURCE_DIR "/README.md");
    std::vector<std::string> filters;
    bool in_table = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Useful filters", 0) == 0) {
            in_table = true;
            continue;
        }
        if (!in_table)
            continue;
        if (line.rfind("| `", 0) != 0) {
            if (!filters.empty())
                break;
            continue;
        }
        std::string filter = line.substr(3, line.find("` |") - 3);
        for (std::size_t at; (at = filter.find("\\|")) != std::string::npos;)
            filter.erase(at, 1);
        filters.push_back(filter);
    }
    return filters;
}

TEST(Readme, EveryUsefulFilterFindsSomethingInTheSample)
{
    const std::string sample = scratch_path("sample.pcap");
    Command make;
    make.argv = {KESTROM_SOURCE_DIR "/scripts/sample.sh", sample};
    make.env = {"KESTROM_SYNTH=" KESTROM_SYNTH};
    const Result made = run(make);
    ASSERT_EQ(made.exit_status, 0) << made.err;

    const std::vector<std::string> filters = readme_filters();
    ASSERT_GE(filters.size(), 10u);
    std::vector<std::vector<std::string>> runs;
    runs.reserve(filters.size());
    for (const std::string &f : filters)
        runs.push_back({"-r", sample, "-Y", f, "-T", "fields", "-e", "frame.number"});
    const std::vector<Result> results = tshark_all(runs);
    for (std::size_t i = 0; i < filters.size(); ++i) {
        EXPECT_EQ(results[i].exit_status, 0) << filters[i] << ": " << results[i].err;
        EXPECT_FALSE(results[i].out.empty()) << filters[i] << " finds nothing in the sample";
    }
}

} // namespace
