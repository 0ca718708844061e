// SPDX-License-Identifier: GPL-2.0-or-later
// What the tools say about a command line they cannot take, and about a
// file they cannot open: the fault in their own words, the usage line, and
// the exit status (2 for the command line, 1 for the file).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "subprocess.h"
#include "tshark_runner.h"

using namespace kestrom::harness;

namespace {

struct Tool {
    const char *name;
    const char *path;
    const char *usage; // the first line of its usage
};

const Tool kSynth{"kestrom_synth", KESTROM_SYNTH,
                  "usage: kestrom_synth [options] --output FILE.pcap"};
const Tool kLive{"kestrom_live", KESTROM_LIVE, "usage: kestrom_live [options]"};
const Tool kMutate{"kestrom_mutate", KESTROM_MUTATE,
                   "usage: kestrom_mutate --output FILE [--seed N] [--shape NAME] [--rate R] "
                   "[--tcp-damage R]"};
// The measurement tools of bench/, in a build that has them (scripts/test.sh
// builds them).
#ifdef KESTROM_TO_OPENFLOW
const Tool kToOpenflow{"kestrom_to_openflow", KESTROM_TO_OPENFLOW,
                       "usage: kestrom_to_openflow [options] INPUT.pcap OUTPUT.pcap"};
const Tool kDamageTable{"kestrom_damage_table", KESTROM_DAMAGE_TABLE,
                        "usage: kestrom_damage_table --out DIR"};
const Tool kToHttp{"kestrom_to_http", KESTROM_TO_HTTP,
                   "usage: kestrom_to_http [options] INPUT.pcap OUTPUT.pcap"};
#endif

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    if (start < text.size())
        out.push_back(text.substr(start));
    return out;
}

std::size_t count(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

struct UsageCase {
    const Tool *tool;
    std::vector<std::string> args;
    std::string says; // after "TOOL: "
};

TEST(Tools, UsageErrorsNameTheFaultAndExitTwo)
{
    // Where a case would write a file if it were wrongly accepted.
    const std::string out = scratch_path("usage-error.pcap");
    const std::vector<UsageCase> cases = {
        {&kLive, {"--bogus"}, "unknown option --bogus"},
        {&kLive, {"extra"}, "unexpected argument extra"},
        {&kLive, {"--port", "0"}, "--port must be between 1 and 65535, not 0"},
        {&kLive, {"--connections", "0"}, "--connections must be between 1 and 1000, not 0"},
        {&kLive, {"-c", "2", "--port"}, "--port needs a value"},
        {&kLive, {"--seed", "x"}, "--seed takes a number, not 'x'"},
        {&kSynth, {}, "--output FILE is required"},
        {&kSynth, {"-o", out, "--bogus"}, "unknown option --bogus"},
        {&kSynth, {"-o", out, "extra"}, "unexpected argument extra"},
        {&kSynth, {"-o", out, "--mss", "0"}, "--mss must be between 1 and 65495, not 0"},
        {&kSynth,
         {"-o", out, "--encrypted", "5"},
         "--encrypted 5 is more than the 1 connection(s) of --connections"},
        {&kSynth,
         {"--encrypted", "4", "-o", out, "-c", "3"},
         "--encrypted 4 is more than the 3 connection(s) of --connections"},
        {&kSynth, {"-o", out, "--size", "90-10"}, "--size MIN-MAX needs MIN <= MAX, not 90-10"},
        {&kMutate, {}, "--output FILE is required"},
        {&kMutate, {"--output", out, "--bogus"}, "unknown option --bogus"},
        {&kMutate, {"--output", out, "extra"}, "unexpected argument extra"},
        {&kMutate,
         {"--output", out, "--rate", "1001"},
         "--rate must be between 0 and 1000, not 1001"},
        {&kMutate,
         {"--output", out, "--shape", "round"},
         "--shape is one of single, many, flags, chunks, errors, not round"},
        {&kMutate, {"--output"}, "--output needs a value"},
#ifdef KESTROM_TO_OPENFLOW
        {&kToOpenflow, {"--bogus", "a", "b"}, "unknown option --bogus"},
        {&kToOpenflow, {"a", "b", "extra"}, "unexpected argument extra"},
        {&kToOpenflow, {"a"}, "needs INPUT.pcap and OUTPUT.pcap"},
        {&kToOpenflow,
         {"--to-port", "70000", "a", "b"},
         "--to-port must be between 1 and 65535, not 70000"},
        {&kDamageTable, {}, "give --out DIR or --transfer CHUNKS"},
        {&kDamageTable, {"--bogus"}, "unknown option --bogus"},
        {&kDamageTable, {"--out", out, "extra"}, "unexpected argument extra"},
        {&kDamageTable,
         {"--transfer", "2", "--chunk-size", "10", "-o", out},
         "--chunk-size must be between 32768 and 65535, not 10"},
        {&kToHttp, {"--bogus", "a", "b"}, "unknown option --bogus"},
        {&kToHttp, {"a", "b", "extra"}, "unexpected argument extra"},
        {&kToHttp, {"a"}, "needs INPUT.pcap and OUTPUT.pcap"},
        {&kToHttp, {"--mss", "0", "a", "b"}, "--mss must be between 1 and 65495, not 0"},
        {&kToHttp, {"a", "b", "--port"}, "--port needs a value"},
#endif
    };
    std::vector<Command> commands;
    for (const UsageCase &c : cases) {
        Command command{{c.tool->path}, {}};
        command.argv.insert(command.argv.end(), c.args.begin(), c.args.end());
        commands.push_back(command);
    }
    const std::vector<Result> results = run_all(commands);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const UsageCase &c = cases[i];
        const std::vector<std::string> err = lines(results[i].err);
        SCOPED_TRACE(std::string(c.tool->name) + " case " + std::to_string(i) + ": " + c.says);
        EXPECT_EQ(results[i].exit_status, 2);
        ASSERT_GE(err.size(), 2u) << results[i].err;
        EXPECT_EQ(err[0], std::string(c.tool->name) + ": " + c.says);
        EXPECT_EQ(err[1], c.tool->usage);
        EXPECT_EQ(err.back(), std::string("(") + c.tool->name + " --help tells more)");
        EXPECT_TRUE(results[i].out.empty()) << results[i].out;
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

// The encrypted connections are the last ones: as many as there are
// connections is a whole capture of them, in any order of the options.
TEST(Tools, SynthTakesAsManyEncryptedConnectionsAsConnections)
{
    const std::string out = scratch_path("all-encrypted.pcap");
    const Result r = run({{KESTROM_SYNTH, "--encrypted", "3", "-m", "1", "--document", "0", "-o",
                           out, "--connections", "3"},
                          {}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(out));
}

// A file that cannot be opened is named once, with the system's reason.
TEST(Tools, FileErrorsNameThePathOnce)
{
    const std::string missing = scratch_path("no-such-folder") + "/x.pcap";
    const std::string input = scratch_path("openflow-input.pcap");
    const Result made = run({{KESTROM_SYNTH, "-o", input, "-m", "1", "--document", "0"}, {}});
    ASSERT_EQ(made.exit_status, 0) << made.err;

    struct Case {
        const Tool *tool;
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {&kSynth, {"-o", missing}, "cannot write " + missing + ": No such file or directory"},
        {&kMutate,
         {"--output", missing},
         "cannot write " + missing + ": No such file or directory"},
#ifdef KESTROM_TO_OPENFLOW
        {&kToOpenflow,
         {missing, input + ".out"},
         "cannot read " + missing + ": No such file or directory"},
        {&kToOpenflow, {input, missing}, "cannot write " + missing + ": No such file or directory"},
        {&kDamageTable,
         {"--transfer", "1", "-o", missing},
         "cannot write " + missing + ": No such file or directory"},
        {&kToHttp,
         {missing, input + ".out"},
         "cannot read " + missing + ": No such file or directory"},
        {&kToHttp, {input, missing}, "cannot write " + missing + ": No such file or directory"},
#endif
    };
    for (const Case &c : cases) {
        Command command{{c.tool->path}, {}};
        command.argv.insert(command.argv.end(), c.args.begin(), c.args.end());
        const Result r = run(command);
        SCOPED_TRACE(c.tool->name);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, std::string(c.tool->name) + ": " + c.says + "\n");
        EXPECT_EQ(count(r.err, missing), 1u);
    }
}

} // namespace
