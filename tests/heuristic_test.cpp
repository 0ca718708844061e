// SPDX-License-Identifier: GPL-2.0-or-later
// The protocol on a port of its own: found by its header (a heuristic),
// after which the whole connection is framed as on 33234; other protocols'
// traffic is never claimed; and the heuristic can be switched off.
#include <gtest/gtest.h>

#include "case_capture.h"
#include "kestrom_session.h"
#include "tshark_runner.h"

using namespace kestrom::capture;
using namespace kestrom::harness;

namespace {

// Writes the capture in its constructor and keeps the frame numbers that the tests look up in the
// decode. No connection uses port 33234, so the protocol has to be recognised by its content.
struct HeuristicCapture {
    std::string path;
    unsigned first = 0, split_last = 0, chunk_last = 0, ready = 0;
    std::vector<unsigned> others; // frames of other protocols

    HeuristicCapture()
    {
        CaseCapture cap("heuristic.pcap");
        TcpConnection &t = cap.connection(4000);
        first = cap.send(t, Side::Service, message(1, code::kSvcWait));
        // A message split over segments, and a document in chunks.
        split_last = cap.send_mss(t, Side::Client, message(2, code::kData, Bytes(3000, 'x')), 700);
        // The first chunk's text is four bytes shorter than kFullChunk, and the info column is
        // expected to show that chunk as [32768]. The second holds <end/>, which is 6 bytes, hence
        // [00006].
        Bytes doc = chunk(3, 2, first_chunk_payload(code::kData, Bytes(kFullChunk - 4, ' ')));
        append(doc, chunk(3, 2, bytes_of("<end/>")));
        chunk_last = cap.send_mss(t, Side::Service, doc, 1460);
        ready = cap.send(t, Side::Client, message(4, code::kCltReady));

        TcpConnection &http = cap.connection(5001);
        others.push_back(cap.send(http, Side::Client,
                                  bytes_of("GET /index.html HTTP/1.1\r\nHost: example\r\n\r\n")));
        others.push_back(cap.send(http, Side::Service,
                                  bytes_of("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")));
        TcpConnection &tls = cap.connection(5002);
        Bytes hello = {0x16, 0x03, 0x01, 0x00, 0x2f, 0x01, 0x00, 0x00, 0x2b, 0x03, 0x03};
        // Filled with zeros to the 5 bytes of a TLS record header plus the 0x2f = 47 that it
        // announces, 52 in all, so that the record is complete.
        hello.resize(5 + 0x2f, 0);
        others.push_back(cap.send(tls, Side::Client, hello));
        TcpConnection &noise = cap.connection(5003);
        // The fixed start value gives the same noise in each run. The 20 pieces grow from 64 to 64
        // + 19 * 37 = 767 bytes and change direction each time, beginning with the service.
        std::uint64_t x = 99;
        for (int k = 0; k < 20; ++k) {
            Bytes b(64 + k * 37);
            for (auto &byte : b)
                byte = static_cast<std::uint8_t>(splitmix64(x));
            others.push_back(cap.send(noise, k % 2 ? Side::Client : Side::Service, b));
        }
        path = cap.finish();
    }
};

// The capture is written on the first call, and the tests of one process share the file and its
// frame numbers.
const HeuristicCapture &capture()
{
    static const HeuristicCapture c;
    return c;
}

TEST(Heuristic, FindsTheProtocolOnAnotherPortWithoutDecodeAs)
{
    for (bool two_pass : {false, true}) {
        const Decode &d = decode_once(capture().path, two_pass);
        EXPECT_EQ(d.frame(capture().first).info_column, "SvcWait");
        EXPECT_EQ(d.frame(capture().split_last).info_column, "DATA");
        EXPECT_EQ(d.frame(capture().chunk_last).info_column,
                  "Data (chunk 1/2 [32768]), Data (chunk 2/2 [00006])");
        EXPECT_NE(d.frame(capture().chunk_last).field("kestrom.reassembled.length"), nullptr);
        EXPECT_EQ(d.frame(capture().ready).info_column, "CltReady");
        for (unsigned f : {capture().first, capture().split_last, capture().ready})
            EXPECT_EQ(d.frame(f).protocol_column, "KSM XML") << "frame " << f;
    }
}

TEST(Heuristic, LeavesOtherProtocolsAlone)
{
    const Decode &d = decode_once(capture().path, false);
    for (unsigned f : capture().others) {
        // The column shows what the last dissector wrote there, so the protocol tree is searched
        // as well.
        EXPECT_NE(d.frame(f).protocol_column, "KSM XML") << "frame " << f;
        EXPECT_EQ(d.frame(f).protocol("ksmxml"), nullptr) << "frame " << f;
    }
    EXPECT_EQ(d.frame(capture().others[0]).protocol_column, "HTTP");
}

TEST(Heuristic, CanBeSwitchedOff)
{
    const Result listed = tshark({"-G", "heuristic-decodes"});
    EXPECT_NE(listed.out.find("tcp\tksmxml\tT"), std::string::npos); // enabled by default

    // decode and not decode_once, whose key does not hold the extra arguments and which would
    // return the decode with the heuristic on.
    DecodeOptions off;
    off.extra_args = {"--disable-heuristic", "ksmxml_tcp"};
    const Decode d = decode(capture().path, off);
    // With the heuristic off the same frames are plain TCP, which shows that it was the heuristic
    // that found them in the first test.
    for (unsigned f : {capture().first, capture().split_last, capture().ready})
        EXPECT_EQ(d.frame(f).protocol_column, "TCP") << "frame " << f;
}

} // namespace
