// SPDX-License-Identifier: GPL-2.0-or-later
// Damaged captures, as real ones are: the start missing, segments lost,
// halves out of order, ports reused, frames cut by a snapshot length. Each
// case is decoded in every view (plain list, list with taps, -T fields,
// PDML, -Y ksmxml; one pass and two), and the views must agree on the Info
// column, our items, the statistics and Export Objects; every PDU whose
// bytes all reached the capture must be decoded; and no document may be
// made from a transfer that lost any of its chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "damaged_capture.h"
#include "every_view.h"
#include "statistics_tree.h"
#include "tshark_runner.h"

using namespace kestrom::capture;
using namespace kestrom::harness;

namespace {

struct Fixture {
    std::string path;
    std::vector<std::uint32_t> whole;             // PDUs that must be decoded
    std::vector<std::uint32_t> damaged;           // PDUs the capture does not hold whole
    std::multiset<std::string> documents;         // what Export Objects must write
    std::map<std::uint32_t, std::string> info;    // a PDU's Info text must contain this
    std::map<std::string, long long> figures;     // statistics that must hold
    std::vector<std::string> options;             // host preferences to decode with
    std::map<std::string, std::size_t> experts;   // how often an item occurs in all
    std::map<std::uint32_t, std::string> flagged; // a PDU's frame must hold this field
    std::vector<std::uint32_t> never_shown;       // Sequences no PDU may be decoded with
    // Documents exported that match none expected: what the host reassembled
    // from conflicting copies, which it does not tell a dissector of.
    std::size_t unsound_documents = 0;
    // Whole PDUs that the host's TCP, in the preferences decoded with, does
    // not hand on; documents that then may or may not be made.
    std::set<std::uint32_t> host_may_withhold;
    std::multiset<std::string> optional_documents;
};

// Builds a fixture's capture and the expectations that follow from it.
class Builder {
public:
    DamagedCapture cap;
    // Off when the host's TCP does not join segments: then the chunks of
    // a transfer, each longer than a segment, make no document.
    bool transfers_make_documents = true;

    Bytes message_xml(std::uint32_t seq, std::size_t size = 200)
    {
        const std::string body = xml_of(seq, size);
        exported_if_whole_[seq] = body;
        return message(seq, code::kData, bytes_of(body));
    }

    std::vector<Bytes> messages(std::uint32_t first, unsigned count, std::size_t size = 200)
    {
        std::vector<Bytes> out;
        for (unsigned i = 0; i < count; ++i)
            out.push_back(message_xml(first + i, size));
        return out;
    }

    // The chunks of a document, numbered from first; its document is
    // expected when every chunk is whole.
    std::vector<Bytes> transfer(std::uint32_t first, const std::string &document)
    {
        std::vector<Bytes> out = transfer_chunks(first, code::kData, bytes_of(document));
        std::vector<std::uint32_t> seqs;
        for (std::uint32_t k = 0; k < out.size(); ++k)
            seqs.push_back(first + k);
        transfers_.emplace_back(seqs, document);
        return out;
    }

    // Whole PDUs that the host's TCP may not hand on.
    std::set<std::uint32_t> withheld;

    // A document expected whatever its PDUs' Sequences.
    void expect_document(const std::string &document) { documents_.push_back(document); }

    Fixture finish(const std::string &name, std::size_t snap_length = 0)
    {
        Fixture f;
        f.path = scratch_path(name);
        cap.write(f.path, snap_length);
        f.whole = cap.whole_pdus();
        f.damaged = cap.damaged_pdus();
        const std::set<std::uint32_t> whole(f.whole.begin(), f.whole.end());
        for (const auto &[seq, body] : exported_if_whole_)
            if (whole.count(seq))
                (withheld.count(seq) ? f.optional_documents : f.documents).insert(body);
        f.host_may_withhold = withheld;
        for (const auto &[seqs, document] : transfers_)
            if (transfers_make_documents &&
                std::all_of(seqs.begin(), seqs.end(), [&](auto s) { return whole.count(s); }))
                f.documents.insert(document);
        for (const std::string &document : documents_)
            f.documents.insert(document);
        return f;
    }

private:
    std::vector<std::string> documents_;
    std::map<std::uint32_t, std::string> exported_if_whole_;
    std::vector<std::pair<std::vector<std::uint32_t>, std::string>> transfers_;
};

const Side svc = Side::Service;
const Side clt = Side::Client;

// One PDU split over two segments, the rest one per segment; `damage` is
// given the frames of the split PDU's two halves.
Fixture
split_pdu_case(const std::string &name,
               const std::function<void(DamagedCapture &, std::size_t, std::size_t)> &damage)
{
    Builder b;
    TcpConnection &t = b.cap.connection(1);
    b.cap.send(t, svc, b.messages(101, 14), 65000);
    const Bytes split = b.message_xml(115, 400);
    b.cap.send_split(t, svc, {split}, {150});
    for (std::uint32_t s = 116; s <= 130; ++s)
        b.cap.send(t, svc, {b.message_xml(s)});
    damage(b.cap, b.cap.frame_of(115, 0), b.cap.frame_of(115, 399));
    return b.finish(name + ".pcap");
}

// The host's TCP reassembly off (tcp.desegment_tcp_streams): a PDU longer
// than its segment is shown as far as the segment goes, and the host skips
// the rest of it. That is no loss: the chunks keep their numbers, the
// transfers complete, each connection says once why, and a real loss still
// warns.
void add_reassembly_off_cases(std::vector<std::pair<std::string, std::function<Fixture()>>> &out)
{
    const std::vector<std::string> off = {"-o", "tcp.desegment_tcp_streams:FALSE"};
    out.emplace_back("TCP reassembly off", [off] {
        Builder b;
        b.transfers_make_documents = false;
        std::vector<std::uint32_t> transfers;
        for (unsigned n = 1; n <= 2; ++n) {
            TcpConnection &t = b.cap.connection(n);
            const std::uint32_t base = 1000 * n;
            b.cap.send(t, clt, {b.message_xml(base + 1, 300)});
            b.cap.send(t, svc, {b.message_xml(base + 2, 700)});
            b.cap.send(t, svc, b.transfer(base + 10, document_of(70000)));
            transfers.push_back(base + 10);
            b.cap.send(t, clt, {keepalive_pdu(keepalive::kIdle)});
            // A whole message longer than a segment: shown in part, not exported.
            b.cap.send(t, svc, {message(base + 3, code::kData, bytes_of(xml_of(base + 3, 3000)))});
            b.cap.send(t, clt, {b.message_xml(base + 4, 500)});
            if (n == 2) {
                b.cap.send(t, clt, b.transfer(base + 20, document_of(40000)));
                transfers.push_back(base + 20);
            }
            b.cap.send(t, svc, {b.message_xml(base + 5, 900)});
        }
        Fixture f = b.finish("reassembly-off.pcap");
        for (std::uint32_t first : transfers) {
            const bool large = first % 1000 == 10;
            const std::string of = large ? "/3 [" : "/2 [";
            f.info[first] = "Data (chunk 1" + of + "32768])";
            f.info[first + 1] = "Data (chunk 2" + of + (large ? "32768])" : "07236])");
            if (large)
                f.info[first + 2] = "Data (chunk 3/3 [04468])";
        }
        f.figures["Transfers"] = 3;
        f.figures["Transfers/Completed"] = 3;
        f.figures["Transfers/Cut short"] = 0;
        f.figures["Transfers/Lost chunks"] = 0;
        f.experts = {{"kestrom.note.unreassembled", 2},
                     {"kestrom.warn.lost", 0},
                     {"kestrom.warn.cut", 0},
                     {"kestrom.warn.stream", 0},
                     {"_ws.malformed.expert", 0}};
        f.options = off;
        return f;
    });
    out.emplace_back("TCP reassembly off, segment holding a chunk header lost", [off] {
        Builder b;
        TcpConnection &t = b.cap.connection(1);
        const std::vector<Bytes> chunks = b.transfer(201, document_of(100000));
        // Chunk 3 begins a segment: losing that one loses no byte of chunk 2.
        std::vector<std::size_t> cuts = cuts_every(chunks, 1460);
        cuts.push_back(chunks[0].size() + chunks[1].size());
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        b.cap.send_split(t, svc, chunks, cuts);
        for (std::uint32_t s = 301; s <= 305; ++s)
            b.cap.send(t, svc, {b.message_xml(s)});
        b.cap.drop(b.cap.frame_of(203, 0));
        Fixture f = b.finish("reassembly-off-header-lost.pcap");
        f.info[201] = "Data (chunk 1/4 [32768])";
        f.info[202] = "Data (chunk 2/4 [32768])";
        f.info[204] = "Data (chunk ?/4 [";
        f.figures["Transfers"] = 1;
        f.figures["Transfers/Completed"] = 0;
        f.figures["Transfers/Lost chunks"] = 1;
        f.experts = {{"kestrom.note.unreassembled", 1}, {"kestrom.warn.lost", 1}};
        f.options = off;
        return f;
    });
}

// Capture shapes that real networks produce, each crossed with the damages
// that matter to a transfer sent as the first PDU of its direction: a
// segment lost inside its first chunk, its first chunk lost outright, none.
// Chunk 2's body begins with bytes that form a data code, and XML after
// them, so that a document made from chunks 2 and 3 alone would be
// exported. Each case is a connection of one capture.
enum class Shape { Handshake, NoSynAck, NoSyn, NoHandshake, OneDirection, MidConnection };
enum class Loss { InsideFirstChunk, FirstChunk, None };

struct ShapeCase {
    Shape shape;
    Side from; // the side that sends the transfer
};

const ShapeCase kShapes[] = {
    {Shape::Handshake, Side::Service},     {Shape::Handshake, Side::Client},
    {Shape::NoSynAck, Side::Service},      {Shape::NoSynAck, Side::Client},
    {Shape::NoSyn, Side::Client},          {Shape::NoSyn, Side::Service},
    {Shape::NoHandshake, Side::Service},   {Shape::OneDirection, Side::Service},
    {Shape::MidConnection, Side::Service},
};

// Whether the capture shows where the sending side's stream began: its own
// SYN (the client's) or SYN-ACK (the service's).
bool start_shown(const ShapeCase &c)
{
    switch (c.shape) {
    case Shape::Handshake: return true;
    case Shape::NoSynAck: return c.from == Side::Client;
    case Shape::NoSyn: return c.from == Side::Service;
    default: return false;
    }
}

// The transfer's document: 69540 bytes in chunks of 32768, 32768, 4008.
std::string code_like_document()
{
    std::string document = document_of(69540);
    document.replace(kFullChunk - 4, 4, "docs");
    document.replace(kFullChunk, 4, "<x/>");
    return document;
}

struct ShapeTotals {
    long long transfers = 0, completed = 0, lost = 0, cut_short = 0;
    long long after_loss = 0, start_not_shown = 0;
    std::size_t warn_lost = 0, warn_start = 0;
};

// One connection of the table: PDUs named from 1000 * n.
// How the host's TCP, in the preferences decoded with, treats the table.
struct HostTcp {
    bool tells_start = true;        // its sequence analysis says where a direction began
    bool holds_after_hole = false;  // a hole it knows of stops the direction
    bool withholds_wrapped = false; // it may not hand on a chunk its numbers wrap inside
};

void add_shape_case(Builder &b, unsigned n, const ShapeCase &c, Loss loss,
                    std::uint32_t initial_sequence, const HostTcp &host, Fixture &f,
                    ShapeTotals &totals)
{
    const std::size_t handshake = b.cap.frames_made();
    TcpConnection &t = b.cap.connection(n, false, initial_sequence);
    const Side other = c.from == Side::Service ? Side::Client : Side::Service;
    const std::uint32_t base = 1000 * n;
    std::vector<std::size_t> dropped;
    const auto sent = [&](const std::function<void()> &send) {
        const std::size_t first = b.cap.frames_made();
        send();
        std::vector<std::size_t> frames;
        for (std::size_t i = first; i < b.cap.frames_made(); ++i)
            frames.push_back(i);
        return frames;
    };
    const auto drop_all = [&](const std::vector<std::size_t> &frames) {
        dropped.insert(dropped.end(), frames.begin(), frames.end());
    };

    const auto other_first = sent([&] { b.cap.send(t, other, {b.message_xml(base + 1, 300)}); });
    if (c.shape == Shape::MidConnection) {
        drop_all(sent([&] { b.cap.send(t, c.from, b.messages(base + 2, 2, 900)); }));
        drop_all(other_first);
    }
    const std::vector<Bytes> chunks =
        transfer_chunks(base + 10, code::kData, bytes_of(code_like_document()));
    std::vector<std::size_t> cuts = cuts_every(chunks, 1460);
    cuts.push_back(chunks[0].size());
    cuts.push_back(chunks[0].size() + chunks[1].size());
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    const auto first_chunk = sent([&] { b.cap.send_split(t, c.from, chunks, cuts); });
    b.cap.send(t, c.from, {b.message_xml(base + 4, 400)});
    const auto other_last = sent([&] { b.cap.send(t, other, {b.message_xml(base + 5, 300)}); });

    // The handshake: SYN, SYN-ACK, ACK.
    if (c.shape == Shape::NoSynAck)
        dropped.push_back(handshake + 1);
    if (c.shape == Shape::NoSyn)
        dropped.push_back(handshake);
    if (c.shape == Shape::NoHandshake || c.shape == Shape::OneDirection ||
        c.shape == Shape::MidConnection)
        for (std::size_t i = 0; i < 3; ++i)
            dropped.push_back(handshake + i);
    if (c.shape == Shape::OneDirection) {
        drop_all(other_first);
        drop_all(other_last);
    }
    if (loss == Loss::InsideFirstChunk)
        dropped.push_back(b.cap.frame_of(base + 10, 7000));
    if (loss == Loss::FirstChunk)
        for (std::size_t i = b.cap.frame_of(base + 10, 0);
             i <= b.cap.frame_of(base + 10, chunks[0].size() - 1); ++i)
            dropped.push_back(i);
    (void)first_chunk;
    std::sort(dropped.begin(), dropped.end());
    dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
    for (std::size_t frame : dropped)
        b.cap.drop(frame);

    const bool known = host.tells_start && start_shown(c);
    if (host.withholds_wrapped) {
        // Only the documents are at stake here.
        for (std::uint32_t s : {base + 10, base + 11, base + 12, base + 4, base + 5})
            b.withheld.insert(s);
        if (loss == Loss::None)
            f.optional_documents.insert(code_like_document());
        return;
    }
    if (host.holds_after_hole &&
        (loss == Loss::InsideFirstChunk || (loss == Loss::FirstChunk && known))) {
        for (std::uint32_t s : {base + 11, base + 12, base + 4})
            b.withheld.insert(s);
        return;
    }
    ++totals.transfers;
    switch (loss) {
    case Loss::None: {
        b.expect_document(code_like_document());
        const std::string k = known ? "" : "?";
        f.info[base + 10] = "Data (chunk " + (k.empty() ? "1" : k) + "/3 [32768])";
        f.info[base + 11] = "Data (chunk " + (k.empty() ? "2" : k) + "/3 [32768])";
        f.info[base + 12] = "Data (chunk " + (k.empty() ? "3" : k) + "/3 [04008])";
        ++totals.completed;
        if (!known) {
            f.flagged[base + 10] = "kestrom.note.start";
            totals.start_not_shown += 3;
            ++totals.warn_start;
        }
        break;
    }
    case Loss::InsideFirstChunk:
    case Loss::FirstChunk: {
        // Chunks 2 and 3 come without the first chunk that would number
        // them. Where its header was read and its PDU never came, a loss;
        // where it was lost whole, chunk 2 begins with a code: it may be a
        // first chunk, and only all three would prove it.
        const bool header_read = loss == Loss::InsideFirstChunk;
        f.info[base + 11] = "Data (chunk ?/3 [32768])";
        f.info[base + 12] = "Data (chunk ?/3 [04008])";
        f.flagged[base + 11] = header_read ? "kestrom.warn.lost" : "kestrom.note.start";
        ++(header_read ? totals.lost : totals.cut_short);
        (header_read ? totals.after_loss : totals.start_not_shown) += 2;
        ++(header_read ? totals.warn_lost : totals.warn_start);
        break;
    }
    }
}

void expect_totals(Fixture &f, const ShapeTotals &totals, bool all = true)
{
    if (!all) {
        f.figures["Transfers/Completed"] = totals.completed;
        return;
    }
    f.figures["Transfers"] = totals.transfers;
    f.figures["Transfers/Completed"] = totals.completed;
    f.figures["Transfers/Lost chunks"] = totals.lost;
    f.figures["Transfers/Cut short"] = totals.cut_short;
    if (totals.after_loss)
        f.figures["Chunks/Not numbered (after a loss)"] = totals.after_loss;
    if (totals.start_not_shown)
        f.figures["Chunks/Not numbered (start not shown)"] = totals.start_not_shown;
    f.experts["kestrom.warn.lost"] = totals.warn_lost;
    f.experts["kestrom.note.start"] = totals.warn_start;
    f.experts["kestrom.warn.segments"] = 0;
}

const Loss kLosses[] = {Loss::InsideFirstChunk, Loss::FirstChunk, Loss::None};

// Sequence numbers that wrap past 2^32 inside the service's first chunk.
// Shown absolute, the host's TCP of 4.0 cannot join a chunk they wrap
// inside, and hands on what follows it: that chunk's document may be
// missing, and no other may be made.
Fixture wrap_case(bool relative)
{
    Builder b;
    Fixture f;
    ShapeTotals totals;
    unsigned n = 1;
    // The service's initial sequence number, 10000 bytes before the wrap.
    const std::uint32_t initial = 0xFFFF'D8F0U - 0x4000'0000U;
    HostTcp host;
    host.withholds_wrapped = !relative;
    for (const ShapeCase &c :
         {ShapeCase{Shape::Handshake, Side::Service}, ShapeCase{Shape::NoHandshake, Side::Service}})
        for (Loss loss : kLosses)
            add_shape_case(b, n++, c, loss, initial, host, f, totals);
    Fixture done = b.finish(relative ? "wrap.pcap" : "wrap-absolute.pcap");
    done.info = f.info;
    done.flagged = f.flagged;
    for (const std::string &d : f.optional_documents)
        done.optional_documents.insert(d);
    if (relative)
        expect_totals(done, totals);
    else
        done.options = {"-o", "tcp.relative_sequence_numbers:FALSE"};
    return done;
}

void add_shape_cases(std::vector<std::pair<std::string, std::function<Fixture()>>> &out)
{
    // The table once, in the host's TCP preferences that users change.
    // Without its sequence analysis the host does not say where a direction
    // began; with out-of-order reassembly it waits for a hole it knows of to
    // be filled, and hands on nothing of the direction after it.
    struct Preferences {
        const char *name;
        std::vector<std::string> options;
        HostTcp host;
    };
    const std::vector<Preferences> preferences = {
        {"", {}, {}},
        {", sequence analysis off", {"-o", "tcp.analyze_sequence_numbers:FALSE"}, {false}},
        {", out-of-order reassembly", {"-o", "tcp.reassemble_out_of_order:TRUE"}, {true, true}},
        {", absolute sequence numbers", {"-o", "tcp.relative_sequence_numbers:FALSE"}, {}},
    };
    for (const Preferences &p : preferences) {
        out.emplace_back(std::string("capture shapes by damage") + p.name, [p] {
            Builder b;
            Fixture f;
            ShapeTotals totals;
            unsigned n = 1;
            for (const ShapeCase &c : kShapes)
                for (Loss loss : kLosses)
                    add_shape_case(b, n++, c, loss, 0, p.host, f, totals);
            Fixture done = b.finish("shapes.pcap");
            done.info = f.info;
            done.flagged = f.flagged;
            expect_totals(done, totals, !p.host.holds_after_hole);
            done.options = p.options;
            return done;
        });
    }
    for (const bool relative : {false, true})
        out.emplace_back(std::string("sequence numbers wrap inside the first chunk") +
                             (relative ? "" : ", absolute"),
                         [relative] { return wrap_case(relative); });
}

std::vector<std::pair<std::string, std::function<Fixture()>>> cases()
{
    std::vector<std::pair<std::string, std::function<Fixture()>>> out;

    out.emplace_back("capture starts inside a PDU", [] {
        Builder b;
        TcpConnection &t = b.cap.connection(1);
        const Bytes first = b.message_xml(100, 400);
        b.cap.send_split(t, svc, {first}, {150});
        for (std::uint32_t s = 101; s <= 130; ++s)
            b.cap.send(t, svc, {b.message_xml(s)});
        b.cap.drop_before(b.cap.frame_of(100, 399));
        return b.finish("starts-inside.pcap");
    });
    out.emplace_back("first half of a split PDU lost", [] {
        return split_pdu_case("first-half-lost", [](DamagedCapture &c, std::size_t first,
                                                    std::size_t) { c.drop(first); });
    });
    out.emplace_back("halves of a PDU out of order", [] {
        return split_pdu_case("halves-swapped",
                              [](DamagedCapture &c, std::size_t first, std::size_t second) {
                                  c.move_after(first, second);
                              });
    });
    out.emplace_back("lost segment holding a chunk header", [] {
        Builder b;
        TcpConnection &t = b.cap.connection(1);
        std::vector<Bytes> pdus = b.transfer(201, document_of(100000));
        for (const Bytes &m : b.messages(301, 10))
            pdus.push_back(m);
        b.cap.send(t, svc, pdus);
        b.cap.drop(b.cap.frame_of(203, 0));
        Fixture f = b.finish("chunk-header-lost.pcap");
        f.info[204] = "Data (chunk ?/4 [";
        return f;
    });
    out.emplace_back("start of a session missing", [] {
        Builder b;
        TcpConnection &one = b.cap.connection(1);
        TcpConnection &two = b.cap.connection(2);
        for (unsigned round = 0; round < 6; ++round) {
            const std::uint32_t base = 1000 + round * 100;
            b.cap.send(one, clt, {b.message_xml(base + 1, 300)}, 536);
            b.cap.send(two, clt, {b.message_xml(base + 2, 900)}, 536);
            b.cap.send(one, svc, {b.message_xml(base + 3, 700)}, 536);
            b.cap.send(two, svc, b.transfer(base + 10, document_of(40000)), 536);
            b.cap.send(one, svc, {keepalive_pdu(keepalive::kIdle)}, 536);
        }
        b.cap.drop_before(60);
        return b.finish("start-missing.pcap");
    });
    const auto lost_chunk = [](const std::string &name, bool v6, bool reorder) {
        return [=] {
            Builder b;
            TcpConnection &t = b.cap.connection(1, v6);
            std::vector<Bytes> pdus = b.transfer(201, document_of(99931));
            pdus.push_back(b.message_xml(250));
            for (const Bytes &c : b.transfer(301, document_of(50000)))
                pdus.push_back(c);
            b.cap.send(t, svc, pdus);
            if (reorder)
                b.cap.move_after(b.cap.frame_of(203, 0), b.cap.frame_of(203, 0) + 1);
            else
                b.cap.drop(b.cap.frame_of(202, 7000));
            Fixture f = b.finish(name);
            f.info[201] = "Data (chunk 1/4 [32768])";
            f.info[204] = "Data (chunk ?/4 [";
            f.info[301] = "Data (chunk 1/2 [32768])";
            f.info[302] = "Data (chunk 2/2 [";
            f.figures["Transfers"] = 2;
            f.figures["Transfers/Completed"] = 1;
            f.figures["Transfers/Lost chunks"] = 1;
            f.figures["Transfers/Cut short"] = 0;
            // Chunks 3 and 4 follow the loss; reordered, chunk 3 is the one lost.
            f.figures["Chunks/Not numbered (after a loss)"] = reorder ? 1 : 2;
            return f;
        };
    };
    out.emplace_back("segment lost inside a chunk", lost_chunk("chunk-lost.pcap", false, false));
    out.emplace_back("chunk header out of order", lost_chunk("chunk-reordered.pcap", false, true));
    out.emplace_back("chunk header out of order, IPv6",
                     lost_chunk("chunk-reordered-v6.pcap", true, true));
    for (const char *end : {"reset", "close", "nothing"}) {
        out.emplace_back(std::string("ports reused after a ") + end, [end] {
            Builder b;
            TcpConnection &old = b.cap.connection(1);
            std::vector<Bytes> cut = b.transfer(201, document_of(100000));
            cut.resize(2);
            b.cap.send(old, svc, cut);
            if (std::string(end) == "reset")
                old.reset(svc);
            else if (std::string(end) == "close")
                old.close();
            TcpConnection &again = b.cap.connection(1, false, 0x7000'0000U);
            b.cap.send(again, svc, b.transfer(301, document_of(100000)));
            return b.finish(std::string("ports-reused-") + end + ".pcap");
        });
    }
    out.emplace_back("capture starts at a continuation chunk", [] {
        Builder b;
        TcpConnection &t = b.cap.connection(1);
        std::vector<Bytes> pdus = b.transfer(201, document_of(120000));
        for (const Bytes &c : b.transfer(301, document_of(70000)))
            pdus.push_back(c);
        b.cap.send(t, svc, pdus);
        b.cap.drop_before(b.cap.frame_of(202, 0) + 1);
        Fixture f = b.finish("continuation-first.pcap");
        f.info[203] = "Data (chunk ?/4 [32768])";
        f.info[301] = "Data (chunk 1/3 [32768])";
        return f;
    });
    out.emplace_back("snap length cuts every frame", [] {
        Builder b;
        TcpConnection &t = b.cap.connection(1);
        b.cap.send(t, clt, b.messages(101, 5, 90));
        b.cap.send(t, svc, b.transfer(201, document_of(70000)));
        for (std::uint32_t s = 301; s <= 310; ++s)
            b.cap.send(t, clt, {b.message_xml(s, s % 2 ? 60 : 600)});
        return b.finish("snapped.pcap", 200);
    });
    // The direction's first PDU is chunk 1 of a 3-chunk transfer, and a
    // segment inside it is lost: the handshake tells where the direction
    // began, so chunks 2 and 3 follow a loss. With `code_like`, chunk 2's
    // body begins with bytes that form a data code.
    const auto first_pdu_loss = [](const std::string &name, Side from, bool code_like,
                                   bool two_back_reversed) {
        return [=] {
            Builder b;
            TcpConnection &t = b.cap.connection(1);
            // Chunk 2's body looks like XML, so that a document made of
            // chunks 2 and 3 alone would be exported.
            std::string document = document_of(69540);
            document.replace(kFullChunk, 4, "<x/>");
            if (code_like)
                document.replace(kFullChunk - 4, 4, "docs");
            std::vector<Bytes> pdus = transfer_chunks(201, code::kData, bytes_of(document));
            for (const Bytes &m : b.messages(301, 5))
                pdus.push_back(m);
            b.cap.send(t, from, pdus);
            const std::size_t lost = b.cap.frame_of(201, 7000);
            if (two_back_reversed) {
                const std::size_t last = b.cap.frames_made() - 1;
                b.cap.move_after(lost + 1, last);
                b.cap.move_after(lost, lost + 1);
            } else {
                b.cap.drop(lost);
            }
            Fixture f = b.finish(name);
            f.info[202] = "Data (chunk ?/3 [32768])";
            f.info[203] = "Data (chunk ?/3 [04008])";
            f.flagged[202] = "kestrom.warn.lost";
            f.figures["Transfers"] = 1;
            f.figures["Transfers/Completed"] = 0;
            f.figures["Transfers/Lost chunks"] = 1;
            f.figures["Transfers/Cut short"] = 0;
            f.figures["Chunks/Not numbered (after a loss)"] = 2;
            return f;
        };
    };
    out.emplace_back("loss inside the service's first PDU",
                     first_pdu_loss("first-pdu-loss-service.pcap", svc, false, false));
    out.emplace_back("loss inside the client's first PDU",
                     first_pdu_loss("first-pdu-loss-client.pcap", clt, false, false));
    out.emplace_back("loss inside the first PDU, next chunk looking like a code",
                     first_pdu_loss("first-pdu-loss-code-like.pcap", svc, true, false));
    out.emplace_back("two segments of the first PDU back late in reverse order",
                     first_pdu_loss("first-pdu-reversed.pcap", svc, false, true));
    out.emplace_back("first message lost, the transfer after it whole", [] {
        Builder b;
        TcpConnection &t = b.cap.connection(1);
        b.cap.send(t, svc, {b.message_xml(101, 400)});
        std::vector<Bytes> pdus = b.transfer(201, document_of(70000));
        for (const Bytes &m : b.messages(301, 3))
            pdus.push_back(m);
        b.cap.send(t, svc, pdus);
        b.cap.drop(b.cap.frame_of(101, 0));
        Fixture f = b.finish("first-message-lost.pcap");
        // Nothing shows that the transfer begins right after the loss, until
        // it shows all three chunks: then its document is made.
        f.info[201] = "Data (chunk ?/3 [32768])";
        f.info[203] = "Data (chunk ?/3 [";
        f.flagged[201] = "kestrom.note.start";
        f.figures["Transfers/Completed"] = 1;
        f.figures["Chunks/Not numbered (start not shown)"] = 3;
        return f;
    });
    out.emplace_back("Segment changes inside a transfer", [] {
        Builder b;
        TcpConnection &t = b.cap.connection(1);
        // Chunk 1 announces 3 chunks, chunks 2 and 3 say 2: no document.
        std::vector<Bytes> pdus = transfer_chunks(201, code::kData, bytes_of(document_of(69540)));
        for (std::size_t k = 1; k < pdus.size(); ++k)
            pdus[k][12] = 2;
        for (const Bytes &c : b.transfer(301, document_of(40000)))
            pdus.push_back(c);
        for (const Bytes &m : b.messages(401, 3))
            pdus.push_back(m);
        b.cap.send(t, svc, pdus);
        Fixture f = b.finish("segment-changes.pcap");
        f.info[201] = "Data (chunk 1/3 [32768])";
        f.info[202] = "Data (chunk ?/2 [32768])";
        f.info[203] = "Data (chunk ?/2 [04008])";
        f.info[301] = "Data (chunk 1/2 [32768])";
        f.info[302] = "Data (chunk 2/2 [";
        f.flagged[202] = "kestrom.warn.segments";
        f.figures["Transfers"] = 2;
        f.figures["Transfers/Completed"] = 1;
        f.figures["Transfers/Cut short"] = 1;
        f.figures["Chunks/Not numbered (after a changed Segment)"] = 2;
        return f;
    });
    // A segment inside chunk 2 sent again with other bytes before the chunk
    // is complete. The host puts the chunk together from both copies, marks
    // it "[Illegal Segments]" once our dissector has returned, and tells the
    // dissector nothing: the document is the host's mix of the two, exported
    // like any other. Everything else must hold as in every case.
    out.emplace_back("retransmission inside a chunk with other bytes", [] {
        Builder b;
        TcpConnection &t = b.cap.connection(1);
        std::vector<Bytes> pdus = transfer_chunks(201, code::kData, bytes_of(document_of(69540)));
        for (const Bytes &m : b.messages(301, 3))
            pdus.push_back(m);
        b.cap.send(t, svc, pdus);
        const std::size_t resent =
            b.cap.resend(t, svc, 202, 3000, bytes_of(std::string(1460, 'Z')));
        b.cap.move_after(resent, b.cap.frame_of(202, 5000));
        Fixture f = b.finish("conflicting-retransmission.pcap");
        f.info[202] = "Data (chunk 2/3 [32768])";
        f.unsound_documents = 1;
        return f;
    });
    // PDUs whose magic is wrong, each holding what looks like a keep-alive's
    // header: the first one's Length leads to the next header, the second
    // one ends where its segment does. Both are framed by their Length.
    out.emplace_back("PDUs without the magic, framed by their Length", [] {
        Builder b;
        TcpConnection &t = b.cap.connection(1);
        const auto without_magic = [] {
            Bytes body = bytes_of("<m>");
            append(body, keepalive_pdu(keepalive::kIdle));
            append(body, bytes_of("</m>"));
            Bytes bad = header(0, static_cast<std::uint32_t>(body.size()), 1, kMagic ^ 0x100);
            append(bad, body);
            return bad;
        };
        std::vector<NamedPdu> pdus;
        for (const Bytes &m : b.messages(101, 3))
            pdus.push_back({m, 101 + static_cast<std::uint32_t>(pdus.size())});
        pdus.push_back({without_magic(), std::nullopt});
        for (const Bytes &m : b.messages(104, 3))
            pdus.push_back({m, 104 + static_cast<std::uint32_t>(pdus.size() - 4)});
        pdus.push_back({without_magic(), std::nullopt});
        b.cap.send_named(t, svc, pdus, {});
        b.cap.send(t, svc, b.messages(107, 3));
        Fixture f = b.finish("framed-without-magic.pcap");
        f.info[104] = "DATA";
        f.info[107] = "DATA";
        f.flagged[104] = "kestrom.warn.magic";
        f.flagged[106] = "kestrom.warn.magic";
        f.never_shown.push_back(keepalive::kIdle);
        return f;
    });
    out.emplace_back("two transfers end in one frame", [] {
        Builder b;
        TcpConnection &t = b.cap.connection(1);
        const std::string first = document_of(40000), second = document_of(3000);
        std::vector<Bytes> pdus = b.transfer(201, first);
        for (const Bytes &c : b.transfer(301, second))
            pdus.push_back(c);
        // The first transfer's last chunk and the whole second one share a segment.
        b.cap.send_split(t, svc, pdus, {pdus[0].size()});
        return b.finish("two-ends.pcap");
    });
    out.emplace_back("snap length cuts every header short", [] {
        Builder b;
        TcpConnection &t = b.cap.connection(1);
        for (std::uint32_t s = 101; s <= 104; ++s)
            b.cap.send(t, clt, {b.message_xml(s)});
        // Each chunk begins a segment.
        const std::vector<Bytes> chunks = b.transfer(201, document_of(40000));
        std::vector<std::size_t> cuts = cuts_every(chunks, 1460);
        cuts.push_back(chunks[0].size());
        std::sort(cuts.begin(), cuts.end());
        b.cap.send_split(t, svc, chunks, cuts);
        // 8 bytes of each payload: the magic and Sequence, not Length.
        Fixture f = b.finish("headers-cut.pcap", 54 + 8);
        f.experts = {{"kestrom.warn.cut", 4 + 2}};
        return f;
    });
    out.emplace_back("Segment changes and changes back", [] {
        Builder b;
        TcpConnection &t = b.cap.connection(1);
        // Announced 4; chunk 2 says 2, chunks 3 and 4 say 4 again.
        std::vector<Bytes> pdus =
            transfer_chunks(201, code::kData, bytes_of(document_of(3 * 32768 + 1000)));
        pdus[1][12] = 2;
        for (const Bytes &m : b.messages(301, 2))
            pdus.push_back(m);
        b.cap.send(t, svc, pdus);
        Fixture f = b.finish("segment-changes-back.pcap");
        f.info[202] = "Data (chunk ?/2 [32768])";
        f.info[203] = "Data (chunk ?/4 [32768])";
        f.info[204] = "Data (chunk ?/4 [";
        f.experts = {{"kestrom.warn.segments", 1}};
        f.figures["Transfers/Cut short"] = 1;
        return f;
    });
    out.emplace_back("FIN between two chunks", [] {
        Builder b;
        TcpConnection &t = b.cap.connection(1);
        b.cap.send(t, svc, {b.message_xml(101)});
        const std::vector<Bytes> chunks = b.transfer(201, document_of(69540));
        b.cap.send(t, svc, {chunks[0]});
        t.fin(svc);
        b.cap.send(t, svc, {chunks[1], chunks[2]});
        Fixture f = b.finish("fin-between-chunks.pcap");
        f.info[201] = "Data (chunk 1/3 [32768])";
        f.info[203] = "Data (chunk 3/3 [04008])";
        f.experts = {{"kestrom.warn.lost", 0}, {"kestrom.warn.stream", 0}};
        f.figures["Transfers/Completed"] = 1;
        return f;
    });
    // Without the host's reassembly and sequence analysis, the segments
    // after a PDU shown in part come as they are; one that ends with the
    // magic's first two bytes, "4'", ends with text, not with a header.
    out.emplace_back("TCP reassembly and analysis off, text ending with the magic's start", [] {
        Builder b;
        b.transfers_make_documents = false;
        TcpConnection &t = b.cap.connection(1);
        std::string text = xml_of(101, 3000);
        text.replace(2000 - 2, 2, "4'");
        const Bytes long_message = message(101, code::kData, bytes_of(text));
        // The second segment ends right after the "4'".
        b.cap.send_split(t, svc, {long_message}, {1000, 16 + 4 + 2000});
        b.cap.send(t, svc, {b.message_xml(102)});
        Fixture f = b.finish("text-ends-with-magic-start.pcap");
        f.options = {"-o", "tcp.desegment_tcp_streams:FALSE", "-o",
                     "tcp.analyze_sequence_numbers:FALSE"};
        f.experts = {{"_ws.malformed.expert", 0}};
        return f;
    });
    add_reassembly_off_cases(out);
    add_shape_cases(out);
    return out;
}

// From 4.2 on, the host's TCP notes in a second pass which later frame
// reassembles a segment; a first pass cannot know it yet. That note is the
// host's, not ours, so it is left out when the views are compared.
std::string without_tcp_forward_note(const std::string &info)
{
    const std::string note = " [TCP PDU reassembled in ";
    const auto at = info.rfind(note);
    if (at == std::string::npos || info.back() != ']')
        return info;
    return info.substr(0, at);
}

// With its reassembly off, the host's TCP notes in the first pass only that
// a segment continues a PDU begun in an earlier frame; that note is its own.
std::string without_tcp_continuation_note(const std::string &info)
{
    const std::string note = "[Continuation to #";
    const auto end = info.find("] ");
    if (info.rfind(note, 0) != 0 || end == std::string::npos)
        return info;
    return info.substr(end + 2);
}

// From 4.6 on, a segment that arrives late and completes a PDU makes the
// host's TCP hand that PDU on in the first pass only (its Modbus/TCP
// dissector shows it in one pass and not in two, alike). Such frames, which
// the host flags as retransmissions, cannot agree between the passes.
bool host_hands_late_pdus_once(const std::string &reference_info)
{
    return host_at_least(4, 6) && reference_info.rfind("[TCP Retransmission]", 0) == 0;
}

std::string seqs_of(const std::vector<std::uint32_t> &v)
{
    std::string s;
    for (auto x : v)
        s += std::to_string(x) + " ";
    return s;
}

class Damage : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Damage, EveryViewAgreesAndNothingIsLostOrMadeUp)
{
    const auto all = cases();
    const auto &[name, build] = all.at(GetParam());
    const Fixture f = build();
    const std::vector<View> views = decode_every_view(f.path, f.options);
    const View *reference = nullptr; // one-pass PDML
    for (const View &v : views)
        if (v.name == "pdml" && !v.two_pass)
            reference = &v;
    ASSERT_NE(reference, nullptr);

    for (const View &v : views) {
        const std::string which = v.name + (v.two_pass ? " -2" : "");
        // The Info column, for every frame the view shows.
        for (const auto &[frame, info] : v.info) {
            ASSERT_EQ(reference->info.count(frame), 1u) << which << " frame " << frame;
            if (v.two_pass && host_hands_late_pdus_once(reference->info.at(frame)))
                continue;
            EXPECT_EQ(
                without_tcp_continuation_note(without_tcp_forward_note(info)),
                without_tcp_continuation_note(without_tcp_forward_note(reference->info.at(frame))))
                << which << " frame " << frame;
        }
        if (v.name != "filter") {
            EXPECT_EQ(v.info.size(), reference->info.size()) << which;
        }
        if (v.has_fields) {
            auto fields = v.fields, expected = reference->fields;
            if (v.two_pass)
                for (const auto &[frame, info] : reference->info)
                    if (host_hands_late_pdus_once(info)) {
                        fields.erase(frame);
                        expected.erase(frame);
                    }
            EXPECT_EQ(fields, expected) << which;
        }
        if (v.has_taps) {
            EXPECT_EQ(v.statistics, views[1].statistics) << which;
            EXPECT_EQ(v.objects, views[1].objects) << which;
        }
    }

    // Every whole PDU is decoded; a damaged one, if shown at all, is marked.
    std::map<std::uint32_t, unsigned> frame_of_seq;
    for (const auto &[frame, fields] : reference->fields)
        if (fields.count("kestrom.pdu.seq")) {
            std::size_t at = 0;
            const std::string &list = fields.at("kestrom.pdu.seq");
            while (at <= list.size()) {
                std::size_t end = list.find(',', at);
                if (end == std::string::npos)
                    end = list.size();
                frame_of_seq[static_cast<std::uint32_t>(std::stoul(list.substr(at, end - at)))] =
                    frame;
                at = end + 1;
            }
        }
    std::vector<std::uint32_t> missing;
    for (std::uint32_t s : f.whole)
        if (!frame_of_seq.count(s) && !f.host_may_withhold.count(s))
            missing.push_back(s);
    EXPECT_TRUE(missing.empty()) << name << ": not decoded: " << seqs_of(missing)
                                 << "(damaged: " << seqs_of(f.damaged) << ")";
    for (std::uint32_t s : f.damaged) {
        if (!frame_of_seq.count(s))
            continue;
        const auto &fields = reference->fields.at(frame_of_seq.at(s));
        // A late segment may complete it whole; then it is taken for a copy
        // and changes nothing.
        EXPECT_TRUE(fields.count("kestrom.warn.cut") || fields.count("_ws.malformed.expert") ||
                    fields.count("kestrom.note.repeated"))
            << name << ": damaged PDU " << s << " shown as whole";
    }

    // Documents: exactly those of whole transfers and whole XML messages.
    std::multiset<std::string> documents;
    for (const auto &[file, contents] : views[1].objects)
        documents.insert(contents);
    if (f.optional_documents.empty()) {
        EXPECT_EQ(documents.size(), f.documents.size() + f.unsound_documents) << name;
    }
    std::multiset<std::string> unexpected = documents;
    for (const std::string &d : f.documents) {
        const auto at = unexpected.find(d);
        EXPECT_NE(at, unexpected.end()) << name << ": an expected document is missing";
        if (at != unexpected.end())
            unexpected.erase(at);
    }
    for (const std::string &d : f.optional_documents)
        if (const auto at = unexpected.find(d); at != unexpected.end())
            unexpected.erase(at);
    EXPECT_EQ(unexpected.size(), f.unsound_documents) << name << ": the documents differ";

    for (const auto &[seq, text] : f.info) {
        ASSERT_TRUE(frame_of_seq.count(seq)) << name << ": PDU " << seq;
        EXPECT_NE(reference->info.at(frame_of_seq.at(seq)).find(text), std::string::npos)
            << name << ": PDU " << seq << " is " << reference->info.at(frame_of_seq.at(seq));
    }
    for (const auto &[item, expected] : f.experts) {
        std::size_t count = 0;
        for (const auto &[frame, fields] : reference->fields)
            if (fields.count(item))
                count += 1 + static_cast<std::size_t>(
                                 std::count(fields.at(item).begin(), fields.at(item).end(), ','));
        EXPECT_EQ(count, expected) << name << ": " << item;
    }
    for (std::uint32_t seq : f.never_shown)
        EXPECT_EQ(frame_of_seq.count(seq), 0u) << name << ": a PDU decoded with Sequence " << seq;
    for (const auto &[seq, field] : f.flagged) {
        ASSERT_TRUE(frame_of_seq.count(seq)) << name << ": PDU " << seq;
        EXPECT_TRUE(reference->fields.at(frame_of_seq.at(seq)).count(field))
            << name << ": PDU " << seq << " lacks " << field;
    }
    const auto figures = parse_statistics(views[1].statistics);
    for (const auto &[path, count] : f.figures) {
        ASSERT_TRUE(figures.count(path)) << name << ": " << path;
        EXPECT_EQ(figures.at(path).count, count) << name << ": " << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Damage, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const auto &info) {
                             std::string n = cases().at(info.param).first;
                             for (char &c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

} // namespace
