// SPDX-License-Identifier: GPL-2.0-or-later
// XML content: whole documents from chunked transfers, the host's XML tree
// after ours, and Export Objects; our own items unchanged by either.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>
#include <tuple>

#include "case_capture.h"
#include "both_passes.h"
#include "tshark_runner.h"

using namespace kestrom::capture;
using namespace kestrom::harness;
namespace fs = std::filesystem;

namespace {

std::string document_of(std::size_t size)
{
    std::string doc = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<catalogue>\n";
    for (unsigned i = 1; doc.size() + 60 < size; ++i)
        doc += "  <card serial=\"KX" + std::to_string(100000 + i) + "\">record</card>\n";
    doc += "</catalogue>\n";
    doc.resize(size, ' ');
    return doc;
}

struct ContentCapture {
    std::string path;
    std::string document = document_of(100000);
    unsigned first_chunk = 0, last_chunk = 0, whole_xml = 0, cut_chunk = 0, encrypted_xml = 0;

    ContentCapture()
    {
        CaseCapture cap("content.pcap");
        const Side svc = Side::Service;
        {
            TcpConnection &t = cap.connection();
            Bytes payload;
            append_le32(payload, code::kData);
            append_text(payload, document);
            Bytes stream;
            for (std::size_t at = 0; at < payload.size(); at += kFullChunk) {
                const std::size_t end = std::min(payload.size(), at + kFullChunk);
                append(stream, chunk(1, 4,
                                     Bytes(payload.begin() + static_cast<std::ptrdiff_t>(at),
                                           payload.begin() + static_cast<std::ptrdiff_t>(end))));
            }
            first_chunk = cap.last_frame() + 1;
            last_chunk = cap.send_mss(t, svc, stream, 1460);
            whole_xml =
                cap.send(t, Side::Client, message(2, code::kData, bytes_of("<ack id=\"1\"/>")));
        }
        {
            TcpConnection &t = cap.connection();
            cut_chunk = cap.send(
                t, svc,
                chunk(1, 3, first_chunk_payload(code::kData, bytes_of(document.substr(0, 32764)))));
            cap.send(t, svc, message(2, code::kSvcDone));
        }
        {
            TcpConnection &t = cap.connection();
            SvcInit init;
            init.flags = flag::kEncrypted;
            cap.send(t, svc, message(1, code::kSvcInit, svc_init_body(init)));
            encrypted_xml =
                cap.send(t, svc, message(2, code::kData, bytes_of("<looks-like-xml/>")));
        }
        path = cap.finish();
    }
};

const ContentCapture &capture()
{
    static const ContentCapture c;
    return c;
}

std::map<std::string, std::string> exported(bool two_pass)
{
    const std::string dir = scratch_path(two_pass ? "objects2" : "objects1");
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    std::vector<std::string> args = {"-r", capture().path, "-q", "--export-objects",
                                     "ksmxml," + dir};
    if (two_pass)
        args.emplace_back("-2");
    const Result r = tshark(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return files_in(dir);
}

class Content : public BothPasses {
protected:
    Decode decoded(const std::string &filter = "") const
    {
        DecodeOptions o;
        o.two_pass = GetParam();
        o.display_filter = filter;
        return decode(capture().path, o);
    }
};

TEST_P(Content, ChunkedDocumentIsExportedWholeAndByteExact)
{
    const ContentCapture &c = capture();
    const auto files = exported(GetParam());
    // Named by connection, direction, frame and code.
    const std::string connection = "10.0.0.1_40001-10.1.0.1_33234-";
    const std::string document =
        connection + "to-client-frame" + std::to_string(c.last_chunk) + "-03000000.xml";
    const std::string ack =
        connection + "to-service-frame" + std::to_string(c.whole_xml) + "-03000000.xml";
    ASSERT_EQ(files.count(document), 1u) << "documents: " << files.size();
    EXPECT_TRUE(files.at(document) == c.document) << "the exported document differs";
    ASSERT_EQ(files.count(ack), 1u);
    EXPECT_EQ(files.at(ack), "<ack id=\"1\"/>");
    EXPECT_EQ(files.size(), 2u); // nothing from the cut transfer or the encrypted connection
}

TEST_P(Content, XmlFiltersFindTheDocument)
{
    std::vector<unsigned> frames;
    for (const Frame &f : decoded("xml.tag contains \"catalogue\"").frames)
        frames.push_back(f.number);
    EXPECT_EQ(frames, std::vector<unsigned>{capture().last_chunk});
}

TEST_P(Content, LastChunkHoldsTheReassembledDocument)
{
    const Decode d = decoded();
    const Frame &last = d.frame(capture().last_chunk);
    EXPECT_EQ(last.protocol_column, "KSM XML");
    EXPECT_EQ(last.info_column, "Data (chunk 4/4 [01700])");
    ASSERT_NE(last.field("kestrom.reassembled.length"), nullptr);
    EXPECT_EQ(last.field("kestrom.reassembled.length")->show, "100000");
    EXPECT_EQ(last.fields("kestrom.fragment").size(), 4u);
    // The host's XML tree comes after ours.
    ASSERT_GE(last.protocols.size(), 2u);
    EXPECT_EQ(last.protocols.back().name, "xml");
    for (const Frame &f : d.frames)
        EXPECT_FALSE(f.malformed()) << "frame " << f.number;
    if (GetParam()) { // a chunk knows where its document ends only on a later pass
        const Decode all = decoded("kestrom.reassembled.in");
        ASSERT_FALSE(all.frames.empty());
        EXPECT_EQ(all.frames.size(), 3u); // the three chunks before the last
        for (const Frame &f : all.frames)
            EXPECT_EQ(f.field("kestrom.reassembled.in")->show,
                      std::to_string(capture().last_chunk));
    }
}

TEST_P(Content, CutTransferAndEncryptedBodiesAreNotHandedOn)
{
    const Decode d = decoded();
    EXPECT_EQ(d.frame(capture().cut_chunk).protocol("xml"), nullptr);
    EXPECT_FALSE(d.frame(capture().cut_chunk).malformed());
    EXPECT_EQ(d.frame(capture().encrypted_xml).protocol("xml"), nullptr);
    EXPECT_NE(d.frame(capture().encrypted_xml).field("kestrom.warn.cast"), nullptr);
    EXPECT_NE(d.frame(capture().whole_xml).protocol("xml"), nullptr);
}

KESTROM_ON_BOTH_PASSES(Content);

// A transfer of one chunk (shorter than a full chunk, so it ends where it
// begins) is a document of its own: handed to the XML dissector and to
// Export Objects as it is, with no list of chunks, no reassembled fields
// and no "Reassembled document" tab, in one frame alone or several in one
// segment, next to a transfer of two chunks that has them.
struct OneChunkCapture {
    std::string path;
    std::vector<std::string> documents = {"<one n=\"1\"/>", "<two/>", "<three>x</three>"};
    unsigned alone = 0, together = 0, pair_last = 0;

    OneChunkCapture()
    {
        CaseCapture cap("one-chunk.pcap");
        TcpConnection &t = cap.connection();
        const Side svc = Side::Service;
        const auto one = [](std::uint32_t seq, const std::string &doc) {
            return chunk(seq, 3, first_chunk_payload(code::kData, bytes_of(doc)));
        };
        alone = cap.send(t, svc, one(1, documents[0]));
        Bytes both = one(2, documents[1]);
        append(both, one(3, documents[2]));
        together = cap.send(t, svc, both);
        Bytes pair;
        for (const Bytes &c : transfer_chunks(4, code::kData, bytes_of(document_of(40000))))
            append(pair, c);
        pair_last = cap.send_mss(t, svc, pair, 1460);
        path = cap.finish();
    }
};

const OneChunkCapture &one_chunk()
{
    static const OneChunkCapture c;
    return c;
}

class OneChunkTransfer : public BothPasses {};

TEST_P(OneChunkTransfer, IsADocumentWithoutTheReassemblysItems)
{
    const OneChunkCapture &c = one_chunk();
    DecodeOptions o;
    o.two_pass = GetParam();
    const Decode d = decode(c.path, o);
    for (unsigned frame : {c.alone, c.together}) {
        const Frame &f = d.frame(frame);
        EXPECT_EQ(f.fields("xml").size(), frame == c.alone ? 1u : 2u) << "frame " << frame;
        EXPECT_TRUE(f.fields("kestrom.fragment").empty()) << "frame " << frame;
        EXPECT_TRUE(f.fields("kestrom.fragments").empty()) << "frame " << frame;
        EXPECT_EQ(f.field("kestrom.reassembled.length"), nullptr) << "frame " << frame;
        EXPECT_EQ(f.field("kestrom.reassembled.in"), nullptr) << "frame " << frame;
        EXPECT_FALSE(f.malformed()) << "frame " << frame;
    }
    ASSERT_NE(d.frame(c.pair_last).field("kestrom.reassembled.length"), nullptr);
    EXPECT_EQ(d.frame(c.pair_last).field("kestrom.reassembled.length")->show, "40000");

    std::vector<std::string> args = {"-r", c.path, "-x"};
    if (GetParam())
        args.emplace_back("-2");
    const Result r = tshark(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::size_t tabs = 0;
    for (std::size_t at = r.out.find("Reassembled document"); at != std::string::npos;
         at = r.out.find("Reassembled document", at + 1))
        ++tabs;
    EXPECT_EQ(tabs, 1u) << "only the transfer of two chunks has one";
}

TEST_P(OneChunkTransfer, IsExportedAsItIs)
{
    const OneChunkCapture &c = one_chunk();
    const std::string dir = scratch_path(GetParam() ? "one-chunk-objects2" : "one-chunk-objects1");
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    std::vector<std::string> args = {"-r", c.path, "-q", "--export-objects", "ksmxml," + dir};
    if (GetParam())
        args.emplace_back("-2");
    const Result r = tshark(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto files = files_in(dir);
    const std::string to = "10.0.0.1_40001-10.1.0.1_33234-to-client-frame";
    ASSERT_EQ(files.count(to + std::to_string(c.alone) + "-03000000.xml"), 1u);
    EXPECT_EQ(files.at(to + std::to_string(c.alone) + "-03000000.xml"), c.documents[0]);
    EXPECT_EQ(files.size(), 4u); // both of the shared frame's share its name
}

KESTROM_ON_BOTH_PASSES(OneChunkTransfer);

// A document larger than 16 MiB is not kept: its chunks still decode, the
// chunk that passes the limit says so, and nothing of it is handed on; the
// next transfer is kept as usual.
TEST(ContentLimit, DocumentOver16MiBIsNotKept)
{
    CaseCapture cap("large.pcap");
    TcpConnection &t = cap.connection();
    const Side svc = Side::Service;
    constexpr unsigned kChunks = 16 * 32 + 2; // just over 16 MiB of body
    Bytes first;
    append_le32(first, code::kData);
    append_text(first, "<big>");
    first.resize(kFullChunk, ' ');
    cap.send_mss(t, svc, chunk(1, kChunks, first), 65000);
    unsigned over = 0;
    for (unsigned k = 2; k < kChunks; ++k) {
        const unsigned frame =
            cap.send_mss(t, svc, chunk(k, kChunks, Bytes(kFullChunk, ' ')), 65000);
        if (over == 0 && k * kFullChunk - 4 > std::size_t{16} * 1024 * 1024)
            over = frame;
    }
    const unsigned last = cap.send(t, svc, chunk(kChunks, kChunks, bytes_of("</big>")));
    cap.send_mss(t, svc, chunk(kChunks + 1, 2, first), 65000);
    const unsigned small = cap.send(t, svc, chunk(kChunks + 2, 2, bytes_of("</big>")));
    const std::string path = cap.finish();

    const std::string dir = scratch_path("large-objects");
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    const Result r = tshark({"-r", path, "-q", "--export-objects", "ksmxml," + dir});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> files;
    for (const auto &entry : fs::directory_iterator(dir))
        files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"10.0.0.1_40001-10.1.0.1_33234-to-client-frame" +
                                              std::to_string(small) + "-03000000.xml"});

    DecodeOptions o;
    o.display_filter = "frame.number == " + std::to_string(over) +
                       " || frame.number == " + std::to_string(last) +
                       " || frame.number == " + std::to_string(small);
    const Decode d = decode(path, o);
    EXPECT_EQ(d.frame(over).fields("kestrom.warn.large").size(), 1u);
    EXPECT_EQ(d.frame(last).info_column, "Data (chunk " + std::to_string(kChunks) + "/" +
                                             std::to_string(kChunks) + " [00006])");
    EXPECT_EQ(d.frame(last).field("kestrom.reassembled.length"), nullptr);
    EXPECT_EQ(d.frame(last).protocol("xml"), nullptr);
    ASSERT_NE(d.frame(small).field("kestrom.reassembled.length"), nullptr);
    EXPECT_EQ(d.frame(small).field("kestrom.reassembled.length")->show, "32770");
}

// Our own items, without the reassembly items this feature adds.
std::vector<std::string> own_items(const Decode &d)
{
    std::vector<std::string> out;
    std::function<void(const Field &)> walk = [&](const Field &f) {
        if (f.name.rfind("kestrom.fragment", 0) == 0 || f.name.rfind("kestrom.reassembled", 0) == 0)
            return;
        out.push_back(f.name + "@" + std::to_string(f.pos) + "+" + std::to_string(f.size) + "=" +
                      f.show);
        for (const Field &c : f.children)
            walk(c);
    };
    for (const Frame &f : d.frames)
        for (const Field *p : f.fields("ksmxml"))
            walk(*p);
    return out;
}

// Without the XML tree, whether the host's XML dissector is off or only our
// hand-off to it (the "ksmxml_xml" entry of Enabled Protocols), our items
// are the same, and no Data item stands in for the XML.
TEST(ContentUnchanged, OurItemsAreTheSameWithAndWithoutTheXmlTree)
{
    const Decode with_xml = decode(capture().path);
    const auto items = own_items(with_xml);
    EXPECT_GT(items.size(), 50u);
    for (const std::vector<std::string> &off :
         {std::vector<std::string>{"--disable-protocol", "xml"},
          {"--disable-heuristic", "ksmxml_xml"}}) {
        DecodeOptions without;
        without.extra_args = off;
        const Decode no_xml = decode(capture().path, without);
        EXPECT_EQ(items, own_items(no_xml)) << off[1];
        EXPECT_EQ(with_xml.info_columns(), no_xml.info_columns()) << off[1];
        for (const Frame &f : no_xml.frames) {
            EXPECT_EQ(f.protocol("xml"), nullptr) << off[1] << " frame " << f.number;
            EXPECT_EQ(f.protocol("data"), nullptr) << off[1] << " frame " << f.number;
        }
    }
}

// Our XML hand-off switched off leaves the documents to Export Objects.
TEST(ContentUnchanged, DocumentsAreExportedWithoutTheXmlTree)
{
    const std::string dir = scratch_path("objects-no-xml");
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    const Result r = tshark({"-r", capture().path, "-q", "--disable-heuristic", "ksmxml_xml",
                             "--export-objects", "ksmxml," + dir});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// The XML tree of a frame stays within the host's limit on tree items
// (gui.max_tree_items): a tenth of the limit, at least 1000 items, is left to
// the rest of the frame. Once a document's size alone (4 items a byte) does
// not settle it, its items are counted as the host's XML dissector makes
// them, and an eighth and 8 more are allowed; in forms the count does not
// know, 9 items for each '<' (plus 2). A document over that bound is still
// reassembled and exported whole; instead of its XML tree it gets a note.
// The limit is lowered here so that the documents stay small: the bound
// follows it.
constexpr unsigned kLowLimit = 100000; // leaves 90000 items for XML
const std::vector<std::string> kLowLimitArgs = {"-o", "gui.max_tree_items:100000"};

// <r>, n small elements, </r>: the root, n + 1 elements and a closing tag.
std::string elements(unsigned n)
{
    std::string doc = "<r>";
    for (unsigned i = 0; i < n; ++i)
        doc += "<i/>";
    return doc + "</r>";
}

// What the bound allows for elements(n).
unsigned elements_bound(unsigned n)
{
    const unsigned items = n + 3;
    return items + items / 8 + 8;
}

// The largest n whose elements(n) the bound lets into this many items.
unsigned most_elements(unsigned budget)
{
    unsigned n = 0;
    while (elements_bound(n + 1) <= budget)
        ++n;
    return n;
}

// The same elements after a declaration the count leaves to the bound by
// markup: n + 3 times '<', so 9n + 29 items.
std::string declared(unsigned n)
{
    return "<!DOCTYPE r>" + elements(n);
}

// The name Export Objects gives a document from the service to client n.
std::string object_name(unsigned client, unsigned frame, const char *code)
{
    const std::string n = std::to_string(client);
    std::string file = "10.0.0." + n;
    file += "_4000" + n;
    file += "-10.1.0.1_33234-to-client-frame" + std::to_string(frame);
    return file + "-" + code + ".xml";
}

unsigned send_transfer(CaseCapture &cap, TcpConnection &t, const std::string &body)
{
    Bytes stream;
    for (const Bytes &c : transfer_chunks(1, code::kData, bytes_of(body)))
        append(stream, c);
    return cap.send_mss(t, Side::Service, stream, 1460);
}

struct TreeBoundCapture {
    std::string path;
    std::string under, over; // documents of chunked transfers, either side of the bound
    // With the extras: a document whose XML tree would pass the host's limit
    // itself, and two messages in one segment that fit the bound alone but
    // not together.
    std::string beyond, first_half, second_half;
    unsigned under_frame = 0, over_frame = 0, beyond_frame = 0, halves_frame = 0;

    TreeBoundCapture(const std::string &name, unsigned limit, bool with_extras)
    {
        const unsigned budget = limit - std::max(limit / 10, 1000u);
        const unsigned fits = most_elements(budget);
        under = elements(fits);
        over = elements(fits + 1);

        CaseCapture cap(name);
        under_frame = send_transfer(cap, cap.connection(), under);
        over_frame = send_transfer(cap, cap.connection(), over);
        if (with_extras) {
            beyond = elements(limit);
            beyond_frame = send_transfer(cap, cap.connection(), beyond);
            const unsigned half = (budget - 29) / 18 + 1;
            first_half = declared(half);
            second_half = declared(half);
            Bytes both = message(1, code::kData, bytes_of(first_half));
            append(both, message(2, code::kData + 1, bytes_of(second_half)));
            halves_frame = cap.send(cap.connection(), Side::Service, both);
        }
        path = cap.finish();
    }
};

const TreeBoundCapture &low_limit_capture()
{
    static const TreeBoundCapture c("tree-bound-low.pcap", kLowLimit, true);
    return c;
}

struct TreeView {
    const char *name;
    bool two_pass;
    const char *filter;
};

void PrintTo(const TreeView &view, std::ostream *os)
{
    *os << view.name;
}

class TreeBound : public ::testing::TestWithParam<TreeView> {};

TEST_P(TreeBound, UnderTheBoundTheXmlTreeOverItTheNote)
{
    const TreeBoundCapture &c = low_limit_capture();
    DecodeOptions o;
    o.two_pass = GetParam().two_pass;
    o.display_filter = GetParam().filter;
    o.extra_args = kLowLimitArgs;
    const Decode d = decode(c.path, o);
    const bool filtered = *GetParam().filter != '\0';
    for (const Frame &f : d.frames)
        EXPECT_FALSE(f.malformed()) << "frame " << f.number;
    EXPECT_EQ(d.diagnostics.find("Dissector bug"), std::string::npos) << d.diagnostics;

    const Frame &under = d.frame(c.under_frame);
    ASSERT_NE(under.protocol("xml"), nullptr);
    EXPECT_EQ(under.fields("xml.tag").size(), 1 + (c.under.size() - 7) / 4);
    EXPECT_EQ(under.field("kestrom.note.xml_tree"), nullptr);

    const Frame &halves = d.frame(c.halves_frame);
    std::size_t xml_trees = 0;
    for (const Field &p : halves.protocols)
        xml_trees += p.name == "xml";
    EXPECT_EQ(xml_trees, 1u);
    EXPECT_EQ(halves.fields("kestrom.note.xml_tree").size(), 1u);

    if (filtered) { // the documents over the bound have no xml field
        EXPECT_THROW(d.frame(c.over_frame), std::out_of_range);
        EXPECT_THROW(d.frame(c.beyond_frame), std::out_of_range);
        return;
    }
    for (const auto &[frame, doc] :
         {std::pair{c.over_frame, &c.over}, std::pair{c.beyond_frame, &c.beyond}}) {
        const Frame &f = d.frame(frame);
        EXPECT_EQ(f.protocol("xml"), nullptr) << "frame " << frame;
        ASSERT_NE(f.field("kestrom.reassembled.length"), nullptr) << "frame " << frame;
        EXPECT_EQ(f.field("kestrom.reassembled.length")->show, std::to_string(doc->size()));
        const auto notes = f.fields("kestrom.note.xml_tree");
        ASSERT_EQ(notes.size(), 1u) << "frame " << frame;
        EXPECT_EQ(notes[0]->showname,
                  "Document too large for the XML tree (the frame's XML up to " +
                      std::to_string(elements_bound(static_cast<unsigned>(doc->size() - 7) / 4)) +
                      " items; gui.max_tree_items 100000 leaves 90000): "
                      "File > Export Objects > KESTROM_XML saves it");
        std::vector<std::string> severities;
        for (const Field *severity : f.fields("_ws.expert.severity"))
            severities.push_back(severity->showname);
        EXPECT_EQ(severities, std::vector<std::string>{"Severity level: Note"});
    }
}

INSTANTIATE_TEST_SUITE_P(Views, TreeBound,
                         ::testing::Values(TreeView{"Tree", false, ""},
                                           TreeView{"TreeTwoPass", true, ""},
                                           TreeView{"FilterXml", false, "xml"},
                                           TreeView{"FilterXmlTwoPass", true, "xml"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Nothing malformed and no error, in one pass or two, at the lowered limit,
// at a limit so low that the rest of the frame keeps 1000 items rather than
// a tenth, and at the host's own limit, where the bound follows from the
// same rule.
TEST(TreeBoundChecks, NothingMalformedNoErrorAndTheBoundAtOtherLimits)
{
    static const TreeBoundCapture lowest("tree-bound-lowest.pcap", 5000, false);
    static const TreeBoundCapture host("tree-bound-host.pcap", 1000000, false);
    // At the host's limit a decode builds a tree of nearly a million items:
    // 2.7 GB with the sanitized plugin, so two at a time.
    const struct {
        const char *name;
        const TreeBoundCapture *capture;
        std::vector<std::string> args;
        std::size_t at_once;
    } limits[] = {
        {"lowered", &low_limit_capture(), kLowLimitArgs, 0},
        {"5000", &lowest, {"-o", "gui.max_tree_items:5000"}, 0},
        {"the host's", &host, {}, 2},
    };
    // The note is found by its own field and by the host's expert fields.
    const char *const filters[] = {"_ws.malformed || _ws.expert.severity >= error", "xml",
                                   "kestrom.note.xml_tree",
                                   "_ws.expert.message contains \"too large for the XML tree\""};
    auto line = [](unsigned frame) { return frame ? std::to_string(frame) + "\n" : ""; };
    for (const auto &limit : limits) {
        std::vector<std::vector<std::string>> runs;
        for (const bool two_pass : {false, true}) {
            for (const char *filter : filters) {
                std::vector<std::string> args = {
                    "-r", limit.capture->path, "-Y", filter, "-T", "fields", "-e", "frame.number"};
                args.insert(args.end(), limit.args.begin(), limit.args.end());
                if (two_pass)
                    args.emplace_back("-2");
                runs.push_back(args);
            }
        }
        const std::vector<Result> results = tshark_all(runs, limit.at_once);
        const TreeBoundCapture &c = *limit.capture;
        for (const bool two_pass : {false, true}) {
            const std::string view =
                std::string(two_pass ? "two passes" : "one pass") + ", limit " + limit.name;
            const Result *r = &results[two_pass ? std::size(filters) : 0];
            for (std::size_t k = 0; k < std::size(filters); ++k) {
                EXPECT_EQ(r[k].exit_status, 0) << view << ": " << r[k].err;
                EXPECT_EQ(r[k].err.find("Dissector bug"), std::string::npos) << view;
            }
            EXPECT_EQ(r[0].out, "") << view;
            EXPECT_EQ(r[1].out, line(c.under_frame) + line(c.halves_frame)) << view;
            for (std::size_t k : {2, 3})
                EXPECT_EQ(r[k].out,
                          line(c.over_frame) + line(c.beyond_frame) + line(c.halves_frame))
                    << view << ", " << filters[k];
        }
    }
}

// A filter alone keeps a tree that is never shown: the note is found there
// by its own field and by the host's expert fields, the XML tree by xml, in
// one pass and two.
TEST(TreeBoundChecks, AFilterWithoutATreeShownFindsTheNoteAndTheXml)
{
    const TreeBoundCapture &c = low_limit_capture();
    const auto numbers = [](std::initializer_list<unsigned> frames) {
        std::string text;
        for (unsigned frame : frames)
            if (frame != 0)
                text += std::to_string(frame) + "\n";
        return text;
    };
    const std::string noted = numbers({c.over_frame, c.beyond_frame, c.halves_frame});
    const struct {
        const char *filter;
        std::string frames;
    } cases[] = {
        {"kestrom.note.xml_tree", noted},
        {"_ws.expert.message contains \"too large for the XML tree\"", noted},
        {"xml", numbers({c.under_frame, c.halves_frame})},
    };
    for (const bool two_pass : {false, true}) {
        for (const auto &t : cases) {
            // The number column alone: no -T fields, which builds the whole tree.
            std::vector<std::string> args = {"-r",     c.path, "-Y",
                                             t.filter, "-o",   "gui.column.format:\"No.\",\"%m\""};
            args.insert(args.end(), kLowLimitArgs.begin(), kLowLimitArgs.end());
            if (two_pass)
                args.emplace_back("-2");
            const Result r = tshark(args);
            ASSERT_EQ(r.exit_status, 0) << r.err;
            std::string shown;
            std::istringstream lines(r.out);
            for (std::string l; std::getline(lines, l);)
                shown += std::to_string(std::stoul(l)) + "\n";
            EXPECT_EQ(shown, t.frames) << t.filter << (two_pass ? ", two passes" : ", one pass");
        }
    }
}

// Without a tree the bound is worked out only where its note can be seen:
// the expert statistics list it as the tree's view does.
TEST(TreeBoundChecks, TheExpertStatisticsListTheNoteWithoutATree)
{
    const TreeBoundCapture &c = low_limit_capture();
    for (const bool two_pass : {false, true}) {
        std::vector<std::string> args = {"-r", c.path, "-q", "-z", "expert"};
        args.insert(args.end(), kLowLimitArgs.begin(), kLowLimitArgs.end());
        if (two_pass)
            args.emplace_back("-2");
        const Result r = tshark(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        std::size_t notes = 0;
        for (std::size_t at = 0;
             (at = r.out.find("Document too large for the XML tree (", at)) != std::string::npos;
             ++at)
            ++notes;
        EXPECT_EQ(notes, 3u) << (two_pass ? "two passes: " : "one pass: ") << r.out << r.err;
    }
}

// Documents of one shape repeated, each the only document of its frame.
struct ShapeCase {
    const char *what;
    std::string document;
};

std::string repeated(const std::string &head, const std::string &shape, unsigned n)
{
    std::string doc = head + "<r>";
    for (unsigned i = 0; i < n; ++i)
        doc += shape;
    return doc + "</r>";
}

// The items of the frame's XML tree, the root included, as PDML lists them.
std::size_t xml_items(const Frame &f)
{
    const Field *xml = f.protocol("xml");
    if (!xml)
        return 0;
    std::size_t n = 0;
    std::vector<const Field *> todo = {xml};
    while (!todo.empty()) {
        const Field *at = todo.back();
        todo.pop_back();
        ++n;
        for (const Field &c : at->children)
            todo.push_back(&c);
    }
    return n;
}

// The limit whose budget for XML is exactly `budget` items.
unsigned limit_for(unsigned budget)
{
    unsigned limit = budget;
    while (limit - std::max(limit / 10, 1000u) < budget)
        ++limit;
    return limit;
}

// The bound is at least the items the host makes (so its tree never passes
// the limit) and at most half as many again (so a tree that fits is shown),
// for documents of small elements, attributes, text, CDATA, comments and a
// declaration: each gets its tree where the budget is half as many again
// as its items, and the note where it is one less than them.
TEST(TreeBoundChecks, TheBoundFollowsTheItemsOfTheHostsXmlTree)
{
    const ShapeCase shapes[] = {
        {"elements with an attribute and text", repeated("", "<v n=\"1\">abcdefgh</v>", 3000)},
        {"empty elements", repeated("", "<i/>", 12000)},
        {"attributes", repeated("", "<a x=\"1\" y='2' z=\"three\"/>", 3000)},
        {"mixed text", repeated("", "<p>text <b>bold</b> tail</p>\n", 2500)},
        {"CDATA", repeated("", "<c><![CDATA[x < y & <z>]]></c>", 3000)},
        {"a declaration and comments",
         repeated("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", "<!-- note --><e k='v'/>", 3000)},
        {"namespaces", repeated("", "<ns:e xmlns:ns=\"urn:x\">t</ns:e>", 3000)},
    };
    CaseCapture cap("tree-bound-shapes.pcap");
    std::vector<unsigned> frames;
    for (const ShapeCase &c : shapes)
        frames.push_back(send_transfer(cap, cap.connection(), c.document));
    const std::string path = cap.finish();

    DecodeOptions at_host;
    const Decode real = decode(path, at_host);
    std::vector<std::size_t> items;
    std::vector<std::vector<std::string>> runs;
    for (std::size_t k = 0; k < std::size(shapes); ++k) {
        items.push_back(xml_items(real.frame(frames[k])));
        ASSERT_GT(items[k], 9000u) << shapes[k].what; // over the least budget, 1000 left
        const unsigned room = static_cast<unsigned>(items[k] * 3 / 2);
        const unsigned tight = static_cast<unsigned>(items[k] - 1);
        for (unsigned budget : {room, tight})
            runs.push_back({"-r", path, "-Y", "frame.number == " + std::to_string(frames[k]), "-T",
                            "fields", "-e", "xml", "-e", "kestrom.note.xml_tree", "-o",
                            "gui.max_tree_items:" + std::to_string(limit_for(budget))});
    }
    const std::vector<Result> results = tshark_all(runs);
    for (std::size_t k = 0; k < std::size(shapes); ++k) {
        const Result &room = results[2 * k], &tight = results[2 * k + 1];
        ASSERT_EQ(room.exit_status, 0) << room.err;
        ASSERT_EQ(tight.exit_status, 0) << tight.err;
        EXPECT_EQ(room.out.rfind("xml\t", 0), 0u)
            << shapes[k].what << " (" << items[k] << " items): " << room.out;
        EXPECT_EQ(tight.out, "\t1\n") // the note, and no XML
            << shapes[k].what << " (" << items[k] << " items): " << tight.out;
        EXPECT_EQ(room.err.find("Dissector bug"), std::string::npos);
    }
}

// A document of a megabyte in small elements gets its XML tree at the
// host's own limit, in one pass and two.
TEST(TreeBoundChecks, AMegabyteOfSmallElementsGetsItsTree)
{
    const std::string doc = repeated("", "<v n=\"1\">abcdefgh</v>", 47619);
    ASSERT_GE(doc.size(), 1000000u);
    CaseCapture cap("tree-bound-megabyte.pcap");
    const unsigned frame = send_transfer(cap, cap.connection(), doc);
    const std::string path = cap.finish();
    for (const bool two_pass : {false, true}) {
        std::vector<std::string> args = {
            "-r", path,           "-Y", "frame.number == " + std::to_string(frame),
            "-T", "fields",       "-e", "xml.tag",
            "-E", "occurrence=l", "-e", "kestrom.note.xml_tree",
            "-e", "_ws.malformed"};
        if (two_pass)
            args.emplace_back("-2");
        const Result r = tshark(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err.find("Dissector bug"), std::string::npos);
        EXPECT_EQ(r.out.substr(0, 4), "<v n") << (two_pass ? "two passes" : "one pass");
        EXPECT_EQ(r.out.find("Document too large"), std::string::npos);
    }
}

// Above the bound or under it, every document is exported whole.
TEST(TreeBoundChecks, EveryDocumentIsExportedWhole)
{
    const TreeBoundCapture &c = low_limit_capture();
    for (const bool two_pass : {false, true}) {
        const std::string dir =
            scratch_path(two_pass ? "tree-bound-objects2" : "tree-bound-objects1");
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::all);
        std::vector<std::string> args = {"-r", c.path, "-q", "--export-objects", "ksmxml," + dir};
        args.insert(args.end(), kLowLimitArgs.begin(), kLowLimitArgs.end());
        if (two_pass)
            args.emplace_back("-2");
        const Result r = tshark(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const auto files = files_in(dir);
        const std::map<std::string, std::string> expected = {
            {object_name(1, c.under_frame, "03000000"), c.under},
            {object_name(2, c.over_frame, "03000000"), c.over},
            {object_name(3, c.beyond_frame, "03000000"), c.beyond},
            {object_name(4, c.halves_frame, "03000000"), c.first_half},
            {object_name(4, c.halves_frame, "03000001"), c.second_half},
        };
        EXPECT_TRUE(files == expected)
            << (two_pass ? "two passes" : "one pass") << ": " << files.size() << " files";
    }
}

// Documents whose chunks share a frame: a whole transfer in one segment, and
// one after a whole message in the same segment. Each is shown and exported
// once, on the chunk that ends its transfer, in one pass or two, with a tree
// or without.
struct SharedFramesCapture {
    std::string path;
    std::string alone = elements(9000), after_message = elements(9001);
    unsigned alone_frame = 0, after_message_frame = 0;

    SharedFramesCapture()
    {
        CaseCapture cap("shared-frames.pcap");
        Bytes whole;
        for (const Bytes &c : transfer_chunks(1, code::kData, bytes_of(alone)))
            append(whole, c);
        alone_frame = cap.send(cap.connection(), Side::Service, whole);
        Bytes mixed = message(1, code::kData, bytes_of("<m/>"));
        for (const Bytes &c : transfer_chunks(2, code::kData + 1, bytes_of(after_message)))
            append(mixed, c);
        after_message_frame = cap.send(cap.connection(), Side::Service, mixed);
        path = cap.finish();
    }
};

const SharedFramesCapture &shared_frames()
{
    static const SharedFramesCapture c;
    return c;
}

TEST(SharedFrames, EachDocumentOnceOnTheChunkThatEndsIt)
{
    const SharedFramesCapture &c = shared_frames();
    for (const bool two_pass : {false, true}) {
        DecodeOptions o;
        o.two_pass = two_pass;
        const Decode d = decode(c.path, o);
        for (const auto &[frame, doc, xml_trees] :
             {std::tuple{c.alone_frame, &c.alone, 1u},
              {c.after_message_frame, &c.after_message, 2u}}) {
            const Frame &f = d.frame(frame);
            const std::string view =
                (two_pass ? "two passes, frame " : "one pass, frame ") + std::to_string(frame);
            const auto lengths = f.fields("kestrom.reassembled.length");
            ASSERT_EQ(lengths.size(), 1u) << view;
            EXPECT_EQ(lengths[0]->show, std::to_string(doc->size())) << view;
            EXPECT_EQ(f.field("kestrom.reassembled.in"), nullptr) << view;
            unsigned trees = 0;
            for (const Field &p : f.protocols)
                trees += p.name == "xml";
            EXPECT_EQ(trees, xml_trees) << view;
        }
    }
    // Once each, whether a tree is made or not.
    for (const std::vector<std::string> &view :
         {std::vector<std::string>{"-q"}, {"-q", "-2"}, {"-V", "-2"}}) {
        const std::string dir =
            scratch_path("shared-objects" + std::to_string(view.size()) + view.front());
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::all);
        std::vector<std::string> args = {"-r", c.path, "--export-objects", "ksmxml," + dir};
        args.insert(args.end(), view.begin(), view.end());
        const Result r = tshark(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const std::map<std::string, std::string> expected = {
            {object_name(1, c.alone_frame, "03000000"), c.alone},
            {object_name(2, c.after_message_frame, "03000000"), "<m/>"},
            {object_name(2, c.after_message_frame, "03000001"), c.after_message},
        };
        EXPECT_TRUE(files_in(dir) == expected) << view.back() << ": " << files_in(dir).size();
    }
}

// The host checks a text field only while it builds a tree: a data text
// holding a NUL gets its "Trailing stray characters" with -V alone, as
// README says, while our own entries are the same in both.
TEST(ContentUnchanged, HostChecksTextOnlyWhileBuildingATree)
{
    CaseCapture cap("host-items.pcap");
    TcpConnection &t = cap.connection();
    Bytes body = bytes_of("<a>x</a>");
    body.push_back(0);
    append(body, bytes_of("yz"));
    cap.send(t, Side::Service, message(1, code::kData, body));
    Bytes high_length = header(2, 4 | 0x10000, 1); // one of our own entries
    append_le32(high_length, code::kCltReady);
    cap.send(t, Side::Client, high_length);
    const std::string path = cap.finish();
    const auto expert_lines = [&](bool tree) {
        std::vector<std::string> args = {"-r", path, "-q", "-z", "expert"};
        if (tree)
            args.insert(args.begin() + 2, "-V");
        const Result r = tshark(args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        std::vector<std::string> ours, strays;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            // The summary's lines name the protocol; the tree's do not.
            if (line.find("KESTROM_XML") == std::string::npos)
                continue;
            if (line.find("Trailing stray characters") != std::string::npos)
                strays.push_back(line);
            else
                ours.push_back(line);
        }
        return std::make_pair(ours, strays);
    };
    const auto [plain_ours, plain_strays] = expert_lines(false);
    const auto [tree_ours, tree_strays] = expert_lines(true);
    EXPECT_TRUE(plain_strays.empty());
    EXPECT_EQ(tree_strays.size(), 1u);
    EXPECT_FALSE(plain_ours.empty());
    EXPECT_EQ(plain_ours, tree_ours);
}

} // namespace
