// The statistics tree (tshark -z ksmxml,tree) of captures with known
// contents: every figure must match what was sent.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "case_capture.h"
#include "kestrom_session.h"
#include "tshark_runner.h"

using namespace kestrom::capture;
using namespace kestrom::harness;

namespace {

using Figures = std::map<std::string, long long>;

// "Parent/Child" paths of the tree to their counts.
Figures statistics_of(const std::string &capture, bool two_pass = false)
{
    std::vector<std::string> args = {"-r", capture, "-q", "-z", "ksmxml,tree"};
    if (two_pass)
        args.emplace_back("-2");
    const Result r = tshark(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::istringstream in(r.out);
    std::string line;
    std::size_t count_at = std::string::npos;
    std::vector<std::string> path;
    Figures figures;
    while (std::getline(in, line)) {
        if (line.rfind("Topic / Item", 0) == 0) {
            count_at = line.find("Count");
            continue;
        }
        if (count_at == std::string::npos || line.size() <= count_at || line[0] == '-' ||
            line[0] == '=')
            continue;
        const std::size_t depth = line.find_first_not_of(' ');
        std::string name = line.substr(depth, count_at - depth);
        name.erase(name.find_last_not_of(' ') + 1);
        path.resize(depth);
        path.push_back(name);
        std::string key;
        for (const std::string &p : path)
            key += (key.empty() ? "" : "/") + p;
        figures[key] = std::stoll(line.substr(count_at));
    }
    return figures;
}

std::string connection_label(unsigned c)
{
    const Endpoint client = client_endpoint(c + 1);
    return "10.0." + std::to_string(client.address[2]) + "." + std::to_string(client.address[3]) +
           ":" + std::to_string(client.port) + " - 10.1.0.1:33234";
}

// The figures a session must give, counted from its script.
Figures expected_figures(const SessionOptions &options)
{
    Figures f;
    const char *names[] = {"SvcWait", "SvcInit", "SvcDone", "ERROR"};
    for (unsigned c = 0; c < options.connections; ++c) {
        SessionScript script(options, c);
        SessionWrite write;
        const std::string conn = "Payload bytes/" + connection_label(c);
        while (script.next(write)) {
            const bool service = write.from == Side::Service;
            for (const SessionPdu &p : write.pdus) {
                f["Payload bytes"] += static_cast<long long>(p.payload);
                f[conn] += static_cast<long long>(p.payload);
                f[conn + (service ? "/to the client" : "/to the service")] +=
                    static_cast<long long>(p.payload);
                if (p.kind == SessionPdu::Kind::KeepAlive) {
                    ++f["Keep-alives"];
                    ++f[std::string("Keep-alives/") + (p.code == keepalive::kIdle   ? "IDLE"
                                                       : p.code == keepalive::kQuit ? "QUIT"
                                                                                    : "WDOG")];
                } else if (p.kind == SessionPdu::Kind::Chunk) {
                    ++f["Chunked transfers/Chunks"];
                    f["Chunked transfers/Chunk payload bytes"] += static_cast<long long>(p.payload);
                    if (p.chunk == 1) {
                        ++f["Chunked transfers"];
                        ++f["Chunked transfers/Transfers"];
                        ++f["Chunked transfers/Completed"]; // the script finishes each one
                    }
                } else {
                    ++f["Messages"];
                    const std::string side =
                        service ? "Messages/From service" : "Messages/From client";
                    ++f[side];
                    std::string name = "DATA";
                    switch (p.code) {
                    case code::kSvcWait: name = names[0]; break;
                    case code::kSvcInit: name = names[1]; break;
                    case code::kSvcDone: name = names[2]; break;
                    case code::kError: name = names[3]; break;
                    case code::kCltInit: name = "CltInit"; break;
                    case code::kCltDone: name = "CltDone"; break;
                    case code::kCltReady: name = "CltReady"; break;
                    default: break;
                    }
                    std::string key = side;
                    key += '/';
                    key += name;
                    ++f[key];
                    if (p.code == code::kError) {
                        ++f["Errors"];
                        ++f["Errors/Error ID " + std::to_string(1000 + c) + ": Request rejected"];
                    }
                    if (p.code == code::kCltInit) {
                        ++f["User names"];
                        ++f["User names/" + options.user];
                    }
                    if (p.code == code::kSvcInit && (options.flags & flag::kEncrypted)) {
                        ++f["Announced by the service"];
                        ++f["Announced by the service/CAST encrypted"];
                        ++f["Announced by the service/CAST encrypted/" + connection_label(c)];
                    }
                }
            }
        }
    }
    f["Chunked transfers/Cut short"] = 0;
    if (f.count("Announced by the service") == 0)
        f["Announced by the service"] = 0;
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
    EXPECT_EQ(f.at("Chunked transfers/Transfers"), 4);
    EXPECT_EQ(f.at("Chunked transfers/Chunks"), 5);
    EXPECT_EQ(f.at("Chunked transfers/Completed"), 1);
    EXPECT_EQ(f.at("Chunked transfers/Cut short"), 3);
    EXPECT_EQ(f.at("Chunked transfers/Chunk payload bytes"), 4 * 32768 + 3);
}

} // namespace
