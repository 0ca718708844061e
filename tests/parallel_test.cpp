// SPDX-License-Identifier: GPL-2.0-or-later
// kestrom_tshark: the split keeps every TCP connection whole in one shard
// (port reuse apart) and maps each shard's frames back to the capture's;
// what it prints and exports equals one tshark's; bad input is refused with
// a clear message and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "kestrom_pdu.h"
#include "tcp_connection.h"
#include "tshark_runner.h"

using namespace kestrom::harness;
using namespace kestrom::capture;
namespace fs = std::filesystem;

namespace {

// Goes through run_staged, so the tool has the staged plugin and, under root, the unprivileged
// user. The entries of env come after those that run_staged adds, so a test can put its own
// KESTROM_TSHARK in place.
Result tool(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    std::vector<std::string> argv = {KESTROM_TSHARK_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_staged(argv, env);
}

// A folder the tshark user can write to.
std::string writable_dir(const std::string &name)
{
    std::string dir = scratch_path(name);
    // What an earlier call left under this name is removed first, so that a test which counts or
    // compares files sees just its own. The folder is opened to everyone because the tool may run
    // as another user than the test.
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    return dir;
}

// Runs the generator as the test's own user and returns the path it was told to write. A failure
// is thrown and not merely expected, since a test has nothing to work on without its capture.
std::string synth_capture(const std::string &name, const std::vector<std::string> &args)
{
    std::string path = scratch_path(name);
    Command c;
    c.argv = {KESTROM_SYNTH, "-o", path};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    const Result r = run(c);
    if (r.exit_status != 0)
        throw std::runtime_error("kestrom_synth failed: " + r.err);
    return path;
}

// Many connections, chunked documents, errors, encrypted ones.
const std::string &mixed_capture()
{
    // Expected numbers elsewhere rest on these options: the seven connections are the most shards
    // the capture can give, so nine jobs still make seven, and the export test wants at least ten
    // documents.
    static const std::string path =
        synth_capture("mixed.pcap", {"-c", "7", "-m", "12", "--document", "20000",
                                     "--document-every", "5", "--encrypted", "2", "--seed", "5"});
    return path;
}

// One connection of a capture written by hand: its client's number, its
// initial sequence number (the same client with another one reuses the
// addresses and ports) and what it sends.
struct Connection {
    unsigned client;
    std::uint32_t initial_sequence;
    std::function<void(TcpConnection &)> send;
};

// A capture of these connections to the service, one after another.
std::string capture_of(const std::string &name, const std::vector<Connection> &connections)
{
    // The connections are played one after the other, so their order in the list is their order in
    // the file, and tests that speak of stream 0, 1 or 2 rely on it. The file is closed before its
    // path is returned, so that a reader finds all of it.
    std::string p = scratch_path(name);
    PcapFile file(p);
    for (const Connection &c : connections) {
        TcpConnection tcp(file, client_endpoint(c.client), service_endpoint(), c.initial_sequence);
        c.send(tcp);
    }
    file.close();
    return p;
}

// Three connections; the second reuses the first's addresses and ports
// after it closed.
const std::string &reuse_capture()
{
    // Makes the script of one session. The inner lambda holds seq by value, because capture_of
    // calls it after this call has returned.
    const auto session = [](std::uint32_t seq) {
        return [seq](TcpConnection &tcp) {
            tcp.open();
            tcp.send(Side::Service, message(seq, 0x00100000));
            tcp.send(Side::Client, message(seq, 0x03000000, bytes_of("<request id=\"1\"/>")));
            tcp.close();
        };
    };
    // Client 1 comes twice, with initial sequence numbers 1000 and 900000: the same addresses and
    // ports, but a new connection. Client 2 has an endpoint of its own and can go to another
    // shard.
    static const std::string path = capture_of(
        "reuse.pcap", {{1, 1000, session(1)}, {1, 900000, session(2)}, {2, 5000, session(3)}});
    return path;
}

// pcapng with two interfaces, read by the host's capture library: the mixed
// capture and two connections to another port, merged in time.
const std::string &multi_interface_capture()
{
    static const std::string path = [] {
        const std::string other = synth_capture(
            "other-port.pcap", {"-c", "2", "-m", "6", "--port", "4000", "--seed", "9"});
        std::string p = scratch_path("multi.pcapng");
        Command c;
        // With -I none mergecap keeps an interface for each input instead of joining those that
        // look alike, which is what gives the result two of them.
        c.argv = {"mergecap", "-I", "none", "-F", "pcapng", "-w", p, mixed_capture(), other};
        const Result r = run(c);
        if (r.exit_status != 0)
            throw std::runtime_error("mergecap failed: " + r.err);
        return p;
    }();
    return path;
}

// Another format the host reads, split with the host's capture library.
const std::string &snoop_capture()
{
    static const std::string path = [] {
        std::string p = scratch_path("mixed.snoop");
        Command c;
        c.argv = {"editcap", "-F", "snoop", mixed_capture(), p};
        const Result r = run(c);
        if (r.exit_status != 0)
            throw std::runtime_error("editcap failed: " + r.err);
        return p;
    }();
    return path;
}

// One line of tshark -T fields per frame, split at tabs.
std::vector<std::vector<std::string>> fields(const std::string &capture,
                                             const std::vector<std::string> &names)
{
    std::vector<std::string> args = {"-r", capture, "-T", "fields"};
    for (const std::string &n : names)
        args.insert(args.end(), {"-e", n});
    const Result r = tshark(args);
    if (r.exit_status != 0)
        throw std::runtime_error(r.err);
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> row = split_at(line, '\t');
        // Brought to one column per name, because the tests index the rows directly. A field that
        // a frame does not have, such as the stream of a frame without TCP, is an empty string.
        row.resize(names.size());
        rows.push_back(row);
    }
    return rows;
}

// The two vectors run in parallel: frames[s][i] is the number in the whole capture of frame i + 1
// of shards[s].
struct Kept {
    std::vector<std::string> shards;           // paths
    std::vector<std::vector<unsigned>> frames; // each shard's frames in the capture
};

Kept split(const std::string &capture, unsigned jobs, const std::string &name)
{
    const std::string dir = writable_dir(name);
    const Result r = tool({"-j", std::to_string(jobs), "-r", capture, "-q", "--keep", dir});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    Kept k;
    for (unsigned i = 1;; ++i) {
        const std::string base = dir + "/shard-" + std::to_string(i);
        if (!fs::exists(base + ".frames"))
            break;
        k.shards.push_back(fs::exists(base + ".pcap") ? base + ".pcap" : base + ".pcapng");
        std::ifstream in(base + ".frames");
        k.frames.emplace_back();
        for (unsigned f; in >> f;)
            k.frames.back().push_back(f);
    }
    return k;
}

// The capture is given as a function and not as a path, so that listing the cases writes no file;
// it is made when a test first asks for it.
struct SplitCase {
    const char *name;
    const std::string &(*capture)();
    unsigned jobs;
    std::size_t shards; // expected
};

// How a case reads in the test list (else as its bytes).
void PrintTo(const SplitCase &c, std::ostream *os)
{
    *os << c.jobs << " jobs";
}

class Split : public ::testing::TestWithParam<SplitCase> {};

// Reads the same fields from the whole capture and from each shard, and pairs the rows through the
// frame numbers that the split wrote down. shard_of collects where each frame went: a second visit
// to a frame, one never visited, and a stream found in two shards all show up in it.
TEST_P(Split, KeepsEveryConnectionWholeAndMapsEveryFrame)
{
    const SplitCase &c = GetParam();
    const std::string &capture = c.capture();
    const Kept k = split(capture, c.jobs, std::string("split-") + c.name);
    ASSERT_EQ(k.shards.size(), c.shards);

    // Time, length, interface, TCP ports and sequence number: the frame;
    // last the stream number, which is the shard's own.
    const std::vector<std::string> names = {"frame.time_epoch", "frame.len",   "frame.interface_id",
                                            "tcp.srcport",      "tcp.dstport", "tcp.seq_raw",
                                            "tcp.stream"};
    const auto whole = fields(capture, names);
    // Each frame of the capture in exactly one shard, with the same content.
    std::vector<int> shard_of(whole.size() + 1, -1);
    for (std::size_t s = 0; s < k.shards.size(); ++s) {
        const auto part = fields(k.shards[s], names);
        ASSERT_EQ(part.size(), k.frames[s].size()) << k.shards[s];
        for (std::size_t i = 0; i < part.size(); ++i) {
            // Frame numbers count from 1 and rows from 0, so frame f is whole[f - 1], and place 0
            // of shard_of is not used. The range is asserted before f serves as an index.
            const unsigned f = k.frames[s][i];
            ASSERT_GE(f, 1u);
            ASSERT_LE(f, whole.size());
            EXPECT_EQ(shard_of[f], -1) << "frame " << f << " is in two shards";
            shard_of[f] = static_cast<int>(s);
            // The shard's own stream numbers differ; everything else is the frame's.
            std::vector<std::string> a = part[i], b = whole[f - 1];
            a.pop_back();
            b.pop_back();
            // A format without interfaces has none; its pcapng shards, one.
            for (auto *row : {&a, &b})
                if ((*row)[2].empty())
                    (*row)[2] = "0";
            EXPECT_EQ(a, b) << "shard " << s + 1 << " frame " << i + 1 << " is not frame " << f;
        }
    }
    for (std::size_t f = 1; f < shard_of.size(); ++f)
        EXPECT_NE(shard_of[f], -1) << "frame " << f << " is in no shard";
    // Every connection (tshark's TCP stream, which counts port reuse as a
    // new one) in one shard, its handshake with it.
    std::map<std::string, std::set<int>> shards_of_stream;
    // Column 6 is tcp.stream in names. Frames without TCP have it empty and belong to no
    // connection, so they may be in whichever shard.
    for (std::size_t f = 1; f < shard_of.size(); ++f)
        if (!whole[f - 1][6].empty())
            shards_of_stream[whole[f - 1][6]].insert(shard_of[f]);
    for (const auto &[stream, shards] : shards_of_stream)
        EXPECT_EQ(shards.size(), 1u) << "TCP stream " << stream << " is cut";
}

const std::string &one_connection_capture()
{
    static const std::string path = synth_capture("one.pcap", {"-c", "1", "-m", "20"});
    return path;
}

// The last number is the smaller of the jobs and the connections that can be parted. Nine jobs on
// the seven connections of mixed_capture give 7; three jobs on reuse_capture give 2, because its
// first two connections have to stay together.
INSTANTIATE_TEST_SUITE_P(Captures, Split,
                         ::testing::Values(SplitCase{"mixed3", mixed_capture, 3, 3},
                                           SplitCase{"mixed4", mixed_capture, 4, 4},
                                           SplitCase{"mixed9", mixed_capture, 9, 7},
                                           SplitCase{"reuse2", reuse_capture, 2, 2},
                                           SplitCase{"reuse3", reuse_capture, 3, 2},
                                           SplitCase{"pcapng3", multi_interface_capture, 3, 3},
                                           SplitCase{"snoop4", snoop_capture, 4, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Split, PortReuseIsANewConnectionInTheSameShard)
{
    // The reuse counts as a connection of its own, and stays in the shard of
    // the connection before it, so that tshark there still notes the reuse.
    const std::string dir = writable_dir("reuse-kept");
    const Result r = tool({"-j", "2", "-r", reuse_capture(), "-q", "--keep", dir, "--times"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find(": 3 TCP connections in 2 shards"), std::string::npos) << r.err;
    const Kept k = split(reuse_capture(), 2, "reuse-apart");
    ASSERT_EQ(k.shards.size(), 2u);
    const auto whole = fields(reuse_capture(), {"tcp.stream"});
    // In the whole capture streams 0 and 1 are client 1's two connections and stream 2 is client
    // 2's, in the order in which they were written. Each frame overwrites its stream's entry, so
    // this tells which shard a stream is in and not whether it is whole, which the cases above
    // check.
    std::map<std::string, int> shard_of_stream;
    for (std::size_t s = 0; s < k.frames.size(); ++s)
        for (unsigned f : k.frames[s])
            shard_of_stream[whole[f - 1][0]] = static_cast<int>(s);
    ASSERT_EQ(shard_of_stream.size(), 3u) << "tshark sees three connections";
    EXPECT_EQ(shard_of_stream["0"], shard_of_stream["1"]);
    EXPECT_NE(shard_of_stream["0"], shard_of_stream["2"]);
    // Each shard begins with a SYN: handshakes travel with their connection.
    for (const std::string &shard : k.shards) {
        const auto rows = fields(shard, {"tcp.flags.syn", "tcp.flags.ack"});
        ASSERT_FALSE(rows.empty());
        // 4.0 prints a flag as 1 or 0, 4.4 on as True or False.
        EXPECT_TRUE(rows[0][0] == "1" || rows[0][0] == "True") << shard << ": " << rows[0][0];
        EXPECT_TRUE(rows[0][1] == "0" || rows[0][1] == "False") << shard << ": " << rows[0][1];
    }
}

// What one tshark prints: the burst columns left blank, as the merge
// leaves them.
Result one_tshark(const std::string &capture, std::vector<std::string> args)
{
    std::vector<std::string> all = {"-r", capture, "-o", "statistics.st_enable_burstinfo:FALSE"};
    all.insert(all.end(), args.begin(), args.end());
    return tshark(all);
}

// kestrom_tshark in 1 to 4 jobs prints what one tshark prints.
void expect_merge_prints_what_one_tshark_prints(const std::string &capture,
                                                const std::vector<std::string> &options)
{
    // The one tshark has to succeed and print something, or two empty outputs would count as
    // equal. An ASSERT here ends this helper and not the calling test. One job is among the
    // numbers because the tool must print the same when nothing is divided.
    const Result one = one_tshark(capture, options);
    ASSERT_EQ(one.exit_status, 0) << one.err;
    ASSERT_FALSE(one.out.empty());
    for (unsigned jobs : {1u, 2u, 3u, 4u}) {
        std::vector<std::string> args = {"-j", std::to_string(jobs), "-r", capture};
        args.insert(args.end(), options.begin(), options.end());
        const Result r = tool(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, one.out) << capture << " in " << jobs << " jobs";
    }
}

struct MergeCase {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const MergeCase &c, std::ostream *os)
{
    for (std::size_t i = 0; i < c.args.size(); ++i)
        *os << (i ? " " : "") << c.args[i];
}

// Each kind of output the merge puts together, on the capture of many
// connections.
class Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merge, PrintsWhatOneTsharkPrints)
{
    expect_merge_prints_what_one_tshark_prints(mixed_capture(), GetParam().args);
}

// The arguments go unchanged to tshark and to the tool. Tree and expert appear in both orders,
// since the merged parts have to come out in the order in which one tshark prints them. The filter
// cases check that a shard applies the filter as the whole capture would.
INSTANTIATE_TEST_SUITE_P(
    Options, Merge,
    ::testing::Values(
        MergeCase{"Tree", {"-q", "-z", "ksmxml,tree"}}, MergeCase{"Expert", {"-q", "-z", "expert"}},
        MergeCase{"TreeThenExpert", {"-q", "-z", "ksmxml,tree", "-z", "expert"}},
        MergeCase{"ExpertThenTree", {"-q", "-z", "expert,note", "-z", "ksmxml,tree"}},
        MergeCase{"TreeFilter",
                  {"-q", "-z", "ksmxml,tree,tcp.srcport == 40002 || tcp.dstport == 40002"}},
        MergeCase{"ExpertFilter", {"-q", "-z", "expert,chat,tcp.flags.fin == 1"}},
        MergeCase{
            "DisplayFilter",
            {"-q", "-Y", "kestrom.msg.code == 0x00100003", "-z", "ksmxml,tree", "-z", "expert"}}),
    [](const auto &info) { return std::string(info.param.name); });

struct CaptureCase {
    const char *name;
    const std::string &(*capture)();
};

void PrintTo(const CaptureCase &c, std::ostream *os)
{
    *os << c.name;
}

// The captures whose split differs: ports reused, pcapng of two interfaces
// (the host's capture library), another format; the tree and the expert
// summary together.
class MergeOf : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(MergeOf, PrintsWhatOneTsharkPrints)
{
    expect_merge_prints_what_one_tshark_prints(GetParam().capture(),
                                               {"-q", "-z", "ksmxml,tree", "-z", "expert"});
}

INSTANTIATE_TEST_SUITE_P(Captures, MergeOf,
                         ::testing::Values(CaptureCase{"PortsReused", reuse_capture},
                                           CaptureCase{"TwoInterfaces", multi_interface_capture},
                                           CaptureCase{"Snoop", snoop_capture}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Merge, ExportsWhatOneTsharkExportsUnderTheCapturesFrameNumbers)
{
    const std::string one_dir = writable_dir("objects-one");
    const Result one =
        tshark({"-r", mixed_capture(), "-q", "--export-objects", "ksmxml," + one_dir});
    ASSERT_EQ(one.exit_status, 0) << one.err;
    const auto expected = files_in(one_dir);
    // The lower bound keeps the comparison from passing on an export that wrote next to nothing.
    ASSERT_GE(expected.size(), 10u);
    for (unsigned jobs : {2u, 3u}) {
        const std::string dir = writable_dir("objects-" + std::to_string(jobs));
        const Result r = tool({"-j", std::to_string(jobs), "-r", mixed_capture(), "-q",
                               "--export-objects", "ksmxml," + dir, "-z", "ksmxml,tree"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const auto got = files_in(dir);
        EXPECT_EQ(got.size(), expected.size());
        // With as many files on both sides and each expected name found, there can be no file of
        // another name. A name that followed the shard's own frame count would be missing here.
        for (const auto &[name, content] : expected) {
            auto it = got.find(name);
            ASSERT_NE(it, got.end()) << name << " is missing in " << jobs << " jobs";
            EXPECT_EQ(it->second, content) << name;
        }
    }
}

TEST(Merge, SpreadsOverMachinesWithSshlogin)
{
    // Two "machines" reached through a stand-in for ssh that runs here: the
    // shards and the script are copied there with rsync, the outputs back.
    const std::string home = writable_dir("remote-home");
    // GNU parallel runs PARALLEL_SSH as a shell command: the path is quoted.
    const std::vector<std::string> env = {
        "PARALLEL_SSH='" KESTROM_SOURCE_DIR "/tests/stand_in_ssh.sh'", "STAND_IN_HOME=" + home};
    const std::string dir = writable_dir("objects-ssh"), one_dir = writable_dir("objects-ssh-one");
    const Result r =
        tool({"-j", "3", "--sshlogin", "2/node1,2/alice@node2", "-r", mixed_capture(), "-q", "-z",
              "ksmxml,tree", "-z", "expert", "--export-objects", "ksmxml," + dir},
             env);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const Result one = one_tshark(mixed_capture(), {"-q", "-z", "ksmxml,tree", "-z", "expert",
                                                    "--export-objects", "ksmxml," + one_dir});
    EXPECT_EQ(r.out, one.out);
    EXPECT_EQ(files_in(dir), files_in(one_dir));
    // Just regular files count, so empty folders that remain under .parallel do not fail the test.
    std::size_t left = 0;
    if (fs::exists(home + "/.parallel"))
        for (const auto &entry : fs::recursive_directory_iterator(home + "/.parallel"))
            left += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(left, 0u) << "files are left on the machines";
    // This machine cannot be one of them as ':'.
    const Result local = tool({"-j", "2", "--sshlogin", "2/node1,:", "-r", mixed_capture(), "-q"});
    EXPECT_EQ(local.exit_status, 2);
    EXPECT_NE(
        local.err.find("--sshlogin: name this machine as the others are (localhost), not ':'"),
        std::string::npos)
        << local.err;
}

TEST(Interrupted, LeavesNoShardsAndNoDecodesBehind)
{
    // A tshark that reads its shard and never ends; the split is done once
    // --times says so, and then the run is stopped.
    const std::string tmp = writable_dir("interrupted-tmp");
    const std::string stuck = scratch_path("stuck-tshark.sh");
    // The script takes its second argument for the shard, reads it to the end and then becomes the
    // sleep through exec. The temporary stream is closed at the end of the statement, so the
    // script is complete before it is started.
    std::ofstream(stuck) << "#!/bin/sh\ncat \"$2\" >/dev/null\nexec sleep 600\n";
    fs::permissions(stuck, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (int sig : {SIGINT, SIGTERM}) {
        Background run(
            {{KESTROM_TSHARK_TOOL, "-j", "3", "-r", multi_interface_capture(), "-q", "--times"},
             {"TMPDIR=" + tmp, "KESTROM_TSHARK=" + stuck}});
        ASSERT_TRUE(run.wait_for_stderr("kestrom_tshark: split ", 60)) << run.stderr_text();
        // Shows that the work folder is really made under this TMPDIR; otherwise the check after
        // the stop would pass without proving anything.
        EXPECT_FALSE(fs::is_empty(tmp));
        // stop gives 128 plus the signal both for a process that died of it and for one that
        // caught it and exited with that number: 130 for SIGINT, 143 for SIGTERM.
        EXPECT_EQ(run.stop(sig), 128 + sig);
        EXPECT_TRUE(fs::is_empty(tmp)) << "the work folder is left in " << tmp;
        // GNU parallel and its jobs went with it.
        Command pgrep;
        pgrep.argv = {"pgrep", "-f", stuck};
        // pgrep exits with 0 when it finds a process and with 1 when it finds none. The name run
        // is the Background here, hence run_all for a single command.
        EXPECT_NE(run_all({pgrep}).front().exit_status, 0) << "a decode is left running";
    }
}

// The blocks a decode's parts taps print (a tree's, an expert summary's),
// each with its lines sorted: tshark prints the taps in an order of its own.
std::multiset<std::string> parts_blocks(const std::string &out)
{
    std::multiset<std::string> blocks;
    std::istringstream lines(out);
    std::vector<std::string> block;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ksmxml-parts ", 0) != 0)
            continue;
        block.push_back(line);
        // Either end line closes the block and is part of it. A block that breaks off before its
        // end line is not added, so it shows as one too few. The multiset keeps two equal blocks
        // as two.
        if (line == "ksmxml-parts end" || line == "ksmxml-parts expert-end") {
            std::sort(block.begin(), block.end());
            std::string text;
            for (const std::string &l : block)
                text += l + "\n";
            blocks.insert(text);
            block.clear();
        }
    }
    return blocks;
}

// Two parts taps of each kind in one decode, one filtered, count apart: each
// prints what it prints alone.
TEST(Parts, TwoInOneDecodeCountApart)
{
    // Each tap first runs alone and has to give one block. The four blocks must all differ, for a
    // filter without effect would make its tap's block equal to the unfiltered one. The run with
    // all four taps then has to print the same blocks again.
    const std::vector<std::vector<std::string>> taps = {
        {"-z", "ksmxml,parts"},
        {"-z", "ksmxml,parts,tcp.stream == 1"},
        {"-z", "ksmxml,expert-parts"},
        {"-z", "ksmxml,expert-parts,tcp.stream == 1"}};
    std::vector<std::string> together = {"-q"};
    std::multiset<std::string> alone;
    for (const auto &tap : taps) {
        together.insert(together.end(), tap.begin(), tap.end());
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), tap.begin(), tap.end());
        const Result r = one_tshark(mixed_capture(), args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const std::multiset<std::string> blocks = parts_blocks(r.out);
        ASSERT_EQ(blocks.size(), 1u) << r.out;
        alone.insert(blocks.begin(), blocks.end());
    }
    // The filtered taps see less than the others.
    ASSERT_EQ(std::set<std::string>(alone.begin(), alone.end()).size(), 4u);
    const Result r = one_tshark(mixed_capture(), together);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(parts_blocks(r.out), alone);
}

TEST(Merge, OneConnectionIsOneJob)
{
    // One connection cannot be divided, so four jobs have to print what one tshark does and say on
    // standard error why there was a single decode.
    const Result one = one_tshark(one_connection_capture(), {"-q", "-z", "ksmxml,tree"});
    const Result r = tool({"-j", "4", "-r", one_connection_capture(), "-q", "-z", "ksmxml,tree"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, one.out);
    EXPECT_NE(r.err.find("holds one TCP connection: it is decoded by one tshark"),
              std::string::npos)
        << r.err;
}

struct BadCase {
    const char *name;
    std::vector<std::string> args; // {} in a file argument: the case's file
    int status;
    std::string message;
};

std::string text_file()
{
    std::string p = scratch_path("notes.txt");
    std::ofstream(p) << "these are notes, not a capture\n";
    return p;
}

std::string unreadable_file()
{
    // Root's file, not for the tshark user (who runs kestrom_tshark here);
    // for root itself, a file that is not there.
    const std::string p = scratch_path("private.pcap");
    fs::copy_file(reuse_capture(), p, fs::copy_options::overwrite_existing);
    // Under root the tool runs as the unprivileged user, to whom mode 0600 closes this copy.
    // Otherwise the tool runs with the rights of the test, which owns the copy and could read it,
    // so a path without a file is returned instead.
    chmod(p.c_str(), 0600);
    return geteuid() == 0 ? p : scratch_path("missing.pcap");
}

std::string udp_only_capture()
{
    std::string p = scratch_path("udp.pcap");
    PcapFile file(p);
    // Ethernet, IPv4, UDP 53 -> 53, 4 bytes of payload.
    Bytes frame = {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 6, 0x08, 0x00};
    const Bytes ip = {0x45, 0, 0, 32, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    const Bytes udp = {0, 53, 0, 53, 0, 12, 0, 0, 1, 2, 3, 4};
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.insert(frame.end(), udp.begin(), udp.end());
    file.write(frame);
    file.write(frame);
    file.close();
    return p;
}

TEST(BadInput, IsRefusedWithAClearMessage)
{
    const std::string text = text_file(), unreadable = unreadable_file(), udp = udp_only_capture(),
                      missing = scratch_path("missing.pcap");
    const std::vector<BadCase> cases = {
        {"not a capture",
         {"-r", text},
         4,
         text + " is not a capture file in a format tshark reads"},
        {"unreadable", {"-r", unreadable}, 3, "cannot read " + unreadable + ": "},
        {"missing", {"-r", missing}, 3, "cannot read " + missing + ": No such file or directory"},
        {"no TCP", {"-r", udp}, 5, udp + " holds no TCP segment: nothing to decode"},
    };
    // Run with one job and with four, since the refusal must be the same whether or not the
    // capture would be split. Standard output has to stay empty, so that a script reading it does
    // not take part of an answer for a result.
    for (const BadCase &c : cases)
        for (const char *jobs : {"1", "4"}) {
            std::vector<std::string> args = {"-j", jobs, "-q", "-z", "ksmxml,tree"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const Result r = tool(args);
            EXPECT_EQ(r.exit_status, c.status) << c.name << " -j " << jobs << ": " << r.err;
            EXPECT_NE(r.err.find("kestrom_tshark: " + c.message), std::string::npos)
                << c.name << " -j " << jobs << ": " << r.err;
            EXPECT_TRUE(r.out.empty()) << c.name;
        }
}

TEST(BadInput, BadCommandLinesAreRefused)
{
    const std::string &capture = reuse_capture();
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-j", "0", "-r", capture}, "-j takes a number of tshark processes of 1 or more, not 0"},
        {{"-j", "two", "-r", capture}, "-j takes a number, not 'two'"},
        {{"-r", capture}, "-j N is required"},
        {{"-j", "2"}, "-r CAPTURE is required"},
        {{"-j", "2", "-r", capture, "-z", "io,stat,1"},
         "-z io,stat,1 cannot be added up from shards; only -z ksmxml,tree and -z expert can"},
        {{"-j", "2", "-r", capture, "--export-objects", "http,/tmp/x"},
         "--export-objects takes ksmxml,DIR, not 'http,/tmp/x'"},
        {{"-j", "2", "-r", capture, "-V"}, "unknown option -V"},
    };
    // Status 2 stands for a command line that the tool does not accept. The message is looked for
    // with the tool's name before it, so that one from tshark or GNU parallel would not do.
    for (const auto &[args, message] : cases) {
        const Result r = tool(args);
        EXPECT_EQ(r.exit_status, 2) << message << ": " << r.err;
        EXPECT_NE(r.err.find("kestrom_tshark: " + message), std::string::npos) << r.err;
    }
}

// A filter that tshark refuses is refused before anything is split, in
// tshark's own words, on the stream it uses, with its exit status; for a
// statistics tree that tshark cannot attach (tshark then goes on without it
// and exits 0) the run stops with status 2.
TEST(BadInput, FiltersAreRefusedInTsharksWords)
{
    const std::string &capture = reuse_capture();
    const std::vector<std::vector<std::string>> cases = {
        {"-Y", "kestrom.bogus", "-z", "ksmxml,tree"},
        {"-Y", "kestrom.pdu.len >", "-z", "expert"},
        {"-z", "expert,kestrom.bogus"},
        {"-z", "expert,warn,kestrom.pdu.len >"},
        {"-z", "ksmxml,tree,kestrom.bogus"},
    };
    for (const auto &options : cases) {
        const Result one = one_tshark(capture, options);
        // Read off tshark's own run rather than listed with the cases: status 0 marks the run in
        // which tshark went on without the tree. For that one the tool has to print nothing and
        // exit with 2, for the others it repeats tshark's status and output.
        const bool tree_refused = one.exit_status == 0;
        ASSERT_NE(one.err + one.out, "");
        for (unsigned jobs : {1u, 4u}) {
            std::vector<std::string> args = {"-j", std::to_string(jobs), "-r", capture};
            args.insert(args.end(), options.begin(), options.end());
            const Result r = tool(args);
            const std::string what = options.back() + " -j " + std::to_string(jobs);
            EXPECT_EQ(r.exit_status, tree_refused ? 2 : one.exit_status) << what << ": " << r.err;
            EXPECT_EQ(r.err, one.err) << what;
            EXPECT_EQ(r.out, tree_refused ? "" : one.out) << what;
        }
    }
}

// A section of a page of the source, from its heading to the next of its level.
std::string page_section(const std::string &page, const std::string &heading)
{
    std::ifstream in(KESTROM_SOURCE_DIR "/" + page);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const std::size_t begin = text.find(heading);
    if (begin == std::string::npos)
        return {};
    // The search is for a new line with the heading's own marks and the space after them. For a
    // heading that begins with '## ' a '### ' line does not match, so subsections stay inside. It
    // starts 3 characters on, behind the marks of the heading itself. Without a further heading
    // the section runs to the end of the page.
    const std::size_t end = text.find("\n" + heading.substr(0, heading.find(' ') + 1), begin + 3);
    return text.substr(begin, end == std::string::npos ? end : end - begin);
}

// The README's section on kestrom_tshark.
std::string readme_section()
{
    return page_section("README.md", "## Decoding a large capture on every core");
}

// Words as the shell splits them, with '...' quoting.
std::vector<std::string> words(const std::string &line)
{
    // any tells an empty quoted word from no word: '' gives an empty argument, while two spaces in
    // a row give nothing. The line -z 'a b' becomes the two words -z and a b, because a space
    // within quotes is added to the word like other characters.
    std::vector<std::string> out;
    std::string word;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any)
                out.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        out.push_back(word);
    return out;
}

std::string replaced(std::string s, const std::string &from, const std::string &to)
{
    // Goes on behind the text just put in, so a replacement that contains from is not replaced
    // again: x to xx turns axb into axxb and stops. from must not be empty, as an empty string is
    // found at every place.
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

TEST(Readme, EachExamplePrintsAndExportsWhatOneTsharkDoes)
{
    const std::string section = readme_section();
    const std::size_t block = section.find("```sh\n");
    ASSERT_NE(block, std::string::npos) << "no examples in the README's section";
    // The opening mark with its newline is 6 characters long, so the examples start at block + 6
    // and end before the next mark. Each line in between is one command.
    std::istringstream lines(section.substr(block + 6, section.find("```", block + 6) - block - 6));
    unsigned examples = 0;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> args = words(line);
        ASSERT_GE(args.size(), 3u) << line;
        ASSERT_EQ(args[0], "kestrom_tshark") << line;
        args.erase(args.begin());
        const std::string dir = writable_dir("readme-" + std::to_string(examples));
        const std::string one_dir = writable_dir("readme-one-" + std::to_string(examples));
        std::vector<std::string> one_args;
        // Leaves out -j together with its number, which are for the tool and mean something else
        // to tshark. The remaining arguments keep their order, on which the order of the output
        // may depend.
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "-j") {
                ++i;
                continue;
            }
            one_args.push_back(args[i]);
        }
        const std::string objects = "ksmxml," + dir, one_objects = "ksmxml," + one_dir;
        // The README's big.pcap and ksmxml,DIR become the mixed capture and a real folder. The two
        // runs get a folder each, so that their exports can be compared; for an example without an
        // export both stay empty and are equal as well.
        for (std::string &a : args)
            a = replaced(replaced(a, "big.pcap", mixed_capture()), "ksmxml,DIR", objects);
        for (std::string &a : one_args)
            a = replaced(replaced(a, "big.pcap", mixed_capture()), "ksmxml,DIR", one_objects);
        const Result r = tool(args);
        ASSERT_EQ(r.exit_status, 0) << line << ": " << r.err;
        one_args.insert(one_args.begin(), {"-o", "statistics.st_enable_burstinfo:FALSE"});
        const Result one = tshark(one_args);
        ASSERT_EQ(one.exit_status, 0) << line << ": " << one.err;
        EXPECT_EQ(r.out, one.out) << line;
        EXPECT_EQ(files_in(dir), files_in(one_dir)) << line;
        ++examples;
    }
    // Keeps the test from passing when the block holds too few commands to have compared anything.
    EXPECT_GE(examples, 4u);
}

TEST(Docs, EachExitStatusIsWhatTheTableSays)
{
    // The table's rows: | status | when | `message` ... |
    std::map<int, std::string> table;
    std::istringstream lines(page_section("docs/PARALLEL.md", "## Messages and exit statuses"));
    // Takes the rows whose first character after the bars and spaces is a digit, which passes over
    // the table's head and its rule. From a row with 3 in the first column the key is 3 and the
    // value is the text between the first two backticks.
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 4 || line[0] != '|' ||
            !std::isdigit(static_cast<unsigned char>(line[line.find_first_not_of("| ")])))
            continue;
        const int status = std::stoi(line.substr(line.find_first_not_of("| ")));
        const std::size_t open = line.find('`');
        table[status] = line.substr(open + 1, line.find('`', open + 1) - open - 1);
    }
    // One row for each status from 1 to 6, and each of them is brought about below. A new row in
    // the page needs a new case here.
    ASSERT_EQ(table.size(), 6u);

    const std::string missing = scratch_path("missing.pcap");
    const std::string notes = text_file(), udp = udp_only_capture();
    const std::string shut = scratch_path("shut");
    fs::create_directories(shut);
    // Readable, not writable, by whoever runs the tsharks.
    fs::permissions(shut, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    struct Case {
        int status;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> names; // ours, the README's
        std::vector<std::string> env;
    };
    // Each case brings about one status of the table. For status 1, KESTROM_TSHARK=false has the
    // tool run the command false, which fails whatever its arguments are.
    const std::vector<Case> cases = {
        {2, {"-j", "0", "-r", mixed_capture(), "-q"}, {}, {}},
        {3, {"-j", "4", "-r", missing, "-q"}, {{missing, "big.pcap"}}, {}},
        {4, {"-j", "4", "-r", notes, "-q"}, {{notes, "notes.txt"}}, {}},
        {5, {"-j", "4", "-r", udp, "-q"}, {{udp, "udp.pcap"}}, {}},
        {1,
         {"-j", "4", "-r", mixed_capture(), "-q", "-z", "ksmxml,tree"},
         {},
         {"KESTROM_TSHARK=false"}},
    };
    for (const Case &c : cases) {
        const Result r = tool(c.args, c.env);
        // The tool's message names the test's own paths and the table's an example, so the paths
        // are exchanged before the table's text is looked for. The message about a missing file
        // then speaks of big.pcap.
        std::string err = r.err;
        for (const auto &[ours, theirs] : c.names)
            err = replaced(err, ours, theirs);
        EXPECT_EQ(r.exit_status, c.status) << err;
        EXPECT_NE(err.find(table[c.status]), std::string::npos) << err;
    }
    // 6: a folder the shards cannot be written to.
    const Result r = tool({"-j", "2", "-r", mixed_capture(), "-q", "--keep", shut});
    EXPECT_EQ(r.exit_status, 6) << r.err;
    EXPECT_NE(replaced(r.err, shut, "/srv/shards").find(table[6]), std::string::npos) << r.err;
}

} // namespace

namespace {

// Three messages each way after the handshake.
void talk(TcpConnection &tcp, std::uint32_t seq)
{
    // The service sends first and last, with the client's request in between. seq goes into the
    // ids and the sequence numbers, so sessions given different values also differ in their text,
    // and one that is lost or taken for another changes the output.
    tcp.send(Side::Service, message(seq, 0x00100000));
    tcp.send(Side::Client,
             message(seq, 0x03000000, bytes_of("<request id=\"" + std::to_string(seq) + "\"/>")));
    tcp.send(Side::Service, message(seq + 1, 0x00100003,
                                    bytes_of("<error id=\"" + std::to_string(seq) +
                                             "\" text=\"Request rejected\"/>")));
}

void whole_session(TcpConnection &tcp, std::uint32_t seq)
{
    tcp.open();
    talk(tcp, seq);
    tcp.close();
}

// What a connection that runs a whole session sends.
std::function<void(TcpConnection &)> whole(std::uint32_t seq)
{
    // seq is held by value, because the function is stored in a Connection and called later.
    return [seq](TcpConnection &tcp) { whole_session(tcp, seq); };
}

// A connection refused (SYN, RST) and retried with the same initial
// sequence number, which the host keeps as one stream, around another.
const std::string &refused_capture()
{
    // Client 1 comes twice with 7000, first refused and then in a whole session. Client 2 stands
    // between, so the frames of that one stream are apart in the file and the split has to bring
    // them together.
    static const std::string path =
        capture_of("refused.pcap", {{1, 7000, [](TcpConnection &tcp) { tcp.refused(); }},
                                    {2, 3000, whole(10)},
                                    {1, 7000, whole(20)},
                                    {3, 9000, whole(30)}});
    return path;
}

// Addresses and ports used again with a new initial sequence number, the
// first connection never closed: the host makes a new stream of it.
const std::string &reused_without_fin_capture()
{
    const auto never_closed = [](TcpConnection &tcp) {
        // There is no close, so the split cannot wait for a FIN or RST to learn that the next SYN
        // from this client begins a new connection; the different initial sequence number has to
        // tell it.
        tcp.open();
        talk(tcp, 1);
    };
    static const std::string path = capture_of("reused-no-fin.pcap", {{1, 1000, never_closed},
                                                                      {2, 3000, whole(10)},
                                                                      {1, 800000, whole(20)},
                                                                      {3, 9000, whole(30)}});
    return path;
}

// Each frame of a connection rewritten by `edit` into the file.
void write_edited(PcapFile &file, unsigned client, std::uint32_t isn, std::uint32_t seq,
                  const std::function<std::vector<Bytes>(const Bytes &)> &edit)
{
    // The session is first played into a list in memory. Each frame then goes through edit, which
    // returns the frames to write in its place: one for a wrapped frame, several for a fragmented
    // one.
    FrameList list;
    TcpConnection tcp(list, client_endpoint(client), service_endpoint(), isn);
    whole_session(tcp, seq);
    for (const Bytes &frame : list.frames)
        for (const Bytes &out : edit(frame))
            file.write(out);
}

constexpr std::size_t kEthernet = 14;

// Ethernet | IPv4 | GRE | the frame's own IP packet.
std::vector<Bytes> in_gre(const Bytes &frame)
{
    // The outer length counts its own IPv4 header (20), the GRE header (4) and the inner packet,
    // but not Ethernet. A frame of 54 bytes has an inner packet of 40, which gives a length of 64
    // and a new frame of 78 bytes.
    const std::size_t inner = frame.size() - kEthernet;
    Bytes out(frame.begin(), frame.begin() + kEthernet);
    const auto total = static_cast<std::uint16_t>(20 + 4 + inner);
    const Bytes ip = {0x45,
                      0,
                      static_cast<std::uint8_t>(total >> 8),
                      static_cast<std::uint8_t>(total),
                      0,
                      1,
                      0x40,
                      0,
                      64,
                      47,
                      0,
                      0,
                      192,
                      0,
                      2,
                      1,
                      192,
                      0,
                      2,
                      2};
    out.insert(out.end(), ip.begin(), ip.end());
    out.insert(out.end(), {0, 0, 0x08, 0x00});
    out.insert(out.end(), frame.begin() + kEthernet, frame.end());
    return {out};
}

// The frame with an MPLS label between Ethernet and IP.
std::vector<Bytes> in_mpls(const Bytes &frame)
{
    // Just the two addresses are kept, 12 bytes. The 6 bytes that follow take the place of the
    // 2-byte type, so the frame grows by 4. The IP packet is copied from behind the old type,
    // unchanged.
    Bytes out(frame.begin(), frame.begin() + 12);
    out.insert(out.end(), {0x88, 0x47, 0x00, 0x06, 0x41, 0x40}); // label 100, bottom, TTL 64
    out.insert(out.end(), frame.begin() + kEthernet, frame.end());
    return {out};
}

// The frame's IPv4 packet in fragments of 32 bytes of payload.
std::vector<Bytes> in_fragments(const Bytes &frame)
{
    // The pieces of one packet share an id and two packets must not, or the host could join pieces
    // that do not belong together. The counter therefore goes on from call to call, over all
    // connections.
    static std::uint16_t id = 100;
    constexpr std::size_t kHeader = 20, kPiece = 32;
    const std::size_t payload = frame.size() - kEthernet - kHeader;
    // payload counts the TCP header too. A segment without data and with a plain 20-byte header is
    // below the 32 bytes and stays whole, so a connection has both whole and fragmented packets.
    if (payload <= kPiece)
        return {frame};
    ++id;
    std::vector<Bytes> out;
    // A payload of 100 bytes gives pieces at 0, 32 and 64 of 32 bytes and one at 96 of 4. IPv4
    // counts offsets in units of 8 bytes, so they are written as 0, 4, 8 and 12, and kPiece has to
    // be a multiple of 8. All but the last carry 0x2000, the flag for more fragments.
    for (std::size_t at = 0; at < payload; at += kPiece) {
        const std::size_t n = std::min(kPiece, payload - at);
        // Each piece starts as a copy of the frame's Ethernet and IPv4 headers. The copy takes the
        // IPv4 header to be 20 bytes, that is, without options.
        Bytes f(frame.begin(), frame.begin() + kEthernet + kHeader);
        std::uint8_t *ip = f.data() + kEthernet;
        const auto total = static_cast<std::uint16_t>(kHeader + n);
        ip[2] = static_cast<std::uint8_t>(total >> 8);
        ip[3] = static_cast<std::uint8_t>(total);
        ip[4] = static_cast<std::uint8_t>(id >> 8);
        ip[5] = static_cast<std::uint8_t>(id);
        const auto offset = static_cast<std::uint16_t>(at / 8 | (at + n < payload ? 0x2000 : 0));
        ip[6] = static_cast<std::uint8_t>(offset >> 8);
        ip[7] = static_cast<std::uint8_t>(offset);
        // The checksum is taken over the header with its own field at zero. It has to be made
        // anew, since the length, the id and the offset differ from the copied header's.
        ip[10] = ip[11] = 0;
        const std::uint16_t sum = checksum_fold(checksum_sum(ip, kHeader));
        ip[10] = static_cast<std::uint8_t>(sum >> 8);
        ip[11] = static_cast<std::uint8_t>(sum);
        const auto from = frame.begin() + static_cast<std::ptrdiff_t>(kEthernet + kHeader + at);
        f.insert(f.end(), from, from + static_cast<std::ptrdiff_t>(n));
        out.push_back(f);
    }
    return out;
}

std::vector<Bytes> as_is(const Bytes &frame)
{
    return {frame};
}

// Connections one to four, the second and the fourth edited.
std::string edited_capture(const std::string &name,
                           const std::function<std::vector<Bytes>(const Bytes &)> &edit)
{
    // Clients 1 and 3 stay plain between the edited ones, so one split has to deal with both kinds
    // and keep them in the order that one tshark reports.
    std::string p = scratch_path(name);
    PcapFile file(p);
    write_edited(file, 1, 1000, 1, as_is);
    write_edited(file, 2, 2000, 10, edit);
    write_edited(file, 3, 3000, 20, as_is);
    write_edited(file, 4, 4000, 30, edit);
    file.close();
    return p;
}

const std::string &gre_capture()
{
    static const std::string path = edited_capture("gre.pcap", in_gre);
    return path;
}

const std::string &fragments_capture()
{
    static const std::string path = edited_capture("fragments.pcap", in_fragments);
    return path;
}

// Every connection under an MPLS label.
const std::string &mpls_capture()
{
    static const std::string path = [] {
        std::string p = scratch_path("mpls.pcap");
        PcapFile file(p);
        for (unsigned c = 1; c <= 3; ++c)
            write_edited(file, c, 1000 * c, 10 * c, in_mpls);
        file.close();
        return p;
    }();
    return path;
}

const std::string &truncated_capture()
{
    static const std::string path = [] {
        std::string p = scratch_path("truncated.pcap");
        // A copy is shortened, since other tests use the mixed capture whole. A packet's record in
        // a pcap file has 16 bytes before the packet, and IP and TCP headers take at least 40
        // more, so a cut of 30 bytes falls within the last record.
        fs::copy_file(mixed_capture(), p, fs::copy_options::overwrite_existing);
        fs::resize_file(p, fs::file_size(p) - 30);
        return p;
    }();
    return path;
}

const std::vector<std::string> kTree = {"-q", "-z", "ksmxml,tree"};
const std::vector<std::string> kBoth = {"-q", "-z", "ksmxml,tree", "-z", "expert"};

struct ShapeCase {
    const char *name;
    const std::string &(*capture)();
    std::vector<std::string> options;
    std::vector<unsigned> jobs;
    std::string note; // on standard error, at every -j above 1
};

void PrintTo(const ShapeCase &c, std::ostream *os)
{
    *os << c.name;
}

class Shapes : public ::testing::TestWithParam<ShapeCase> {};

// Each shape of capture, at the numbers of jobs that cut it, prints what
// one tshark prints (its exit status too).
TEST_P(Shapes, PrintWhatOneTsharkPrints)
{
    const ShapeCase &c = GetParam();
    // The status is compared and not required to be 0: for the truncated capture tshark itself
    // exits with another one, and the tool has to pass it on. That there is output at all is
    // asserted, so that the comparison has something to compare.
    const Result one = one_tshark(c.capture(), c.options);
    ASSERT_FALSE(one.out.empty()) << one.err;
    for (unsigned jobs : c.jobs) {
        std::vector<std::string> args = {"-j", std::to_string(jobs), "-r", c.capture()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = tool(args);
        EXPECT_EQ(r.exit_status, one.exit_status) << c.name << " -j " << jobs << ": " << r.err;
        EXPECT_EQ(r.out, one.out) << c.name << " in " << jobs << " jobs";
        if (!c.note.empty() && jobs > 1) {
            EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        }
        // What tshark said of the capture, said the same.
        std::istringstream said(one.err);
        // The line names the capture's path, so this also checks that the path of a shard does not
        // appear in its place.
        for (std::string line; std::getline(said, line);)
            if (line.rfind("tshark: The file", 0) == 0) {
                EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
            }
    }
}

// The filters on numbers are here because a shard counts its frames from 1 and its streams from 0
// again: frame.number <= 150 would choose other frames in each shard than in the whole capture.
// The output must still be that of one tshark, and the note has to name the field concerned.
INSTANTIATE_TEST_SUITE_P(
    Captures, Shapes,
    ::testing::Values(ShapeCase{"RefusedAndRetried",
                                refused_capture,
                                kBoth,
                                {1, 2, 4},
                                "a SYN after a FIN or RST with the same initial sequence number"},
                      ShapeCase{"ReusedWithoutFin", reused_without_fin_capture, kBoth, {2, 8}, ""},
                      ShapeCase{"Gre", gre_capture, kBoth, {2, 4}, ""},
                      ShapeCase{"Fragments", fragments_capture, kBoth, {3, 8}, ""},
                      ShapeCase{"Mpls", mpls_capture, kTree, {1, 4}, "frame 1 holds MPLS"},
                      ShapeCase{"Truncated", truncated_capture, kBoth, {1, 2, 8}, ""},
                      ShapeCase{"FrameNumberFilter",
                                mixed_capture,
                                {"-q", "-z", "ksmxml,tree,frame.number <= 150"},
                                {4},
                                "uses frame.number"},
                      ShapeCase{"PluginFrameNumberFilter",
                                mixed_capture,
                                {"-q", "-z", "ksmxml,tree,kestrom.fragment > 150"},
                                {3},
                                "uses kestrom.fragment"},
                      ShapeCase{"StreamFilter",
                                mixed_capture,
                                {"-q", "-z", "expert,tcp.stream == 1"},
                                {2},
                                "uses tcp.stream"},
                      ShapeCase{"DisplayFilterAndStreams",
                                refused_capture,
                                {"-q", "-Y", "kestrom.msg.code == 0x00100003", "-z", "ksmxml,tree"},
                                {4},
                                ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The tool run by the shell, for pipes and limits.
Result tool_in_shell(const std::string &script, const std::vector<std::string> &args)
{
    // sh -c gives the word after the script to it as $0, so the tool's path is $0 and the
    // arguments start at $1. The scripts shift away what is meant for themselves and then exec the
    // tool, whose exit status is thus the one returned.
    std::vector<std::string> argv = {"sh", "-c", script, KESTROM_TSHARK_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_staged(argv);
}

TEST(Inputs, PipeAndStandardInputAtEveryNumberOfJobs)
{
    const Result one = one_tshark(mixed_capture(), kBoth);
    const std::string fifo = scratch_path("capture.fifo");
    for (const char *jobs : {"1", "4"}) {
        // The pipe from the round before is removed, because mkfifo fails on a path that exists.
        // The chmod below is needed as the umask takes bits from the mode given to mkfifo, and the
        // tool's user may be another than the test's.
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
        chmod(fifo.c_str(), 0666);
        // cat runs in the background because opening a named pipe for writing waits until someone
        // opens it for reading, and that is the tool started after it. The shift drops the capture
        // and the pipe, which leaves the tool's own arguments.
        const Result piped = tool_in_shell("cat \"$1\" >\"$2\" & shift 2; exec \"$0\" \"$@\"",
                                           {mixed_capture(), fifo, "-j", jobs, "-r", fifo, "-q",
                                            "-z", "ksmxml,tree", "-z", "expert"});
        EXPECT_EQ(piped.exit_status, 0) << piped.err;
        EXPECT_EQ(piped.out, one.out) << "a pipe, -j " << jobs;
        const Result input = tool_in_shell(
            "f=$1; shift; exec \"$0\" \"$@\" <\"$f\"",
            {mixed_capture(), "-j", jobs, "-r", "-", "-q", "-z", "ksmxml,tree", "-z", "expert"});
        EXPECT_EQ(input.exit_status, 0) << input.err;
        EXPECT_EQ(input.out, one.out) << "standard input, -j " << jobs;
    }
}

TEST(Inputs, JobsAreCappedByTheOpenFileLimit)
{
    // More connections than the limit lets jobs run: GNU parallel would
    // start fewer than the split waits for.
    const std::string capture = synth_capture("twelve.pcap", {"-c", "12", "-m", "4"});
    const Result one = one_tshark(capture, kTree);
    // The limit is set in the shell and passed on through exec, so it holds for this run and not
    // for the test process. The expected message counts on 120 open files allowing nine processes,
    // fewer than the twelve connections, so the limit and not the capture decides.
    const Result r = tool_in_shell("ulimit -n 120 && exec \"$0\" \"$@\"",
                                   {"-j", "300", "-r", capture, "-q", "-z", "ksmxml,tree"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, one.out);
    EXPECT_NE(r.err.find("kestrom_tshark: -j 300 is more than the open-file limit (120) lets run "
                         "at once: decoding with 9 tshark processes"),
              std::string::npos)
        << r.err;
}

TEST(Export, KeepsWhatTheFolderHoldsAsTsharkDoes)
{
    // A file of the user's under the name of a document: tshark saves the
    // document beside it as NAME(1).xml.
    const std::string probe = writable_dir("objects-probe");
    ASSERT_EQ(
        tshark({"-r", mixed_capture(), "-q", "--export-objects", "ksmxml," + probe}).exit_status,
        0);
    // The names of the documents are learnt from a real export, and the first in the map's order
    // is the one that the user's file will occupy.
    const std::string taken = files_in(probe).begin()->first;
    // Makes a fresh folder for each run, since an export changes it: a second run in the same
    // folder would meet the first one's files and choose other names.
    auto with_users_file = [&](const std::string &name) {
        std::string dir = writable_dir(name);
        std::ofstream(dir + "/" + taken) << "the user's own\n";
        fs::permissions(dir + "/" + taken, fs::perms::all);
        return dir;
    };
    const std::string one_dir = with_users_file("objects-taken-one");
    const Result one = one_tshark(mixed_capture(),
                                  {"-q", "-z", "expert", "--export-objects", "ksmxml," + one_dir});
    ASSERT_EQ(one.exit_status, 0) << one.err;
    // The whole folder as one tshark leaves it. Comparing the maps covers both the user's file,
    // whose text has to be unchanged, and the document saved beside it under another name.
    const auto expected = files_in(one_dir);
    ASSERT_EQ(expected.at(taken), "the user's own\n");
    for (const char *jobs : {"1", "4"}) {
        const std::string dir = with_users_file(std::string("objects-taken-") + jobs);
        const Result r = tool({"-j", jobs, "-r", mixed_capture(), "-q", "-z", "expert",
                               "--export-objects", "ksmxml," + dir});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, one.out);
        EXPECT_EQ(files_in(dir), expected) << "-j " << jobs;
    }
}

TEST(Export, AFolderThatCannotBeWrittenKeepsTheStatistics)
{
    const std::string shut = scratch_path("objects-shut");
    fs::create_directories(shut);
    fs::permissions(shut, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    // Both runs can name the same folder: nothing can be written to it, so the first leaves it as
    // the second needs it.
    const std::vector<std::string> options = {"-q", "-z", "ksmxml,tree", "--export-objects",
                                              "ksmxml," + shut};
    const Result one = one_tshark(mixed_capture(), options);
    std::vector<std::string> args = {"-j", "4", "-r", mixed_capture()};
    args.insert(args.end(), options.begin(), options.end());
    const Result r = tool(args);
    EXPECT_EQ(r.exit_status, one.exit_status) << r.err;
    EXPECT_EQ(r.out, one.out);
    // One line a document, as tshark says it.
    std::multiset<std::string> said, one_said;
    // Collected as multisets, because jobs that run side by side may report in a different order,
    // while the same line said twice still has to count twice.
    for (auto [text, lines] : {std::pair{r.err, &said}, std::pair{one.err, &one_said}}) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.find("You don't have permission") != std::string::npos)
                lines->insert(line);
    }
    EXPECT_GE(one_said.size(), 10u);
    EXPECT_EQ(said, one_said);
}

// A folder that does not exist counts as empty, and subfolders themselves are not counted, so
// empty ones left behind pass.
std::size_t files_under(const std::string &dir)
{
    std::size_t n = 0;
    if (fs::exists(dir))
        for (const auto &entry : fs::recursive_directory_iterator(dir))
            n += entry.is_regular_file() ? 1 : 0;
    return n;
}

TEST(Sshlogin, NeverSendsOrRemovesTheUsersCapture)
{
    // A machine that shares this one's files, the capture in the home
    // folder: what GNU parallel sends there and cleans up must never be the
    // capture itself.
    const std::string home = writable_dir("shared-home");
    const std::string capture = home + "/users-one.pcap";
    const std::string tmp = writable_dir("sshlogin-tmp");
    const Result one = one_tshark(one_connection_capture(), kTree);
    for (const char *jobs : {"1", "4"}) {
        // Copied anew for each number of jobs, so that a round does not suffer from what the one
        // before did to the file. It is open to all, so that its mode would not protect it from
        // being changed or removed.
        fs::copy_file(one_connection_capture(), capture, fs::copy_options::overwrite_existing);
        fs::permissions(capture, fs::perms::all);
        const std::string stand_in = KESTROM_SOURCE_DIR "/tests/stand_in_ssh.sh";
        const std::string script =
            "cd \"$1\" && shift && PARALLEL_SSH=\"$1\" STAND_IN_HOME=$PWD TMPDIR=\"$2\" && "
            "export PARALLEL_SSH STAND_IN_HOME TMPDIR && shift 2 && exec \"$0\" \"$@\"";
        const Result r =
            tool_in_shell(script, {home, stand_in, tmp, "-j", jobs, "--sshlogin", "2/localhost",
                                   "-r", "users-one.pcap", "-q", "-z", "ksmxml,tree"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, one.out);
        EXPECT_TRUE(fs::exists(capture)) << "-j " << jobs << " removed the capture";
        // The one file is the capture itself; a shard or script left in the home folder would make
        // it two.
        EXPECT_EQ(files_under(home), 1u) << "-j " << jobs << " left files on the machine";
        EXPECT_TRUE(fs::is_empty(tmp)) << "-j " << jobs << " left files here";
    }
}

TEST(Sshlogin, EachMachineMustLoadTheSamePluginForTheSameHost)
{
    const std::string home = writable_dir("other-home");
    // node2's tshark: another build of the plugin.
    const std::string other = home + "/node2.tshark";
    // Answers just the two questions that the comparison of the machines asks, the host's version
    // with -v and the plugin's with -G. No decode is provided, as the run has to end before one
    // starts.
    std::ofstream(other) << "#!/bin/sh\n"
                            "case \"$1\" in\n"
                            "  -v) echo 'TShark (Wireshark) 4.0.99 (stand-in)' ;;\n"
                            "  -G) printf 'KestromXml.so\\t0.0.1\\tdissector\\t/x\\n' ;;\n"
                            "esac\n";
    fs::permissions(other, fs::perms::all);
    const std::vector<std::string> env = {
        "PARALLEL_SSH=" KESTROM_SOURCE_DIR "/tests/stand_in_ssh.sh", "STAND_IN_HOME=" + home};
    const Result r = tool({"-j", "4", "--sshlogin", "2/node1,2/node2", "-r", mixed_capture(), "-q",
                           "-z", "ksmxml,tree"},
                          env);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("kestrom_tshark: --sshlogin node2: KestromXml 0.0.1 for Wireshark "
                         "4.0.99 there, " KESTROM_VERSION " for Wireshark "),
              std::string::npos)
        << r.err;
    // One newline means one line of message, without further words from GNU parallel or tshark.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // A tshark there without the plugin: one line.
    std::ofstream(other) << "#!/bin/sh\n"
                            "case \"$1\" in\n"
                            "  -v) echo 'TShark (Wireshark) 4.0.99 (stand-in)' ;;\n"
                            "  -G) printf 'libfoo.so\\t1.0\\tdissector\\t/x\\n' ;;\n"
                            "esac\n";
    // Writing the script again keeps the mode it was given above, so it can still be run. node1 is
    // left out, so the message can come from node2 alone.
    const Result bare =
        tool({"-j", "4", "--sshlogin", "2/node2", "-r", mixed_capture(), "-q", "-z", "ksmxml,tree"},
             env);
    EXPECT_EQ(bare.exit_status, 1);
    EXPECT_EQ(bare.err, "kestrom_tshark: --sshlogin node2: tshark 4.0.99 there does not load the "
                        "KestromXml plugin (install the plugin's package)\n");
    // Without tshark there: one line.
    fs::remove(other);
    const Result none =
        tool({"-j", "4", "--sshlogin", "2/node2", "-r", mixed_capture(), "-q", "-z", "ksmxml,tree"},
             {env[0], env[1], "STAND_IN_NO_TSHARK=node2"});
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_EQ(none.err, "kestrom_tshark: --sshlogin node2: no tshark there (install the plugin's "
                        "package)\n");
}

TEST(Sshlogin, TheHelpExampleWorksAsPrinted)
{
    const Result help = tool({"--help"});
    // The example is cut out of the help text between its quotes and used as it is, so a change to
    // the help is tried here without a second copy to keep in step.
    const std::string key = "--sshlogin: \"";
    const std::size_t at = help.out.find(key);
    ASSERT_NE(at, std::string::npos) << help.out;
    const std::string logins =
        help.out.substr(at + key.size(), help.out.find('"', at + key.size()) - at - key.size());
    const std::string home = writable_dir("help-home");
    const Result r = tool(
        {"-j", "3", "--sshlogin", logins, "-r", mixed_capture(), "-q", "-z", "ksmxml,tree"},
        {"PARALLEL_SSH=" KESTROM_SOURCE_DIR "/tests/stand_in_ssh.sh", "STAND_IN_HOME=" + home});
    EXPECT_EQ(r.exit_status, 0) << logins << ": " << r.err;
    EXPECT_EQ(r.out, one_tshark(mixed_capture(), kTree).out);
}

} // namespace

namespace {

// A tshark that says it is one (for the check of the machines) and then
// does `decode` with the shard.
std::string fake_tshark(const std::string &name, const std::string &decode)
{
    // The two branches exit by themselves, so the given command runs just for calls that are
    // neither -v nor -G. The doubled backslashes leave \t for printf in the script, which turns
    // them into the tabs of a plugin listing.
    std::string path = scratch_path(name);
    std::ofstream(path) << "#!/bin/sh\n"
                           "case \"$1\" in\n"
                           "  -v) echo 'TShark (Wireshark) 4.0.0 (stand-in)'; exit 0 ;;\n"
                           "  -G) printf 'KestromXml.so\\t9.9\\tdissector\\t/x\\n'; exit 0 ;;\n"
                           "esac\n"
                        << decode << "\n";
    fs::permissions(path, fs::perms::all);
    return path;
}

TEST(Sshlogin, LeavesNothingOnTheMachinesAfterAFailureOrASignal)
{
    const std::string home = writable_dir("cleaned-home"), tmp = writable_dir("cleaned-tmp");
    const std::vector<std::string> env = {"PARALLEL_SSH=" KESTROM_SOURCE_DIR
                                          "/tests/stand_in_ssh.sh",
                                          "STAND_IN_HOME=" + home, "TMPDIR=" + tmp};
    // A decode that fails there.
    std::vector<std::string> failing = env;
    // The entry goes into a copy, because the second half of the test needs env without it.
    failing.push_back("KESTROM_TSHARK=" + fake_tshark("failing-tshark.sh", "exit 1"));
    const Result r =
        tool({"-j", "3", "--sshlogin", "2/node1", "-r", mixed_capture(), "-q", "-z", "ksmxml,tree"},
             failing);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("kestrom_tshark: a decode failed"), std::string::npos) << r.err;
    EXPECT_EQ(files_under(home), 0u) << "a failure left files on the machine";
    EXPECT_TRUE(fs::is_empty(tmp)) << "a failure left files here";

    // Decodes that never end, stopped once two have started there (each
    // writes its process id beside its shard).
    const std::string stuck = fake_tshark("stuck-remote-tshark.sh", "exec sleep 6127");
    std::vector<std::string> stuck_env = env;
    stuck_env.push_back("KESTROM_TSHARK=" + stuck);
    Background run({{KESTROM_TSHARK_TOOL, "-j", "3", "--sshlogin", "2/node1", "-r", mixed_capture(),
                     "-q", "-z", "ksmxml,tree"},
                    stuck_env});
    auto started = [&]() {
        std::size_t n = 0;
        if (fs::exists(home + "/.parallel/tmp"))
            for (const auto &entry : fs::recursive_directory_iterator(home + "/.parallel/tmp"))
                n += entry.path().extension() == ".pid" ? 1 : 0;
        return n >= 2;
    };
    // Asks every 100 ms for up to 600 times, about a minute, and goes on as soon as two have
    // started. The assertion asks once more, so running out of time is a failure and not a stop
    // sent too early.
    for (int i = 0; i < 600 && !started(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(started()) << run.stderr_text();
    // stop returns once the tool has ended, so the files on the machine and here must be gone by
    // the time it exits.
    EXPECT_EQ(run.stop(SIGINT), 128 + SIGINT);
    EXPECT_EQ(files_under(home), 0u) << "Ctrl-C left files on the machine";
    EXPECT_TRUE(fs::is_empty(tmp)) << "Ctrl-C left files here";
    // A decode that started while the folder was being removed stops
    // itself, a moment after the tool has ended.
    Command pgrep;
    pgrep.argv = {"pgrep", "-f", "sleep 6127"};
    bool running = true;
    // Up to 100 rounds of 100 ms, about ten seconds, and the loop ends at the first round in which
    // pgrep finds nothing.
    for (int i = 0; i < 100 && running; ++i) {
        running = run_all({pgrep}).front().exit_status == 0;
        if (running)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(running) << "a decode is left running there";
}

} // namespace

namespace {

TEST(Inputs, ACaptureCutShortIsNamedAsGiven)
{
    // tshark names the capture as it was given: so does the tool, which
    // decodes it elsewhere.
    const std::string dir = fs::path(truncated_capture()).parent_path().string();
    // tshark's status for it: 2 up to 4.4, 14 on 4.6.
    const int tshark_status = one_tshark(truncated_capture(), {"-q", "-z", "expert"}).exit_status;
    ASSERT_NE(tshark_status, 0);
    for (const char *jobs : {"1", "4"}) {
        // The shell changes to the capture's folder so that the file can be given by its bare
        // name. The message then has to show that name, neither the full path nor the path of a
        // shard.
        const Result r =
            tool_in_shell("cd \"$1\" && shift && exec \"$0\" \"$@\"",
                          {dir, "-j", jobs, "-r", "truncated.pcap", "-q", "-z", "expert"});
        EXPECT_EQ(r.exit_status, tshark_status) << r.err;
        EXPECT_NE(r.err.find("tshark: The file \"truncated.pcap\" appears to have been cut short "
                             "in the middle of a packet.\n"),
                  std::string::npos)
            << "-j " << jobs << ": " << r.err;
    }
}

} // namespace
