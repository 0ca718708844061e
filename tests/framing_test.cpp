// SPDX-License-Identifier: GPL-2.0-or-later
// Framing of the TCP stream into PDUs: PDUs sharing a segment, PDUs split
// over segments, the length rule, and PDUs without the magic.
#include <gtest/gtest.h>

#include "kestrom_pdu.h"
#include "tcp_connection.h"
#include "both_passes.h"
#include "tshark_runner.h"

using namespace kestrom::capture;
using namespace kestrom::harness;

namespace {

// Offset of the TCP payload in our frames (Ethernet, IPv4, TCP headers).
constexpr int kPayloadPos = 14 + 20 + 20;

struct FramingCapture {
    std::string path = scratch_path("framing.pcap");
    unsigned two_in_one = 0;      // CltReady and a data message in one segment
    unsigned split_first = 0;     // the first of three segments of one PDU
    unsigned keepalive = 0;       // a 16-byte PDU
    unsigned high_halves = 0;     // Length and Segment with high halves set
    unsigned wrong_magic = 0;     // a PDU without the magic, alone
    unsigned magic_then_good = 0; // a PDU without the magic, then a good one
    unsigned before_cut = 0;      // last whole PDU before a PDU the capture cuts short
    unsigned cut = 0;             // frame holding the start of the cut PDU

    FramingCapture()
    {
        PcapFile file(path);
        unsigned n = 0;
        auto connection = [&]() {
            TcpConnection tcp(file, client_endpoint(++n), service_endpoint());
            tcp.open();
            return tcp;
        };
        auto last = [&]() { return static_cast<unsigned>(file.frames_written()); };

        {
            TcpConnection tcp = connection();
            Bytes both = message(1, code::kCltReady);
            append(both, message(2, code::kData, bytes_of("<a/>")));
            tcp.send(Side::Client, both);
            two_in_one = last();
        }
        {
            TcpConnection tcp = connection();
            tcp.send_split(Side::Client, message(3, code::kData, Bytes(100, 'x')), {10, 60});
            split_first = last() - 2;
        }
        {
            TcpConnection tcp = connection();
            tcp.send(Side::Service, keepalive_pdu(keepalive::kIdle));
            keepalive = last();
        }
        {
            TcpConnection tcp = connection();
            // Length 0x0001_0010 frames 16 payload bytes; Segment 0x0007_0001 is whole.
            Bytes odd = header(4, 0x00010010, 0x00070001);
            append_le32(odd, code::kCltReady);
            append(odd, Bytes(12, 0));
            append(odd, message(5, code::kSvcDone));
            tcp.send(Side::Client, odd);
            high_halves = last();
        }
        {
            TcpConnection tcp = connection();
            Bytes bad = header(6, 4, 1, 0x11223344);
            append_le32(bad, code::kCltReady);
            tcp.send(Side::Client, bad);
            wrong_magic = last();
            append(bad, message(7, code::kCltReady));
            tcp.send(Side::Client, bad);
            magic_then_good = last();
        }
        {
            TcpConnection tcp = connection();
            tcp.send(Side::Client, message(8, code::kCltReady));
            before_cut = last();
            Bytes cut_short = header(9, 1000, 1);
            append(cut_short, Bytes(50, 'y'));
            tcp.send(Side::Client, cut_short);
            cut = last();
            tcp.close();
        }
        file.close();
    }
};

constexpr auto capture = made_once<FramingCapture>;

class Framing : public BothPassesOf<FramingCapture> {};

TEST_P(Framing, TwoPdusInOneSegmentAreFramedByTheirOwnLength)
{
    const Frame &f = d().frame(capture().two_in_one);
    const auto types = f.fields("kestrom.pdu.typ");
    const auto lengths = f.fields("kestrom.pdu.len");
    ASSERT_EQ(types.size(), 2u);
    ASSERT_EQ(lengths.size(), 2u);
    EXPECT_EQ(types[0]->pos, kPayloadPos);
    EXPECT_EQ(types[1]->pos, kPayloadPos + 16 + 4);
    EXPECT_EQ(lengths[0]->show, "4");
    EXPECT_EQ(lengths[1]->show, "8");
    EXPECT_EQ(f.protocol_column, "KSM XML");
    EXPECT_EQ(f.info_column, "CltReady, DATA");
}

TEST_P(Framing, OnePduOverThreeSegmentsIsDecodedWhereItEnds)
{
    const unsigned first = capture().split_first;
    EXPECT_EQ(d().frame(first).field("ksmxml"), nullptr);
    EXPECT_EQ(d().frame(first + 1).field("ksmxml"), nullptr);
    const Frame &f = d().frame(first + 2);
    EXPECT_EQ(f.protocol_column, "KSM XML");
    EXPECT_EQ(f.info_column, "DATA");
    ASSERT_NE(f.field("kestrom.pdu.len"), nullptr);
    EXPECT_EQ(f.field("kestrom.pdu.len")->show, "104");
    ASSERT_NE(f.field("kestrom.data"), nullptr);
    EXPECT_EQ(f.field("kestrom.data")->show, std::string(100, 'x'));
    EXPECT_FALSE(f.malformed());
}

TEST_P(Framing, SixteenBytePduIsComplete)
{
    const Frame &f = d().frame(capture().keepalive);
    EXPECT_EQ(f.protocol_column, "KSM XML");
    EXPECT_EQ(f.info_column, "IDLE");
    EXPECT_NE(f.field("kestrom.pdu"), nullptr);
    EXPECT_EQ(f.field("kestrom.msg"), nullptr);
}

TEST_P(Framing, HighHalvesOfLengthAndSegmentPlayNoPart)
{
    const Frame &f = d().frame(capture().high_halves);
    EXPECT_EQ(f.info_column, "CltReady, SvcDone");
    const auto lengths = f.fields("kestrom.pdu.len");
    const auto segments = f.fields("kestrom.pdu.seg");
    ASSERT_EQ(lengths.size(), 2u);
    EXPECT_EQ(lengths[0]->show, "65552"); // shown as the whole 32-bit word
    EXPECT_EQ(segments[0]->show, "458753");
    EXPECT_EQ(f.fields("kestrom.pdu.typ")[1]->pos, kPayloadPos + 32);
}

TEST_P(Framing, WrongMagicNamesTheProtocolAndNothingElse)
{
    const Frame &f = d().frame(capture().wrong_magic);
    EXPECT_EQ(f.protocol_column, "KSM XML");
    EXPECT_EQ(f.field("kestrom.pdu"), nullptr);
    EXPECT_EQ(f.field("kestrom.msg"), nullptr);
    // The Info column keeps the host's own text for the segment.
    EXPECT_NE(f.info_column.find("33234 [PSH, ACK]"), std::string::npos) << f.info_column;
    EXPECT_FALSE(f.malformed());
}

TEST_P(Framing, PduAfterWrongMagicIsFramedAndDecoded)
{
    const Frame &f = d().frame(capture().magic_then_good);
    EXPECT_EQ(f.info_column, "CltReady");
    const auto types = f.fields("kestrom.pdu.typ");
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0]->pos, kPayloadPos + 20);
}

TEST_P(Framing, PduLongerThanTheCaptureDoesNoHarm)
{
    EXPECT_EQ(d().frame(capture().before_cut).info_column, "CltReady");
    const Frame &cut = d().frame(capture().cut);
    EXPECT_EQ(cut.field("kestrom.pdu"), nullptr);
    EXPECT_FALSE(cut.malformed());
}

KESTROM_WELL_FORMED(Framing);
KESTROM_ON_BOTH_PASSES(Framing);

} // namespace
