// SPDX-License-Identifier: GPL-2.0-or-later
// The Info column and transfer tracking: message and keep-alive names,
// chunk progress, per-connection and per-direction state, and the same
// result on every decode.
#include <gtest/gtest.h>

#include "case_capture.h"
#include "both_passes.h"
#include "tshark_runner.h"

using namespace kestrom::capture;
using namespace kestrom::harness;

namespace {

struct NameCase {
    const char *what;
    bool keepalive;
    std::uint32_t value; // message code, or the Sequence of a keep-alive
    const char *info;
};

const NameCase kNames[] = {
    {"SvcWait", false, 0x00100000, "SvcWait"},
    {"SvcInit", false, 0x00100001, "SvcInit"},
    {"SvcDone", false, 0x00100002, "SvcDone"},
    {"Error", false, 0x00100003, "ERROR"},
    {"CltInit", false, 0x00200000, "CltInit"},
    {"CltDone", false, 0x00200001, "CltDone"},
    {"CltReady", false, 0x00200002, "CltReady"},
    {"plain data", false, 0x03000000, "DATA"},
    {"data with low bits", false, 0x03000042, "DATA"},
    {"data with every bit", false, 0xFFFFFFFF, "DATA"},
    {"bit 24 without 25", false, 0x01000000, "Unknown command"},
    {"bit 25 without 24", false, 0x02000000, "Unknown command"},
    {"bit 26 alone", false, 0x04000000, "Unknown command"},
    {"next to the service codes", false, 0x00100004, "Unknown command"},
    {"far from every code", false, 0x00C0FFEE, "Unknown command"},
    {"zero", false, 0x00000000, "Unknown command"},
    {"IDLE", true, keepalive::kIdle, "IDLE"},
    {"QUIT", true, keepalive::kQuit, "QUIT"},
    {"WDOG", true, keepalive::kWdog, "WDOG"},
    {"another keep-alive code", true, 7, ""},
};

// A well-formed body for a message of this code, so that only its name is
// at stake.
Bytes body_for(std::uint32_t message_code)
{
    switch (message_code) {
    case code::kSvcInit: return svc_init_body({});
    case code::kCltInit: return clt_init_body({});
    case code::kError: return error_body(1, "Abstract", "Description");
    default: return bytes_of("x");
    }
}

// 'x' bytes never form a message code.
Bytes full(std::size_t n, char fill = 'x')
{
    return Bytes(n, static_cast<std::uint8_t>(fill));
}

// The Sequence of one transfer, found by it on its own.
constexpr std::uint32_t kMiddleSequence = 77;

// One frame to check: where it is and what its Info column must say.
struct Expect {
    unsigned frame;
    std::string info;
    std::string what;
};

struct TrackingCapture {
    std::string path;
    std::vector<Expect> names;
    std::vector<Expect> sequences;
    unsigned middle_chunk = 0;           // the second of three chunks
    unsigned first_code_not_data = 0;    // first chunk whose code is SvcInit
    unsigned continuation_with_code = 0; // continuation whose bytes form a data code

    TrackingCapture()
    {
        CaseCapture cap("tracking.pcap");
        for (const NameCase &c : kNames) {
            TcpConnection &tcp = cap.connection();
            const Bytes pdu =
                c.keepalive ? keepalive_pdu(c.value) : message(1, c.value, body_for(c.value));
            names.push_back({cap.send(tcp, Side::Service, pdu), c.info, c.what});
        }

        auto step = [&](TcpConnection &tcp, Side side, const Bytes &pdu, const std::string &info,
                        const std::string &what) {
            const unsigned frame = cap.send(tcp, side, pdu);
            sequences.push_back({frame, info, what});
            return frame;
        };
        const Side svc = Side::Service;
        {
            TcpConnection &t = cap.connection();
            const std::string w = "ends at its announced last chunk";
            step(t, svc, chunk(kMiddleSequence, 3, first_chunk_payload(code::kData, full(32764))),
                 "Data (chunk 1/3 [32768])", w);
            middle_chunk =
                step(t, svc, chunk(kMiddleSequence, 3, full(32768)), "Data (chunk 2/3 [32768])", w);
            step(t, svc, chunk(kMiddleSequence, 3, full(100)), "Data (chunk 3/3 [00100])", w);
            step(t, svc, chunk(2, 2, first_chunk_payload(code::kData, full(32764))),
                 "Data (chunk 1/2 [32768])", w + ", then a new one");
        }
        {
            TcpConnection &t = cap.connection();
            const std::string w = "ends early at a short chunk";
            step(t, svc, chunk(1, 5, first_chunk_payload(code::kData, full(32764))),
                 "Data (chunk 1/5 [32768])", w);
            step(t, svc, chunk(1, 5, full(500)), "Data (chunk 2/5 [00500])", w);
            step(t, svc, chunk(2, 5, first_chunk_payload(code::kData, full(96))),
                 "Data (chunk 1/5 [00100])", w + ", then a new one");
        }
        {
            TcpConnection &t = cap.connection();
            const std::string w = "empty chunks when idle";
            step(t, svc, header(1, 0, 4), "Data (chunk 1/4 [00000])", w);
            step(t, svc, header(2, 0, 4), "Data (chunk 1/4 [00000])", w);
        }
        {
            TcpConnection &t = cap.connection();
            const std::string w = "an empty chunk inside a transfer counts";
            step(t, svc, chunk(1, 3, first_chunk_payload(code::kData, full(32764))),
                 "Data (chunk 1/3 [32768])", w);
            step(t, svc, header(1, 0, 3), "Data (chunk 2/3 [00000])", w);
            step(t, svc, message(2, code::kCltReady), "CltReady", w + ", and was closed by it");
        }
        {
            TcpConnection &t = cap.connection();
            const std::string w = "S = 0 ends only at a short chunk";
            step(t, svc, chunk(1, 0, first_chunk_payload(code::kData, full(32764))),
                 "Data (chunk 1/0 [32768])", w);
            step(t, svc, chunk(1, 0, full(32768)), "Data (chunk 2/0 [32768])", w);
            step(t, svc, chunk(1, 0, full(10)), "Data (chunk 3/0 [00010])", w);
            step(t, svc, chunk(2, 0, first_chunk_payload(code::kData, full(6))),
                 "Data (chunk 1/0 [00010])", w);
        }
        {
            TcpConnection &t = cap.connection();
            const std::string w = "first chunk whose code is not a data code";
            first_code_not_data =
                step(t, svc, chunk(1, 2, first_chunk_payload(code::kSvcInit, full(32764))),
                     "Data (chunk 1/2 [32768])", w);
            // Its continuation starts with bytes that form a data code.
            Bytes rest;
            append_le32(rest, 0x03000007);
            append(rest, full(96));
            continuation_with_code = step(t, svc, chunk(1, 2, rest), "Data (chunk 2/2 [00100])", w);
        }
        {
            TcpConnection &t = cap.connection();
            const std::string w = "a whole message ends an open transfer";
            step(t, svc, chunk(1, 3, first_chunk_payload(code::kData, full(32764))),
                 "Data (chunk 1/3 [32768])", w);
            step(t, svc, message(2, code::kSvcWait), "SvcWait", w);
            step(t, svc, chunk(3, 3, first_chunk_payload(code::kData, full(32764))),
                 "Data (chunk 1/3 [32768])", w);
            step(t, svc, keepalive_pdu(keepalive::kIdle), "IDLE", w + " (a keep-alive too)");
            step(t, svc, chunk(4, 3, first_chunk_payload(code::kData, full(32764))),
                 "Data (chunk 1/3 [32768])", w);
        }
        {
            TcpConnection &t = cap.connection();
            const std::string w = "the peer's keep-alive leaves a transfer alone";
            step(t, svc, chunk(1, 3, first_chunk_payload(code::kData, full(32764))),
                 "Data (chunk 1/3 [32768])", w);
            step(t, Side::Client, keepalive_pdu(keepalive::kWdog), "WDOG", w);
            step(t, Side::Client, message(2, code::kCltReady), "CltReady", w);
            step(t, svc, chunk(1, 3, full(32768)), "Data (chunk 2/3 [32768])", w);
            step(t, svc, chunk(1, 3, full(5)), "Data (chunk 3/3 [00005])", w);
        }
        {
            TcpConnection &a = cap.connection();
            TcpConnection &b = cap.connection();
            const std::string w = "two connections interleave their transfers";
            step(a, svc, chunk(1, 3, first_chunk_payload(code::kData, full(32764))),
                 "Data (chunk 1/3 [32768])", w);
            step(b, svc, chunk(1, 4, first_chunk_payload(code::kData, full(32764))),
                 "Data (chunk 1/4 [32768])", w);
            step(a, svc, chunk(1, 3, full(32768)), "Data (chunk 2/3 [32768])", w);
            step(b, svc, chunk(1, 4, full(32768)), "Data (chunk 2/4 [32768])", w);
            step(a, svc, chunk(1, 3, full(7)), "Data (chunk 3/3 [00007])", w);
            step(b, svc, chunk(1, 4, full(32768)), "Data (chunk 3/4 [32768])", w);
            step(b, svc, chunk(1, 4, full(32768)), "Data (chunk 4/4 [32768])", w);
        }
        {
            TcpConnection &t = cap.connection();
            const std::string w = "a chunk and a message share a segment";
            step(t, svc, chunk(1, 2, first_chunk_payload(code::kData, full(32764))),
                 "Data (chunk 1/2 [32768])", w);
            Bytes both = chunk(1, 2, full(9));
            append(both, message(2, code::kSvcDone));
            step(t, svc, both, "Data (chunk 2/2 [00009]), SvcDone", w);
        }
        {
            TcpConnection &t = cap.connection();
            const std::string w = "the capture ends inside a transfer";
            step(t, svc, chunk(1, 3, first_chunk_payload(code::kData, full(32764))),
                 "Data (chunk 1/3 [32768])", w);
            step(t, svc, chunk(1, 3, full(32768)), "Data (chunk 2/3 [32768])", w);
        }
        path = cap.finish();
    }
};

constexpr auto capture = made_once<TrackingCapture>;

class Tracking : public BothPassesOf<TrackingCapture> {};

TEST_P(Tracking, MessagesAndKeepAlivesAreNamed)
{
    for (const Expect &e : capture().names) {
        const Frame &f = d().frame(e.frame);
        EXPECT_EQ(f.info_column, e.info) << e.what;
        EXPECT_EQ(f.protocol_column, "KSM XML") << e.what;
    }
}

TEST_P(Tracking, ChunkedTransfersAreCountedPerDirection)
{
    for (const Expect &e : capture().sequences)
        EXPECT_EQ(d().frame(e.frame).info_column, e.info) << e.what << " (frame " << e.frame << ")";
}

// The body follows the code that tracking chose, not the chunk's own bytes.
TEST_P(Tracking, FirstChunkWithoutDataCodeIsDecodedAsPlainData)
{
    const Frame &f = d().frame(capture().first_code_not_data);
    ASSERT_NE(f.field("kestrom.msg.code"), nullptr);
    EXPECT_EQ(f.field("kestrom.msg.code")->show, "0x00100001");
    EXPECT_EQ(f.field("kestrom.cnx.inf"), nullptr); // no SvcInit body
    ASSERT_NE(f.field("kestrom.data"), nullptr);
    EXPECT_EQ(f.field("kestrom.data")->size, 32764);
}

// A continuation carries body bytes only: bytes that happen to look like a
// code are data, in the tree as in the document.
TEST_P(Tracking, ContinuationIsDecodedWithItsTransfersCode)
{
    const Frame &f = d().frame(capture().continuation_with_code);
    EXPECT_EQ(f.field("kestrom.msg.code"), nullptr);
    ASSERT_NE(f.field("kestrom.data"), nullptr);
    EXPECT_EQ(f.field("kestrom.data")->pos - f.field("kestrom.pdu")->pos, 16);
    EXPECT_EQ(f.field("kestrom.data")->size, 100);
}

KESTROM_WELL_FORMED(Tracking);
KESTROM_ON_BOTH_PASSES(Tracking);

// The Info text of a frame of many PDUs: each PDU's name after the one
// before, as far as the host's column holds (4095 characters), however many
// PDUs follow; and what the host adds between them stays in its place.
struct DenseCapture {
    std::string path;
    std::vector<Expect> frames;

    static std::string joined(const std::string &name, std::size_t count)
    {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += (i ? ", " : "") + name;
        return text.substr(0, 4095);
    }

    DenseCapture()
    {
        CaseCapture cap("dense.pcap");
        const Side svc = Side::Service;
        // The most keep-alives a segment holds.
        Bytes keepalives;
        for (int i = 0; i < 4093; ++i)
            append(keepalives, keepalive_pdu(keepalive::kIdle));
        frames.push_back({cap.send(cap.connection(), svc, keepalives), joined("IDLE", 4093),
                          "4093 keep-alives"});
        // One-byte chunks: each a transfer of its own, ended by its shortness.
        Bytes chunks;
        for (int i = 0; i < 200; ++i)
            append(chunks, chunk(1, 65535, bytes_of("x")));
        frames.push_back({cap.send(cap.connection(), svc, chunks),
                          joined("Data (chunk 1/65535 [00001])", 200), "200 one-byte chunks"});
        // Just short of full, then one more name that is cut.
        Bytes almost;
        for (int i = 0; i < 682; ++i)
            append(almost, keepalive_pdu(keepalive::kWdog));
        append(almost, message(1, code::kSvcWait));
        append(almost, keepalive_pdu(keepalive::kQuit));
        frames.push_back({cap.send(cap.connection(), svc, almost),
                          (joined("WDOG", 682) + ", SvcWait").substr(0, 4095),
                          "a name cut at the column's end"});
        // A malformed PDU between two others: the host's note follows it.
        Bytes malformed = keepalive_pdu(keepalive::kIdle);
        append(malformed, message(1, code::kError, bytes_of("x")));
        append(malformed, keepalive_pdu(keepalive::kQuit));
        frames.push_back({cap.send(cap.connection(), svc, malformed),
                          "IDLE, ERROR[Malformed Packet], QUIT", "the host's note between PDUs"});
        path = cap.finish();
    }
};

class Dense : public BothPassesOf<DenseCapture> {};

TEST_P(Dense, InfoHoldsEveryNameTheColumnHasRoomFor)
{
    for (const Expect &e : made_once<DenseCapture>().frames)
        EXPECT_EQ(d().frame(e.frame).info_column, e.info) << e.what;
}

KESTROM_ON_BOTH_PASSES(Dense);

TEST(TrackingStability, OnePassAndTwoPassAgreeOnEveryFrame)
{
    EXPECT_EQ(decode(capture().path).info_columns(),
              decode(capture().path, two_pass_options()).info_columns());
}

// Decoded alone on the second pass, a middle chunk keeps its first-pass
// number. (With -R, this host numbers frames anew, so the chunk is picked by
// its contents, not by frame.number.)
TEST(TrackingStability, MiddleChunkDecodedAloneKeepsItsNumber)
{
    DecodeOptions alone = two_pass_options();
    alone.read_filter = "kestrom.pdu.seq == " + std::to_string(kMiddleSequence) +
                        " && kestrom.pdu.len == 32768 && !kestrom.msg.code";
    const Decode d = decode(capture().path, alone);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0].info_column, "Data (chunk 2/3 [32768])");
}

// A capture that starts in the middle of a transfer counts from its first chunk.
TEST(TrackingStability, CaptureStartingMidTransferOpensItsOwn)
{
    CaseCapture cap("continuation_only.pcap");
    TcpConnection &t = cap.connection();
    const unsigned frame = cap.send(t, Side::Service, chunk(1, 3, full(32768)));
    const std::string path = cap.finish();
    EXPECT_EQ(decode(path).frame(frame).info_column, "Data (chunk 1/3 [32768])");
}

// The host's TCP says in a flow's private flags that it saw the direction's
// SYN (or SYN-ACK), and so where the direction began; the plugin copies
// those bits (ksmxml_host_internals.cpp), as the host does not install the
// header that defines them. With the handshake in the capture, a chunk
// without a code that begins a direction's stream is its transfer's first,
// numbered 1; were the bits wrong, nothing would show where the direction
// began, and it could not be numbered. In relative and absolute sequence
// numbers, the second reading the base the SYN carried.
TEST(TrackingHost, HostTcpFlowFlagsForASeenSyn)
{
    struct FlagCase {
        Side from;
        const char *flag;
    };
    const FlagCase kFlagCases[] = {
        {Side::Client, "TCP's flow flag for a seen SYN (TCP_S_SAW_SYN, taken as 0x02)"},
        {Side::Service, "TCP's flow flag for a seen SYN-ACK (TCP_S_SAW_SYNACK, taken as 0x04)"},
    };
    CaseCapture cap("start_from_syn.pcap");
    std::vector<std::pair<const FlagCase *, unsigned>> frames;
    for (const FlagCase &c : kFlagCases) {
        TcpConnection &t = cap.connection();
        frames.emplace_back(&c, cap.send(t, c.from, chunk(1, 3, full(32768))));
    }
    const std::string path = cap.finish();
    for (const bool relative : {true, false}) {
        DecodeOptions options;
        if (!relative)
            options.extra_args = {"-o", "tcp.relative_sequence_numbers:FALSE"};
        const Decode d = decode(path, options);
        for (const auto &[c, frame] : frames)
            EXPECT_EQ(d.frame(frame).info_column, "Data (chunk 1/3 [32768])")
                << c->flag << " does not mean on this host that it took the direction's start "
                << "from the handshake (or TCP's static_flags and base_seq moved), with "
                << (relative ? "relative" : "absolute") << " sequence numbers";
    }
}

} // namespace
