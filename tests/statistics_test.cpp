// SPDX-License-Identifier: GPL-2.0-or-later
// The statistics tree (tshark -z ksmxml,tree) of captures with known
// contents: every figure must match what was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "case_capture.h"
#include "session_expect.h"
#include "statistics_tree.h"
#include "kestrom_session.h"
#include "tshark_runner.h"

using namespace kestrom::capture;
using namespace kestrom::harness;

namespace {

using Node = StatNode;
using Figures = std::map<std::string, StatNode>;

Figures statistics_of(const std::string &capture, bool two_pass = false)
{
    std::vector<std::string> args = {"-r", capture, "-q", "-z", "ksmxml,tree"};
    if (two_pass)
        args.emplace_back("-2");
    const Result r = tshark(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return parse_statistics(r.out);
}

std::string connection_label(unsigned c)
{
    const Endpoint client = client_endpoint(c + 1);
    return "10.0." + std::to_string(client.address[2]) + "." + std::to_string(client.address[3]) +
           ":" + std::to_string(client.port) + " - 10.1.0.1:33234";
}

// Count, average, minimum and maximum of payload sizes, as the tree prints them.
struct Sizes {
    long long count = 0, total = 0, min = -1, max = -1;
    void add(long long v)
    {
        ++count;
        total += v;
        min = min < 0 || v < min ? v : min;
        max = v > max ? v : max;
    }
    Node node() const
    {
        char average[32];
        std::snprintf(average, sizeof average, "%.2f",
                      static_cast<double>(static_cast<float>(total) / static_cast<float>(count)));
        return {count, average, std::to_string(min), std::to_string(max), ""};
    }
};

// The figures a session must give, counted from its script.
Figures expected_figures(const SessionOptions &options)
{
    std::map<std::string, long long> counts;
    std::map<std::string, Sizes> sizes;
    const std::string pdus = "Kestrom PDUs";
    for (unsigned c = 0; c < options.connections; ++c) {
        SessionScript script(options, c);
        SessionWrite write;
        const std::string conn = pdus + "/By connection/" + connection_label(c);
        while (script.next(write)) {
            const bool service = write.from == Side::Service;
            for (const SessionPdu &p : write.pdus) {
                const auto payload = static_cast<long long>(p.payload);
                for (const std::string &key :
                     {pdus, pdus + "/By connection", conn,
                      conn + (service ? "/to the client" : "/to the service")})
                    sizes[key].add(payload);
                if (p.kind == SessionPdu::Kind::KeepAlive) {
                    ++counts[pdus + "/Keep-alives"];
                    ++counts[pdus + "/Keep-alives/" + expected_info(p)];
                } else if (p.kind == SessionPdu::Kind::Chunk) {
                    sizes[pdus + "/Chunks"].add(payload);
                    if (p.chunk == 1) {
                        ++counts[pdus + "/Chunks/Begin a transfer"];
                        // the script finishes each one
                        ++counts[pdus + "/Chunks/Begin a transfer/Completed"];
                    }
                } else {
                    const std::string side =
                        pdus + "/Messages/From " + (service ? "service" : "client");
                    ++counts[pdus + "/Messages"];
                    ++counts[side];
                    ++counts[side + "/" + expected_info(p)];
                    if (p.code == code::kError) {
                        char name[64];
                        std::snprintf(name, sizeof name, "Error ID %10u: Request rejected",
                                      1000 + c);
                        ++counts[pdus + "/Errors"];
                        ++counts[pdus + "/Errors/" + name];
                    }
                    if (p.code == code::kCltInit) {
                        ++counts[pdus + "/User names"];
                        ++counts[pdus + "/User names/" + options.user];
                    }
                    if (p.code == code::kSvcInit && (options.flags & flag::kEncrypted)) {
                        const std::string announced = pdus + "/Announced by the service";
                        ++counts[announced];
                        ++counts[announced + "/CAST encrypted"];
                        ++counts[announced + "/CAST encrypted/" + connection_label(c)];
                    }
                }
            }
        }
    }
    counts[pdus + "/Chunks/Begin a transfer/Cut short"] = 0;
    counts[pdus + "/Announced by the service"] += 0;
    Figures f;
    for (const auto &[key, n] : counts)
        f[key].count = n;
    for (const auto &[key, s] : sizes)
        f[key] = s.node();
    return f;
}

TEST(Statistics, SynthesisedSessionFiguresMatchWhatWasSent)
{
    SessionOptions o;
    o.connections = 3;
    o.messages = 14;
    o.document_size = 70000;
    o.user = "alice";
    o.flags = flag::kCanReadCard | flag::kEncrypted;
    const std::string path = scratch_path("statistics.pcap");
    write_session_capture(path, o);
    const Figures expected = expected_figures(o);
    EXPECT_EQ(statistics_of(path), expected);
    EXPECT_EQ(statistics_of(path, true), expected);
}

// Every count sits under a count it is part of, and sizes are per PDU: no
// percentage is above 100.
TEST(Statistics, PercentagesAreSharesOfTheirParent)
{
    SessionOptions o;
    o.connections = 4;
    o.messages = 6;
    o.document_size = 40000;
    const std::string path = scratch_path("percentages.pcap");
    write_session_capture(path, o);
    for (const auto &[key, n] : statistics_of(path)) {
        ASSERT_FALSE(n.percent.empty()) << key;
        EXPECT_LE(std::stod(n.percent.substr(0, n.percent.find('%'))), 100.0) << key;
    }
}

// Errors are listed in the order of their IDs, from the highest, as tshark
// prints the tree and as Wireshark's window opens with the same names.
TEST(Statistics, ErrorsInOrderOfTheirIds)
{
    CaseCapture cap("errors.pcap");
    TcpConnection &t = cap.connection();
    for (std::uint32_t id : {4711U, 7U, 1000U, 65536U, 999U})
        cap.send(t, Side::Service, message(id, code::kError, error_body(id, "Rejected", "")));
    const Result r = tshark({"-r", cap.finish(), "-q", "-z", "ksmxml,tree"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> printed;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (line.find("Error ID") != std::string::npos)
            printed.push_back(line.substr(2, line.find(':') + 10 - 2));
    const std::vector<std::string> expected = {
        "Error ID      65536: Rejected", "Error ID       4711: Rejected",
        "Error ID       1000: Rejected", "Error ID        999: Rejected",
        "Error ID          7: Rejected"};
    EXPECT_EQ(printed, expected);
    // The window sorts the same names as text, from Z to A: the same order.
    EXPECT_TRUE(std::is_sorted(expected.rbegin(), expected.rend()));
}

// Transfers that a whole message, a keep-alive or the end of the capture
// ends early are cut short; one that reaches its last chunk is complete.
TEST(Statistics, TransfersCutShortAreCounted)
{
    CaseCapture cap("cut_transfers.pcap");
    TcpConnection &t = cap.connection();
    const Bytes full(kFullChunk - 4, 'x');
    cap.send(t, Side::Service, chunk(1, 3, first_chunk_payload(code::kData, full)));
    cap.send(t, Side::Service, message(2, code::kSvcDone));
    cap.send(t, Side::Service, chunk(3, 2, first_chunk_payload(code::kData, full)));
    cap.send(t, Side::Service, chunk(3, 2, bytes_of("end")));
    cap.send(t, Side::Service, chunk(4, 4, first_chunk_payload(code::kData, full)));
    cap.send(t, Side::Service, keepalive_pdu(keepalive::kIdle));
    cap.send(t, Side::Service, chunk(5, 9, first_chunk_payload(code::kData, full)));
    const Figures f = statistics_of(cap.finish());
    const std::string chunks = "Kestrom PDUs/Chunks";
    EXPECT_EQ(f.at(chunks), (Node{5, "26215.00", "3", "32768", ""}));
    EXPECT_EQ(f.at(chunks + "/Begin a transfer").count, 4);
    EXPECT_EQ(f.at(chunks + "/Begin a transfer/Completed").count, 1);
    EXPECT_EQ(f.at(chunks + "/Begin a transfer/Cut short").count, 3);
}

} // namespace
