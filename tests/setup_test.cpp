// SPDX-License-Identifier: GPL-2.0-or-later
// The set-up bodies of SvcInit and CltInit, and what a service's
// announcement of encryption or compression does to later data bodies.
#include <gtest/gtest.h>

#include "case_capture.h"
#include "both_passes.h"
#include "tshark_runner.h"

using namespace kestrom::capture;
using namespace kestrom::harness;

namespace {

// Ethernet 14, IPv4 20 and TCP 20 without options, then the PDU header of 16 and the message code
// of 4: a body starts at byte 74. This holds for a PDU that begins its segment.
constexpr int kBody = 14 + 20 + 20 + 16 + 4; // where a body starts in our frames

// Field names of the two expert items, used to look for a warning anywhere in a frame and inside
// the item that carries it.
const char *const kCast = "kestrom.warn.cast";
const char *const kZip = "kestrom.warn.zip";

// Writes one capture in its constructor and keeps the frame number of each message, so the tests
// ask for a frame by its role. The groups use connections of their own, because what a SvcInit
// announces lasts for the rest of its connection.
struct SetupCapture {
    std::string path;
    unsigned svc_plain = 0, data_after_plain = 0;
    unsigned data_before = 0, svc_announce = 0, svc_again = 0;
    unsigned data_service = 0, data_client = 0, error_after = 0, other_connection = 0;
    unsigned empty_date = 0, clt_short = 0, clt_full = 0;

    SetupCapture()
    {
        CaseCapture cap("setup.pcap");
        const Side svc = Side::Service;
        const Side clt = Side::Client;
        {
            TcpConnection &t = cap.connection();
            SvcInit init;
            // The two lowest bits, which the tree shows as card read and write. Encryption and
            // compression stay clear, so the data sent next must draw no warning.
            init.flags = 0x03;
            svc_plain = cap.send(t, svc, message(1, code::kSvcInit, svc_init_body(init)));
            data_after_plain = cap.send(t, svc, message(2, code::kData, bytes_of("<plain/>")));
        }
        {
            TcpConnection &t = cap.connection();
            // t is used again after this call, so connection() must hand out references that stay
            // valid when another connection is added.
            TcpConnection &other = cap.connection();
            // Sent before the announcement. In two passes the announcement is already known when
            // this frame is dissected again, and the frame must still go unwarned.
            data_before = cap.send(t, clt, message(1, code::kData, bytes_of("<early/>")));
            SvcInit init;
            init.flags = flag::kEncrypted | flag::kCompressed;
            svc_announce = cap.send(t, svc, message(2, code::kSvcInit, svc_init_body(init)));
            // A later SvcInit without the bits clears nothing.
            init.flags = 0x03;
            svc_again = cap.send(t, svc, message(3, code::kSvcInit, svc_init_body(init)));
            data_service = cap.send(t, svc, message(4, code::kData, bytes_of("\x01\x02\x03")));
            // The service made the announcement, yet it covers the client's data too, so one body
            // is sent in either direction.
            data_client = cap.send(t, clt, message(5, code::kData, bytes_of("\x04\x05")));
            error_after =
                cap.send(t, svc, message(6, code::kError, error_body(1, "a", "d", bytes_of("zz"))));
            // Sent after t has announced both, on a connection with no SvcInit: it would draw
            // warnings if the state were kept for the whole capture.
            other_connection = cap.send(other, svc, message(7, code::kData, bytes_of("<other/>")));
        }
        {
            TcpConnection &t = cap.connection();
            SvcInit init;
            // An empty text leaves a length of 0 with no bytes after it, and the next length
            // follows at once.
            init.date = "";
            empty_date = cap.send(t, svc, message(1, code::kSvcInit, svc_init_body(init)));
        }
        {
            TcpConnection &t = cap.connection();
            CltInit init;
            init.user = "alice";
            init.password = "";
            // Four different bytes make the byte order visible: read as little-endian they give
            // 16909060, and any other order gives another number.
            init.build = 0x01020304;
            init.xml_characters = 1;
            init.xml_end_line = 0;
            init.xml_major = 0x0102;
            init.xml_minor = 0x0304;
            clt_short = cap.send(t, clt, message(1, code::kCltInit, clt_init_body(init)));
            // The default values, with a password that is not empty, in contrast to the message
            // before.
            clt_full = cap.send(t, clt, message(2, code::kCltInit, clt_init_body(CltInit{})));
        }
        // The file is complete once finish() returns, so it must follow the last send.
        path = cap.finish();
    }
};

constexpr auto capture = made_once<SetupCapture>;

// Gives the tests the decode through d(), once per pass mode. Tests look up a frame number in
// capture() and then read that frame here.
class Setup : public BothPassesOf<SetupCapture> {
protected:
    const Field &body(unsigned frame) const
    {
        const Field *b = d().frame(frame).field("kestrom.msg.data");
        // Throwing lets callers take a reference and skip a null check. GoogleTest reports the
        // exception as a failure of the running test and goes on with the next. The reference
        // points into the decode and must not outlive it.
        if (b == nullptr)
            throw std::runtime_error("no message data in frame " + std::to_string(frame));
        return *b;
    }
    bool warned(unsigned frame, const char *warning) const
    {
        // The warning lies several levels down, under the _ws.expert of an item in the message
        // data, so this relies on field() searching nested items.
        return d().frame(frame).field(warning) != nullptr;
    }
};

TEST_P(Setup, FlagItemsShowEachBitOfTheFlagsWord)
{
    const Field &b = body(capture().svc_plain);
    const Field *flags = b.find("kestrom.cnx.inf");
    ASSERT_NE(flags, nullptr);
    EXPECT_EQ(flags->showname, "Connect. flags: 0x00000003");
    EXPECT_EQ(flags->pos, kBody);
    EXPECT_EQ(flags->size, 4);
    struct Bit {
        const char *name;
        const char *show;
    };
    // In the order the tree lists them. The word is 0x03, so the first two are set and the other
    // three are not.
    const Bit bits[] = {{"kestrom.crd.rd", "1"},
                        {"kestrom.crd.wr", "1"},
                        {"kestrom.svc.cnf", "0"},
                        {"kestrom.msg.enc", "0"},
                        {"kestrom.msg.cmp", "0"}};
    // Stops here on a wrong count, since the loop below indexes the children by position.
    ASSERT_EQ(flags->children.size(), std::size(bits));
    for (std::size_t i = 0; i < std::size(bits); ++i) {
        const Field &item = flags->child(i);
        EXPECT_EQ(item.name, bits[i].name);
        // 4.0 shows a boolean as 1 or 0; later hosts as True or False.
        const bool set = item.show == "1" || item.show == "True";
        EXPECT_EQ(set, bits[i].show[0] == '1') << item.name << ": " << item.show;
        // A bit's item covers the whole 4-byte word it is taken from, so position and size equal
        // those of the parent.
        EXPECT_EQ(item.pos, kBody) << item.name;
        EXPECT_EQ(item.size, 4) << item.name;
    }
    EXPECT_NE(flags->child(0).showname.find("Can read  card: True"), std::string::npos);
}

TEST_P(Setup, ServiceBodyInOrder)
{
    const Field &b = body(capture().svc_plain);
    std::vector<std::string> names;
    for (const Field &c : b.children)
        names.push_back(c.name);
    // Comparing the full list fixes the order and rules out extra items as well as missing ones.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "kestrom.cnx.inf", "kestrom.sft.maj", "kestrom.sft.min", "kestrom.prt.maj",
                         "kestrom.prt.min", "kestrom.bld.id", "kestrom.dat.len", "kestrom.dat.val",
                         "kestrom.tim.len", "kestrom.tim.val", "kestrom.sft.len", "kestrom.sft.nam",
                         "kestrom.crd.len", "kestrom.crd.nam"}));
    // The frame was sent with other flags than these defaults. The flags word has a fixed width,
    // so the remaining values and the total size still apply.
    const SvcInit defaults;
    EXPECT_EQ(b.find("kestrom.sft.maj")->showname, "Soft maj. rev.: 02");
    // The flags take 4 bytes, then come one-byte revisions: software major at 4, minor at 5,
    // protocol major at 6 and minor at 7.
    EXPECT_EQ(b.find("kestrom.prt.min")->pos, kBody + 7);
    EXPECT_EQ(b.find("kestrom.bld.id")->showname, "Server build  : 4711");
    EXPECT_EQ(b.find("kestrom.dat.val")->show, defaults.date);
    EXPECT_EQ(b.find("kestrom.tim.len")->showname, "Time      (ln): 8");
    EXPECT_EQ(b.find("kestrom.sft.nam")->show, defaults.software);
    const Field *card = b.find("kestrom.crd.nam");
    EXPECT_EQ(card->show, defaults.card_type);
    // The last item must end exactly where the body does, so no byte is left undecoded and none is
    // read past the end.
    EXPECT_EQ(card->pos + card->size, kBody + static_cast<int>(svc_init_body(defaults).size()));
}

TEST_P(Setup, EmptyDateIsFollowedByTheTimeLength)
{
    const Field &b = body(capture().empty_date);
    // A length of 0 gets no value item at all, not an empty one.
    EXPECT_EQ(b.find("kestrom.dat.val"), nullptr);
    const Field *date = b.find("kestrom.dat.len");
    const Field *time = b.find("kestrom.tim.len");
    ASSERT_NE(date, nullptr);
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(date->show, "0");
    // With no text between them, the Time length starts right after the 4 bytes of the Date
    // length.
    EXPECT_EQ(time->pos, date->pos + 4);
}

TEST_P(Setup, ClientBodyWithEmptyPassword)
{
    const Field &b = body(capture().clt_short);
    EXPECT_EQ(b.find("kestrom.usr.nam")->show, "alice");
    EXPECT_EQ(b.find("kestrom.pwd.len")->show, "0");
    EXPECT_EQ(b.find("kestrom.pwd.nam"), nullptr);
    struct Item {
        const char *name;
        int offset; // from the body's start
        int size;
        const char *showname;
    };
    // The offsets follow from the two texts before them: a 4-byte length and the 5 letters of
    // "alice" end at 9, and the empty password's length ends at 13. From there the widths add up:
    // 13 + 1 + 1 + 4 = 19 for the first XML item.
    const Item items[] = {
        {"kestrom.sft.maj", 13, 1, "Soft maj. rev.: 03"},
        {"kestrom.sft.min", 14, 1, "Soft min. rev.: 01"},
        {"kestrom.bld.id", 15, 4, "Server build  : 16909060"}, // 04 03 02 01, little-endian
        {"kestrom.xml.hdr", 19, 1, "XML Header    : True"},
        {"kestrom.xml.ind", 20, 1, "XML Indented  : False"},
        {"kestrom.xml.enc", 21, 4, "XML Characters: UTF-8 (0x00000001)"},
        {"kestrom.xml.eol", 25, 4, "XML End line  : CR/LF (0x00000000)"},
        {"kestrom.xml.maj", 29, 2, "XML major rev.: 0x0102"}, // big-endian
        {"kestrom.xml.min", 31, 2, "XML minor rev.: 0x0304"},
    };
    for (const Item &i : items) {
        const Field *f = b.find(i.name);
        ASSERT_NE(f, nullptr) << i.name;
        EXPECT_EQ(f->pos, kBody + i.offset) << i.name;
        EXPECT_EQ(f->size, i.size) << i.name;
        EXPECT_EQ(f->showname, i.showname) << i.name;
    }
    // Nothing may follow the XML minor revision, which closes the body.
    EXPECT_EQ(b.children.back().name, "kestrom.xml.min");
}

// An analyser shows the password as it crossed the wire.
TEST_P(Setup, PasswordIsShownAsSent)
{
    EXPECT_EQ(body(capture().clt_full).find("kestrom.pwd.nam")->show, CltInit{}.password);
}

TEST_P(Setup, ClearFlagsLeaveDataBodiesUnwarned)
{
    EXPECT_FALSE(warned(capture().data_after_plain, kCast));
    EXPECT_FALSE(warned(capture().data_after_plain, kZip));
}

TEST_P(Setup, AnnouncementWarnsLaterDataBodiesOfItsConnectionOnly)
{
    const SetupCapture &c = capture();
    // Data from the service, data from the client and the data part of an Error: all three come
    // after the announcement on the same connection.
    for (unsigned frame : {c.data_service, c.data_client, c.error_after}) {
        EXPECT_TRUE(warned(frame, kCast)) << "frame " << frame;
        EXPECT_TRUE(warned(frame, kZip)) << "frame " << frame;
    }
    // Data sent too early, data of another connection, and the SvcInit messages themselves, which
    // carry no data body to warn about.
    for (unsigned frame : {c.data_before, c.other_connection, c.svc_announce, c.svc_again}) {
        EXPECT_FALSE(warned(frame, kCast)) << "frame " << frame;
        EXPECT_FALSE(warned(frame, kZip)) << "frame " << frame;
    }
}

// The warnings sit under Message Data, before the data, over the whole PDU;
// the data itself, ciphertext or compressed, is shown as bytes.
TEST_P(Setup, WarningsCoverTheWholePdu)
{
    const Field &b = body(capture().data_service);
    // Two warnings and the data. The indexes used below depend on this count.
    ASSERT_EQ(b.children.size(), 3u);
    const char *const texts[] = {"Warning: CAST encrypted data", "Warning: ZIP compressed data"};
    const char *const names[] = {kCast, kZip};
    for (std::size_t i = 0; i < 2; ++i) {
        const Field &warning = b.child(i);
        EXPECT_EQ(warning.show, texts[i]);
        EXPECT_EQ(warning.size, 16 + 4 + 3); // the whole PDU
        // The host hangs its own _ws.expert item under the item that is warned about. Severity and
        // group are what its Expert Information sorts by, so they are checked along with the
        // field.
        const Field *expert = warning.find("_ws.expert");
        ASSERT_NE(expert, nullptr);
        EXPECT_NE(expert->find(names[i]), nullptr);
        EXPECT_EQ(expert->find("_ws.expert.severity")->showname, "Severity level: Warning");
        EXPECT_EQ(expert->find("_ws.expert.group")->showname, "Group: Undecoded");
    }
    EXPECT_EQ(b.child(2).name, "kestrom.data.bytes");
    EXPECT_EQ(b.child(2).size, 3);
}

KESTROM_WELL_FORMED(Setup);
// GoogleTest does not run a TEST_P suite that has no instantiation, so the tests above depend on
// this line.
KESTROM_ON_BOTH_PASSES(Setup);

// A length prefix that runs past its PDU ends the decode there.
TEST(SetupFaults, LengthPastThePduIsMalformedAndDoesNotSpread)
{
    struct Case {
        const char *what;
        // Zero is not sent as a length: the loop replaces it with 5, one more than the 4 bytes of
        // text that follow.
        std::uint32_t date_length;
    };
    // The two large values test the arithmetic as well. Read as signed 32-bit numbers they are -1
    // and the lowest value there is, and added to an offset they can wrap round to something that
    // looks in range.
    const Case cases[] = {
        {"all ones", 4294967295U}, {"one past the end", 0}, {"2^31", 2147483648U}};
    CaseCapture cap("setup_faults.pcap");
    std::vector<std::pair<unsigned, unsigned>> frames;
    for (const Case &k : cases) {
        TcpConnection &t = cap.connection();
        Bytes b = svc_init_body(SvcInit{});
        // Keeps the flags (4), the four one-byte revisions and the build number (4), and cuts just
        // before the Date length so that a false one can be put there.
        b.resize(12);
        // What remains after the Date length is 4 bytes of text.
        append_le32(b, k.date_length != 0 ? k.date_length : 5);
        append_text(b, "2026");
        const unsigned bad = cap.send(t, Side::Service, message(1, code::kSvcInit, b));
        // A sound message on the same connection, to show that the bad length costs its own PDU
        // and not the ones after it.
        const unsigned next = cap.send(t, Side::Service, message(2, code::kSvcWait));
        frames.emplace_back(bad, next);
    }
    const std::string path = cap.finish();
    for (bool two_pass : {false, true}) {
        DecodeOptions o;
        o.two_pass = two_pass;
        const Decode d = decode(path, o);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Frame &bad = d.frame(frames[i].first);
            EXPECT_TRUE(bad.malformed()) << cases[i].what;
            // Items read before the fault stay in the tree, up to and including the length itself.
            // The value it promises must be missing.
            ASSERT_NE(bad.field("kestrom.dat.len"), nullptr) << cases[i].what;
            EXPECT_NE(bad.field("kestrom.bld.id"), nullptr) << cases[i].what;
            EXPECT_EQ(bad.field("kestrom.dat.val"), nullptr) << cases[i].what;
            // The message name was written before the decode stopped, and the host appends its
            // marker directly to it.
            EXPECT_EQ(bad.info_column, "SvcInit[Malformed Packet]");
            const Frame &next = d.frame(frames[i].second);
            EXPECT_FALSE(next.malformed()) << cases[i].what;
            EXPECT_EQ(next.info_column, "SvcWait") << cases[i].what;
        }
    }
}

} // namespace
