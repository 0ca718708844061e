// SPDX-License-Identifier: GPL-2.0-or-later
// The protocol tree: items, parents, byte ranges, byte orders and texts of
// the header, the message code, and the Error and data bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "case_capture.h"
#include "both_passes.h"
#include "tshark_runner.h"

using namespace kestrom::capture;
using namespace kestrom::harness;

namespace {

// Where the TCP payload starts in our frames.
constexpr int kPayload = 14 + 20 + 20;

const std::string kXml = "<order id=\"42\"><item sku=\"A-1\"/></order>";

struct TreeCapture {
    std::string path;
    unsigned keepalive_quit = 0, keepalive_wdog = 0, clt_ready = 0, xml = 0, sequence_max = 0;
    unsigned error_with_data = 0, error_exact = 0, not_a_code = 0, svc_done = 0;
    unsigned short_tail = 0, after_short_tail = 0;
    // Data with control characters, a Latin-1 byte, a NUL; then bodies long
    // enough to be read eight bytes at a time, with a Latin-1 byte in the
    // second eight and a NUL in the first.
    std::vector<unsigned> eight_bit;
    // Texts longer than a label holds, each sent twice: as it is and with a
    // Latin-1 byte at its end, past what the label shows.
    std::vector<std::pair<unsigned, unsigned>> long_text;
    std::vector<std::string> long_texts;

    TreeCapture()
    {
        CaseCapture cap("tree.pcap");
        const Side svc = Side::Service;
        keepalive_quit = cap.send(cap.connection(), svc, keepalive_pdu(keepalive::kQuit));
        keepalive_wdog = cap.send(cap.connection(), svc, keepalive_pdu(keepalive::kWdog));
        clt_ready = cap.send(cap.connection(), Side::Client, message(0, code::kCltReady));
        xml = cap.send(cap.connection(), Side::Client, message(12, code::kData, bytes_of(kXml)));
        sequence_max = cap.send(cap.connection(), svc, message(4294967292U, code::kSvcWait));
        error_with_data =
            cap.send(cap.connection(), svc,
                     message(5, code::kError,
                             error_body(4711, "Card not present", "No card in slot 2.",
                                        bytes_of("0123456789"))));
        error_exact =
            cap.send(cap.connection(), svc,
                     message(6, code::kError, error_body(17, "Busy", "Try again later.")));
        not_a_code = cap.send(cap.connection(), svc, message(7, 0x01000000, bytes_of("tail")));
        svc_done = cap.send(cap.connection(), svc, message(8, code::kSvcDone));
        Bytes latin1_late = bytes_of("0123456789ab!!!!");
        latin1_late[11] = 0xE9;
        Bytes nul_early = bytes_of("xy_0123456789abc");
        nul_early[2] = 0;
        for (const Bytes &body :
             {Bytes{'a', 1, 'b', '\t', 'c', '\r', '\n', 'd'}, Bytes{'c', 'a', 'f', 0xE9, '!'},
              Bytes{'x', 0, 'y'}, latin1_late, nul_early})
            eight_bit.push_back(cap.send(cap.connection(), svc, message(11, code::kData, body)));
        long_texts = {std::string(239, 'a'), std::string(240, 'b'), std::string(600, 'c')};
        std::string controls;
        for (int i = 0; i < 600; ++i)
            controls += i % 7 == 3 ? '\n' : i % 11 == 5 ? '\x01' : i % 13 == 0 ? '\\' : 'd';
        long_texts.push_back(controls);
        // An escape on either side of where the label ends.
        for (std::size_t before = 215; before <= 221; ++before)
            long_texts.push_back(std::string(before, 'e') + '\x01' + std::string(300, 'f'));
        for (const std::string &text : long_texts) {
            Bytes latin1_end = bytes_of(text);
            latin1_end.push_back(0xE9);
            long_text.emplace_back(
                cap.send(cap.connection(), svc, message(11, code::kData, bytes_of(text))),
                cap.send(cap.connection(), svc, message(11, code::kData, latin1_end)));
        }
        {
            TcpConnection &t = cap.connection();
            cap.send(t, svc, chunk(9, 2, first_chunk_payload(code::kData, Bytes(32764, 'x'))));
            short_tail = cap.send(t, svc, chunk(9, 2, bytes_of("ok")));
            after_short_tail = cap.send(t, svc, message(10, code::kSvcDone));
        }
        path = cap.finish();
    }
};

constexpr auto capture = made_once<TreeCapture>;

class Tree : public BothPassesOf<TreeCapture> {
protected:
    const Field &root(unsigned frame) const
    {
        const Field *p = d().frame(frame).protocol("ksmxml");
        if (p == nullptr)
            throw std::runtime_error("no ksmxml tree in frame " + std::to_string(frame));
        return *p;
    }
};

std::vector<std::string> names_of(const Field &f)
{
    std::vector<std::string> out;
    for (const Field &c : f.children)
        out.push_back(c.name);
    return out;
}

void expect_range(const Field *f, int pos, int size, const std::string &what)
{
    ASSERT_NE(f, nullptr) << what;
    EXPECT_EQ(f->pos, pos) << what;
    EXPECT_EQ(f->size, size) << what;
}

TEST_P(Tree, KeepAliveHasRootAndHeaderOnly)
{
    const Field &r = root(capture().keepalive_quit);
    EXPECT_EQ(r.showname, "Kestrom Protocol XML, QUIT"); // the root names its PDU
    expect_range(&r, kPayload, 16, "root");
    ASSERT_EQ(names_of(r), std::vector<std::string>{"kestrom.pdu"});
    const Field &h = r.child(0);
    EXPECT_EQ(h.showname, "Packet header");
    expect_range(&h, kPayload, 16, "header");
    EXPECT_EQ(names_of(h), (std::vector<std::string>{"kestrom.pdu.typ", "kestrom.pdu.seq",
                                                     "kestrom.pdu.len", "kestrom.pdu.seg"}));
    for (int i = 0; i < 4; ++i)
        expect_range(&h.child(static_cast<std::size_t>(i)), kPayload + 4 * i, 4, h.child(i).name);
    EXPECT_EQ(h.child(0).showname, "Type    : Header (0x27832734)");
    EXPECT_EQ(h.child(1).showname, "Sequence: QUIT (4294967294)");
    EXPECT_EQ(h.child(2).showname, "Length  : 0");
    EXPECT_EQ(h.child(3).showname, "Segment : 1");
    EXPECT_EQ(root(capture().keepalive_wdog).find("kestrom.pdu.seq")->showname,
              "Sequence: WDOG (4294967295)");
}

// Collapsed, each PDU's root item still says which message it is.
TEST_P(Tree, RootItemNamesItsPdu)
{
    const struct {
        unsigned frame;
        const char *showname;
    } roots[] = {
        {capture().keepalive_wdog, "Kestrom Protocol XML, WDOG"},
        {capture().clt_ready, "Kestrom Protocol XML, CltReady"},
        {capture().xml, "Kestrom Protocol XML, DATA"},
        {capture().error_exact, "Kestrom Protocol XML, ERROR"},
        {capture().not_a_code, "Kestrom Protocol XML, Unknown command"},
        {capture().short_tail, "Kestrom Protocol XML, Data (chunk 2/2)"},
    };
    for (const auto &r : roots)
        EXPECT_EQ(root(r.frame).showname, r.showname) << "frame " << r.frame;
}

TEST_P(Tree, SequenceNumbersShowAsData)
{
    EXPECT_EQ(root(capture().clt_ready).find("kestrom.pdu.seq")->showname, "Sequence: DATA (0)");
    EXPECT_EQ(root(capture().sequence_max).find("kestrom.pdu.seq")->showname,
              "Sequence: DATA (4294967292)");
}

TEST_P(Tree, CodeOnlyMessageHasNoMessageData)
{
    const Field &r = root(capture().clt_ready);
    EXPECT_EQ(names_of(r), (std::vector<std::string>{"kestrom.pdu", "kestrom.msg"}));
    const Field &msg = r.child(1);
    EXPECT_EQ(msg.showname, "Packet data  ");
    expect_range(&msg, kPayload + 16, 4, "packet data");
    ASSERT_EQ(names_of(msg), std::vector<std::string>{"kestrom.msg.code"});
    expect_range(&msg.child(0), kPayload + 16, 4, "code");
    EXPECT_EQ(msg.child(0).showname, "Message Code: CltIsReady       (0x00200002)");
    EXPECT_EQ(msg.child(0).value, "02002000"); // little-endian on the wire
}

TEST_P(Tree, DoneNamesKeepTheirTabs)
{
    // 4.0 shows the tabs as they are; later hosts escape them in labels.
    const std::string shown = root(capture().svc_done).find("kestrom.msg.code")->showname;
    EXPECT_TRUE(shown == "Message Code: SvcDone\t\t    (0x00100002)" ||
                shown == "Message Code: SvcDone\\t\\t    (0x00100002)")
        << shown;
}

TEST_P(Tree, DataMessageShowsItsTextFromOffset20)
{
    const Field &r = root(capture().xml);
    const Field *data = r.find("kestrom.msg.data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->showname, "Message Data");
    expect_range(data, kPayload + 20, static_cast<int>(kXml.size()), "message data");
    ASSERT_EQ(names_of(*data), std::vector<std::string>{"kestrom.data"});
    const Field &text = data->child(0);
    expect_range(&text, kPayload + 20, static_cast<int>(kXml.size()), "data");
    EXPECT_EQ(text.show, kXml);
    EXPECT_EQ(text.showname, "Data: " + kXml);
    EXPECT_EQ(root(capture().xml).find("kestrom.data.bytes"), nullptr);
}

// Data text is shown as the host shows 8-bit text: control characters
// escaped, a byte above 0x7F as the replacement character, a NUL ending it.
TEST_P(Tree, DataTextIsShownAsTheHostShowsEightBitText)
{
    // The host writes control characters in octal up to 4.0, in hex from 4.2.
    const bool octal = !host_at_least(4, 2);
    const std::string shown[] = {octal ? "Data: a\\001b\\tc\\r\\nd" : "Data: a\\x01b\\tc\\r\\nd",
                                 "Data: caf\xEF\xBF\xBD!", "Data: x",
                                 "Data: 0123456789a\xEF\xBF\xBD!!!!", "Data: xy"};
    for (std::size_t i = 0; i < std::size(shown); ++i) {
        const Field *text = root(capture().eight_bit[i]).find("kestrom.data");
        ASSERT_NE(text, nullptr) << i;
        EXPECT_EQ(text->showname, shown[i]) << i;
        // The value too, which the host does not mend when it shows it:
        // a byte above 0x7F let through would be there as it is.
        if (i > 0) {
            EXPECT_EQ("Data: " + text->show, shown[i]) << i;
        }
    }
}

// A text longer than its label shows is labelled as the host labels any
// text with the same start: here the host's own label of that text with a
// Latin-1 byte after it. Its value is all of it.
TEST_P(Tree, LongDataTextLabelledAsTheHostLabelsItsStart)
{
    for (std::size_t i = 0; i < capture().long_text.size(); ++i) {
        const auto [plain, latin1_end] = capture().long_text[i];
        const Field *text = root(plain).find("kestrom.data");
        const Field *reference = root(latin1_end).find("kestrom.data");
        ASSERT_NE(text, nullptr) << i;
        ASSERT_NE(reference, nullptr) << i;
        EXPECT_EQ(text->showname, reference->showname) << i;
        // 4.0 marks a cut label "[truncated]", later hosts "[…]".
        EXPECT_TRUE(text->showname.rfind("Data [truncated]: ", 0) == 0 ||
                    text->showname.rfind("Data [\u2026]: ", 0) == 0)
            << text->showname;
        EXPECT_EQ(text->size, static_cast<int>(capture().long_texts[i].size())) << i;
        if (capture().long_texts[i].find_first_not_of("abcdef") == std::string::npos) {
            EXPECT_EQ(text->show, capture().long_texts[i]) << i;
        }
    }
}

TEST_P(Tree, ErrorBodyThenData)
{
    const Field *data = root(capture().error_with_data).find("kestrom.msg.data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(names_of(*data), (std::vector<std::string>{"kestrom.err.num", "kestrom.err.abs",
                                                         "kestrom.err.des", "kestrom.data"}));
    const int body = kPayload + 20;
    expect_range(&data->child(0), body, 4, "error id");
    EXPECT_EQ(data->child(0).showname, "Error ID      : 4711"); // big-endian
    EXPECT_EQ(data->child(0).value, "00001267");
    expect_range(&data->child(1), body + 4, 32, "abstract");
    EXPECT_EQ(data->child(1).show, "Card not present");
    expect_range(&data->child(2), body + 36, 256, "description");
    EXPECT_EQ(data->child(2).show, "No card in slot 2.");
    expect_range(&data->child(3), body + 292, 10, "data");
    EXPECT_EQ(data->child(3).show, "0123456789");
}

// An Error body that fills its PDU leaves an empty data text, and is not malformed.
TEST_P(Tree, ErrorBodyFillingThePdu)
{
    const Frame &f = d().frame(capture().error_exact);
    EXPECT_FALSE(f.malformed());
    const Field *data = f.field("kestrom.msg.data");
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->children.size(), 4u);
    expect_range(&data->child(3), kPayload + 20 + 292, 0, "empty data");
    EXPECT_EQ(data->child(3).show, "");
    EXPECT_EQ(f.info_column, "ERROR");
}

TEST_P(Tree, PayloadWithoutCodeIsDataFromOffset16)
{
    const Field &r = root(capture().not_a_code);
    const Field &msg = r.child(1);
    ASSERT_EQ(names_of(msg), std::vector<std::string>{"kestrom.msg.data"});
    expect_range(&msg.child(0), kPayload + 16, 8, "message data");
    expect_range(msg.child(0).find("kestrom.data"), kPayload + 16, 8, "data");
    EXPECT_EQ(d().frame(capture().not_a_code).info_column, "Unknown command");
}

// The last chunk of a message may hold fewer bytes than a code: data, not a fault.
TEST_P(Tree, ShortFinalChunkIsData)
{
    const Frame &f = d().frame(capture().short_tail);
    EXPECT_FALSE(f.malformed());
    EXPECT_EQ(f.info_column, "Data (chunk 2/2 [00002])");
    EXPECT_EQ(f.field("kestrom.msg.code"), nullptr);
    expect_range(f.field("kestrom.data"), kPayload + 16, 2, "data");
    EXPECT_EQ(f.field("kestrom.data")->show, "ok");
    EXPECT_EQ(d().frame(capture().after_short_tail).info_column, "SvcDone");
}

KESTROM_WELL_FORMED(Tree);
KESTROM_ON_BOTH_PASSES(Tree);

// Display filters on header, code, error and data fields pick the right
// frames; one test per filter.
struct FilterCase {
    const char *name;
    const char *filter;
    std::vector<unsigned> (*frames)(const TreeCapture &);
};

// How a case reads in the test list (else as its bytes).
void PrintTo(const FilterCase &c, std::ostream *os)
{
    *os << c.filter;
}

const FilterCase kFilterCases[] = {
    {"ErrorCode", "kestrom.msg.code == 0x00100003",
     [](const TreeCapture &c) {
         return std::vector<unsigned>{c.error_with_data, c.error_exact};
     }},
    {"ErrorNumber", "kestrom.err.num == 4711",
     [](const TreeCapture &c) { return std::vector<unsigned>{c.error_with_data}; }},
    {"DataContains", "kestrom.data contains \"<order\"",
     [](const TreeCapture &c) { return std::vector<unsigned>{c.xml}; }},
    {"Sequence", "kestrom.pdu.seq == 4294967294",
     [](const TreeCapture &c) { return std::vector<unsigned>{c.keepalive_quit}; }},
    {"ErrorAbstract", "kestrom.err.abs == \"Busy\"",
     [](const TreeCapture &c) { return std::vector<unsigned>{c.error_exact}; }},
};

class TreeFilters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(TreeFilters, FindTheirFrames)
{
    const FilterCase &k = GetParam();
    const TreeCapture &c = capture();
    DecodeOptions o;
    o.display_filter = k.filter;
    std::vector<unsigned> got;
    for (const Frame &f : decode(c.path, o).frames)
        got.push_back(f.number);
    EXPECT_EQ(got, k.frames(c)) << k.filter;
}

INSTANTIATE_TEST_SUITE_P(Filters, TreeFilters, ::testing::ValuesIn(kFilterCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Frames of a service whose Length and Segment count have their high halves set.
struct HighHalves {
    unsigned long_length;  // a DATA whose Length has 0x0001 above its 21, then a CltReady
    unsigned long_segment; // an SvcDone whose Segment count has 0x0001 above its 1
};

HighHalves send_high_halves(CaseCapture &cap, TcpConnection &t)
{
    const Side svc = Side::Service;
    Bytes data = header(1, 0x00010000 | 21, 1);
    append_le32(data, code::kData);
    append_text(data, "<a>seventeen b</a>");
    data.pop_back(); // 4 + 17 payload bytes
    append(data, message(2, code::kCltReady));
    const unsigned long_length = cap.send(t, svc, data);
    Bytes done = header(3, 4, 0x00010001);
    append_le32(done, code::kSvcDone);
    return {long_length, cap.send(t, svc, done)};
}

// Only the low halves of Length and Segment count; set high halves are
// shown as they are, and said to be ignored.
TEST(TreeHeader, HighHalvesOfLengthAndSegmentAreIgnoredAndSaidSo)
{
    CaseCapture cap("high_halves.pcap");
    const auto [long_length, long_segment] = send_high_halves(cap, cap.connection());
    const std::string path = cap.finish();
    for (bool two_pass : {false, true}) {
        const Decode &d = decode_once(path, two_pass);
        const Frame &a = d.frame(long_length);
        EXPECT_EQ(a.info_column, "DATA, CltReady");
        EXPECT_EQ(a.field("kestrom.pdu.len")->show, "65557");
        EXPECT_EQ(a.fields("kestrom.warn.length").size(), 1u);
        EXPECT_EQ(a.field("kestrom.data")->size, 17);
        EXPECT_FALSE(a.malformed());
        const Frame &b = d.frame(long_segment);
        EXPECT_EQ(b.info_column, "SvcDone");
        EXPECT_EQ(b.field("kestrom.pdu.seg")->show, "65537");
        EXPECT_EQ(b.fields("kestrom.warn.segment").size(), 1u);
        EXPECT_EQ(b.fields("kestrom.warn.length").size(), 0u);
    }
}

// A display filter alone builds a tree nobody sees, where items nothing asks
// for are not made: each filter must still find its frames in the packet
// list, in one pass and in two, expert entries of the header included.
TEST(TreeFilters, FindTheirFramesInTheListAlone)
{
    CaseCapture cap("list_filters.pcap");
    TcpConnection &t = cap.connection();
    const auto [long_length, long_segment] = send_high_halves(cap, t);
    const unsigned plain =
        cap.send(t, Side::Service, message(4, code::kData, bytes_of("<b>plain</b>")));
    const std::string path = cap.finish();

    struct Case {
        const char *filter;
        std::vector<unsigned> frames;
    };
    const Case cases[] = {
        {"kestrom.warn.length", {long_length}},
        {"kestrom.warn.segment", {long_segment}},
        {"kestrom.pdu.len == 65557", {long_length}},
        {"kestrom.pdu.seg == 65537", {long_segment}},
        {"kestrom.pdu.typ == 0x27832734 && kestrom.pdu.seq == 4", {plain}},
        {"kestrom.msg.code == 0x00200002", {long_length}},
        {"kestrom.msg.data", {long_length, plain}},
        {"kestrom.data contains \"seventeen\"", {long_length}},
        {"kestrom.pdu && !kestrom.msg.data", {long_segment}},
    };
    std::vector<std::vector<std::string>> runs;
    for (const Case &k : cases)
        for (bool two_pass : {false, true}) {
            std::vector<std::string> args = {
                "-r", path, "-o", "gui.column.format:\"No.\",\"%m\"", "-Y", k.filter};
            if (two_pass)
                args.emplace_back("-2");
            runs.push_back(args);
        }
    const std::vector<Result> results = tshark_all(runs);
    std::size_t i = 0;
    for (const Case &k : cases)
        for (bool two_pass : {false, true}) {
            const Result &r = results.at(i++);
            ASSERT_EQ(r.exit_status, 0) << r.err;
            std::vector<unsigned> got;
            std::istringstream in(r.out);
            for (unsigned number = 0; in >> number;)
                got.push_back(number);
            EXPECT_EQ(got, k.frames) << k.filter << (two_pass ? " (two passes)" : "");
        }
}

// Faults inside a PDU: the host marks it malformed, keeps what was added, and
// the next PDU of the connection decodes normally.
TEST(TreeFaults, CutShortPdusAreMalformedAndDoNotSpread)
{
    CaseCapture cap("tree_faults.pcap");
    const Side svc = Side::Service;
    TcpConnection &t = cap.connection();
    // A whole message too short for its code.
    const unsigned two_bytes = cap.send(t, svc, pdu(1, 1, Bytes{0x02, 0x00}));
    const unsigned after_two = cap.send(t, svc, message(2, code::kSvcDone));
    // An Error body that ends inside its Abstract.
    Bytes cut = error_body(99, "Abstract", "");
    cut.resize(4 + 10);
    const unsigned cut_error = cap.send(t, svc, message(3, code::kError, cut));
    const unsigned after_error = cap.send(t, svc, message(4, code::kCltReady));
    // A whole message too short for its code is still a whole message: it
    // ends an open transfer, and the next chunk begins another.
    TcpConnection &u = cap.connection();
    cap.send(u, svc, chunk(5, 3, first_chunk_payload(code::kData, Bytes(32764, 'x'))));
    cap.send(u, svc, pdu(6, 1, Bytes{0x01}));
    const unsigned continued = cap.send(u, svc, chunk(5, 3, Bytes(32768, 'x')));
    const std::string path = cap.finish();

    for (bool two_pass : {false, true}) {
        DecodeOptions o;
        o.two_pass = two_pass;
        const Decode d = decode(path, o);
        EXPECT_TRUE(d.frame(two_bytes).malformed());
        EXPECT_EQ(d.frame(two_bytes).protocol_column, "KSM XML");
        EXPECT_NE(d.frame(two_bytes).info_column.find("[PSH, ACK]"), std::string::npos);
        EXPECT_FALSE(d.frame(after_two).malformed());
        EXPECT_EQ(d.frame(after_two).info_column, "SvcDone");

        const Frame &e = d.frame(cut_error);
        EXPECT_TRUE(e.malformed());
        EXPECT_EQ(e.info_column, "ERROR[Malformed Packet]"); // the host's mark, in every view
        ASSERT_NE(e.field("kestrom.err.num"), nullptr);
        EXPECT_EQ(e.field("kestrom.err.num")->show, "99");
        EXPECT_EQ(e.field("kestrom.err.abs"), nullptr);
        EXPECT_FALSE(d.frame(after_error).malformed());
        EXPECT_EQ(d.frame(after_error).info_column, "CltReady");

        EXPECT_EQ(d.frame(continued).info_column, "Data (chunk 1/3 [32768])");
    }
}

// With the host's TCP reassembly off, a PDU longer than its segment is shown
// as far as the segment goes, and its root item says so; the first such PDU
// of the connection says why. A PDU that fits its segment is shown as ever.
TEST(TreeWithoutTcpReassembly, PduLongerThanItsSegmentIsShownInPart)
{
    CaseCapture cap("tree-unreassembled.pcap");
    const Side svc = Side::Service;
    TcpConnection &t = cap.connection();
    cap.send_mss(t, svc, chunk(9, 2, first_chunk_payload(code::kData, Bytes(32764, 'x'))), 1460);
    const unsigned tail = cap.send(t, svc, chunk(9, 2, bytes_of("ok")));
    cap.send_mss(t, svc, message(10, code::kData, Bytes(3000, 'y')), 1460);
    const std::string path = cap.finish();

    for (bool two_pass : {false, true}) {
        DecodeOptions o;
        o.two_pass = two_pass;
        o.extra_args = {"-o", "tcp.desegment_tcp_streams:FALSE"};
        const Decode d = decode(path, o);
        std::vector<std::string> roots;
        std::vector<const Field *> notes;
        for (const Frame &f : d.frames)
            for (const Field &p : f.protocols)
                if (p.name == "ksmxml") {
                    roots.push_back(p.showname);
                    for (const Field *n : p.find_all("kestrom.note.unreassembled"))
                        notes.push_back(n);
                }
        EXPECT_EQ(roots,
                  (std::vector<std::string>{"Kestrom Protocol XML, Data (chunk 1/2), shown in part",
                                            "Kestrom Protocol XML, Data (chunk 2/2)",
                                            "Kestrom Protocol XML, DATA, shown in part"}));
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0]->showname.find("tcp.desegment_tcp_streams"), std::string::npos);
        EXPECT_EQ(d.frame(tail).info_column, "Data (chunk 2/2 [00002])");
    }

    // Without its sequence analysis the host does not skip the rest of the
    // PDU: those segments reach us as they are, bytes that cannot be followed.
    DecodeOptions o;
    o.extra_args = {"-o", "tcp.desegment_tcp_streams:FALSE", "-o",
                    "tcp.analyze_sequence_numbers:FALSE"};
    const Decode d = decode(path, o);
    std::size_t not_followed = 0;
    for (const Frame &f : d.frames)
        not_followed += f.fields("kestrom.warn.stream").size();
    EXPECT_GT(not_followed, 0u);
}

} // namespace
