// SPDX-License-Identifier: GPL-2.0-or-later
// Synthesised sessions through the host: every PDU named as sent, nothing
// malformed; and the synthesiser's own options and errors.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "both_passes.h"
#include "session_expect.h"
#include "tshark_runner.h"

using namespace kestrom::capture;
using namespace kestrom::harness;

namespace {

// Ties a capture on disk to the Info text wanted for its PDUs. Both come from one write, so they
// cannot drift apart. The key of expected is the writer's connection number, and the tests compare
// it directly with a decode grouped by TCP stream, so the two numberings must agree.
struct Synthesised {
    std::string path;
    std::map<unsigned, std::vector<std::string>> expected;
    std::size_t pdus = 0;
};

Synthesised synthesise(const std::string &name, const SessionOptions &options)
{
    Synthesised s;
    s.path = scratch_path(name);
    // The callback runs inside the write and appends to s by reference, so each connection's list
    // holds its PDUs in the order the writer reports them. The first PDU of a connection creates
    // its list.
    s.pdus = write_session_capture(s.path, options, [&](unsigned c, const SessionPdu &p) {
        s.expected[c].push_back(expected_info(p));
    });
    return s;
}

const Synthesised &plain_session()
{
    // A function-local static: the capture is written on the first call and shared by the tests
    // that follow, which must treat the file as read-only.
    static const Synthesised s = [] {
        SessionOptions o;
        o.connections = 3;
        o.messages = 20;
        o.mss = 536; // PDUs span segments, and small ones share them
        o.seed = 7;
        return synthesise("session.pcap", o);
    }();
    return s;
}

TEST(SynthesisedSession, EveryPduIsNamedInOrder)
{
    for (bool two_pass : {false, true}) {
        // Comparing whole maps catches a missing PDU, an extra one, a wrong name and a swapped
        // order alike, on whichever stream it happens.
        DecodeOptions o;
        o.two_pass = two_pass;
        EXPECT_EQ(info_by_stream(decode(plain_session().path, o)), plain_session().expected)
            << (two_pass ? "two passes" : "one pass");
    }
}

TEST(SynthesisedSession, NothingMalformedNoError)
{
    for (bool two_pass : {false, true})
        expect_well_formed(plain_session().path, two_pass);
}

TEST(SynthesisedSession, EncryptedConnectionWarnsOnItsData)
{
    SessionOptions o;
    o.connections = 2;
    o.messages = 6;
    // kCompressed stays clear, so a ZIP warning on these frames would be an error, while a CAST
    // warning is wanted for each data body.
    o.flags = flag::kCanReadCard | flag::kEncrypted;
    o.document_size = 40000;
    const Synthesised s = synthesise("encrypted.pcap", o);
    DecodeOptions filter;
    // Both forms of the data field are asked for. With kestrom.data.bytes alone, a body wrongly
    // shown as text would be filtered out and go unnoticed.
    filter.display_filter = "kestrom.data || kestrom.data.bytes";
    unsigned data_frames = 0;
    unsigned empty = 0;
    for (const Frame &f : decode(s.path, filter).frames) {
        ++data_frames;
        // Every data body of such a connection comes after its SvcInit, and
        // is shown as the bytes it is, the empty one after an Error's fixed
        // part too: none is text.
        EXPECT_TRUE(f.fields("kestrom.data").empty()) << "frame " << f.number;
        EXPECT_EQ(f.fields("kestrom.warn.cast").size(), f.fields("kestrom.data.bytes").size())
            << "frame " << f.number;
        EXPECT_TRUE(f.fields("kestrom.warn.zip").empty());
        // One frame may carry several PDUs, so all its data fields are visited and not just the
        // first.
        for (const Field *bytes : f.fields("kestrom.data.bytes"))
            if (bytes->size == 0) {
                EXPECT_EQ(bytes->showname, "Data: <none>") << "frame " << f.number;
                ++empty;
            }
    }
    // Two connections of six messages give a floor of 12 frames. Without it the loop above could
    // pass by visiting nothing.
    EXPECT_GE(data_frames, 2u * 6u);
    // Each connection's Error has an empty data body.
    EXPECT_EQ(empty, 2u);
}

// Expert Information lists the warnings of every data body, with no display
// filter and no tree: what the expert tap hears does not depend on the view.
TEST(SynthesisedSession, ExpertInformationCountsEveryWarning)
{
    SessionOptions o;
    o.connections = 2;
    o.messages = 8;
    o.flags = flag::kEncrypted | flag::kCompressed;
    o.document_size = 70000;
    std::size_t bodies = 0;
    std::map<unsigned, bool> announced;
    const std::string path = scratch_path("expert.pcap");
    // Four payload bytes are the message code alone, so a Data message has a body from 5 bytes up.
    // The count is final once the write returns.
    write_session_capture(path, o, [&](unsigned c, const SessionPdu &p) {
        // Data messages with a body, Errors and chunks carry a data body.
        const bool data_body =
            p.kind == SessionPdu::Kind::Chunk ||
            (p.kind == SessionPdu::Kind::Message &&
             (p.code == code::kError || (p.code == code::kData && p.payload > 4)));
        // A connection seen for the first time reads as false here. A body sent before its
        // connection's SvcInit draws no warning and is left out of the count.
        if (announced[c] && data_body)
            ++bodies;
        if (p.kind == SessionPdu::Kind::Message && p.code == code::kSvcInit)
            announced[c] = true;
    });
    ASSERT_GT(bodies, 20u);
    for (const char *passes : {"", "-2"}) {
        std::vector<std::string> args = {"-r", path, "-q", "-z", "expert"};
        // The empty string stands for one pass and must not reach tshark as an argument of its
        // own.
        if (*passes)
            args.emplace_back(passes);
        const Result r = tshark(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        for (const char *warning :
             {"Warning: CAST encrypted data", "Warning: ZIP compressed data"}) {
            const std::string row = "Undecoded        KESTROM_XML  " + std::string(warning);
            const std::size_t at = r.out.find(row);
            ASSERT_NE(at, std::string::npos) << warning << " in\n" << r.out;
            // The row's count stands to the left of the matched text, so step back to the start of
            // that line. If the match is on the first line, rfind gives npos, and adding 1 wraps
            // it to 0, which is still the right start.
            const std::size_t line = r.out.rfind('\n', at) + 1;
            EXPECT_EQ(std::stoul(r.out.substr(line, at - line)), bodies) << warning << passes;
        }
        // Both flags are set, so a body draws two warnings: 21 bodies would have to print "Warns
        // (42)".
        EXPECT_NE(r.out.find("Warns (" + std::to_string(2 * bodies) + ")"), std::string::npos)
            << r.out;
    }
}

// Runs the program that KESTROM_SYNTH names, with args after it. The caller judges the exit status
// and the output.
Result synth(const std::vector<std::string> &args)
{
    Command c;
    c.argv = {KESTROM_SYNTH};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    return run(c);
}

std::string contents(const std::string &path)
{
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
    // empty string, which is why the caller asserts the exit statuses first.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Synthesiser, HelpExplainsTheOptions)
{
    const Result r = synth({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    for (const char *option : {"--output", "--connections", "--messages", "--size", "--document",
                               "--mss", "--seed", "--flags"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST(Synthesiser, BadOptionsAreRefused)
{
    // A valid output path, so that in the rows using it the refusal comes from the option under
    // test and not from a missing --output.
    const std::string out = scratch_path("bad.pcap");
    // The lone --bogus row also fixes the order of checks: an unknown option is reported before
    // the missing --output is.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{}, "--output FILE is required"},
        {{"--output"}, "--output needs a value"},
        {{"-o", out, "--connections", "0"}, "--connections must be between 1 and"},
        {{"-o", out, "--mss", "70000"}, "--mss must be between 1 and"},
        {{"-o", out, "--size", "900-100"}, "--size MIN-MAX needs MIN <= MAX"},
        {{"-o", out, "--messages", "ten"}, "--messages takes a number"},
        {{"-o", out, "--flags", "read,sing"}, "unknown flag 'sing'"},
        {{"-o", out, "--colour", "red"}, "unknown option --colour"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"-o", out, "--bogus"}, "unknown option --bogus"},
        {{"-o", out, "stray"}, "unexpected argument stray"},
    };
    for (const auto &[args, message] : bad) {
        const Result r = synth(args);
        EXPECT_EQ(r.exit_status, 2) << testing::PrintToString(args);
        // A substring match, so the upper limits printed after "between 1 and" are left open.
        EXPECT_NE(r.err.find("kestrom_synth: " + message), std::string::npos)
            << testing::PrintToString(args) << ": " << r.err;
    }
}

TEST(Synthesiser, UnwritablePathFails)
{
    // The folder does not exist, so opening fails whatever rights the test runs with. The status
    // is 1 here, against 2 for a bad command line.
    const Result r = synth({"-o", "/nonexistent-folder/x.pcap"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("/nonexistent-folder/x.pcap"), std::string::npos);
}

TEST(Synthesiser, SameSeedSameFileOtherSeedOtherFile)
{
    const std::string a = scratch_path("a.pcap");
    const std::string b = scratch_path("b.pcap");
    const std::string c = scratch_path("c.pcap");
    // The runs differ in path and seed alone. Equal bytes in a and b therefore show that neither
    // the path nor the moment of writing gets into the file.
    ASSERT_EQ(synth({"-o", a, "-c", "2", "--seed", "5"}).exit_status, 0);
    ASSERT_EQ(synth({"-o", b, "-c", "2", "--seed", "5"}).exit_status, 0);
    ASSERT_EQ(synth({"-o", c, "-c", "2", "--seed", "6"}).exit_status, 0);
    EXPECT_EQ(contents(a), contents(b));
    EXPECT_NE(contents(a), contents(c));
}

} // namespace
