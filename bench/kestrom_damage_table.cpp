// SPDX-License-Identifier: GPL-2.0-or-later
// Writes the captures behind the damaged-capture table and the memory
// figures of docs/ROBUSTNESS.md. See --help.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "damaged_capture.h"
#include "command_line.h"
#include "kestrom_session.h"

using namespace kestrom::capture;
using kestrom::tools::Arguments;
using kestrom::tools::usage_error;
using kestrom::tools::UsageError;
namespace fs = std::filesystem;

namespace {

const char kUsage[] = R"(usage: kestrom_damage_table --out DIR
       kestrom_damage_table --transfer CHUNKS [options] --output FILE.pcap

With --out, writes for each row of the damaged-capture table two captures
with the same segmentation and the same damage: one of Kestrom Protocol XML
(port 33234, ROW-ours.pcap) and one of Modbus/TCP (port 502, ROW-modbus.pcap)
whose PDUs have the same sizes and names (our Sequence is their transaction
identifier). Beside each capture, ROW-PROTOCOL.names lists the PDUs by name:
"after" those made after the first damaged one, "whole" those the capture
holds whole and in order, "damaged" the others. ROW-ours.expected/ holds the
documents that Export Objects must write, ROW-ours.transfers the chunks of
each transfer and whether it is whole. DIR/rows.tsv names the rows: id,
situation, what is compared, and the frames that editcap must remove from
ROW-PROTOCOL-full.pcap to make the row's capture (0: none).

With --transfer, streams to FILE one connection carrying one chunked
transfer, frame by frame (any size takes little memory), the client
acknowledging every 32 KiB:

  --transfer CHUNKS    chunks in the capture
  --announce N         chunks the transfer announces (65535)
  --chunk-size BYTES   payload of every chunk, 32768 to 65535 (65535)
  --mss N              TCP segment size; the chunks run on across segments (1460)
  --modbus             Modbus/TCP on port 502 instead: the same bytes in the
                       largest PDUs it frames (65541 bytes; 8 less where its
                       header would end a segment with fewer than 8 bytes)
  -o, --output FILE    capture file to write
  -h, --help           this text
)";

constexpr std::uint16_t kModbusPort = 502;
constexpr std::size_t kDocumentLimit = std::size_t{16} * 1024 * 1024;
const Side svc = Side::Service;
const Side clt = Side::Client;

// --- Text of the PDUs ------------------------------------------------------

// A message of `size` bytes on the wire carrying XML.
Bytes xml_message(std::uint32_t seq, std::size_t size)
{
    return message(seq, code::kData, bytes_of(xml_of(seq, size - kHeaderSize - 4)));
}

std::vector<Bytes> xml_messages(std::uint32_t first, unsigned count, std::size_t size)
{
    std::vector<Bytes> out;
    for (unsigned i = 0; i < count; ++i)
        out.push_back(xml_message(first + i, size));
    return out;
}

// The chunks of a document, numbered from `first`.
std::vector<Bytes> transfer(std::uint32_t first, const std::string &document)
{
    return transfer_chunks(first, code::kData, bytes_of(document));
}

std::uint32_t le32_at(const Bytes &b, std::size_t at)
{
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t le16_at(const Bytes &b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Optional byte-order mark and white space, then '<': what the plugin hands on.
bool looks_like_xml(const Bytes &b, std::size_t at)
{
    if (b.size() >= at + 3 && b[at] == 0xEF && b[at + 1] == 0xBB && b[at + 2] == 0xBF)
        at += 3;
    for (; at < b.size(); ++at) {
        if (b[at] == '<')
            return true;
        if (b[at] != ' ' && b[at] != '\t' && b[at] != '\r' && b[at] != '\n')
            return false;
    }
    return false;
}

// --- Modbus/TCP twins ------------------------------------------------------

// MBAP header: transaction identifier, protocol 0, length of what follows
// it (unit identifier included), unit identifier 1.
Bytes mbap(std::uint16_t transaction, std::size_t size)
{
    if (size < 9 || size - 6 > 0xFFFF)
        throw std::invalid_argument("no Modbus/TCP PDU has " + std::to_string(size) + " bytes");
    Bytes out;
    append_be16(out, transaction);
    append_be16(out, 0);
    append_be16(out, static_cast<std::uint16_t>(size - 6));
    out.push_back(1);
    return out;
}

// A Modbus/TCP PDU of exactly `size` bytes with the given transaction
// identifier. From the server, a Read Holding Registers response (byte
// count, registers) where the size allows one (odd, at most 259 bytes); from
// the client, a Write Multiple Registers request (reference, register count,
// byte count, registers) likewise. Any other size is a Report Server ID PDU,
// whose data the host shows as bytes. `text` fills the registers.
Bytes modbus_pdu(std::uint16_t transaction, std::size_t size, bool from_server,
                 const std::string &text)
{
    Bytes out = mbap(transaction, size);
    const std::size_t fixed = from_server ? 9 : 13; // up to the registers
    const bool registers = size % 2 == 1 && size <= 259 && size >= fixed + 2;
    if (registers && from_server) {
        out.push_back(3);
        out.push_back(static_cast<std::uint8_t>(size - fixed));
    } else if (registers) {
        out.push_back(16);
        append_be16(out, 0);                                              // reference
        append_be16(out, static_cast<std::uint16_t>((size - fixed) / 2)); // registers
        out.push_back(static_cast<std::uint8_t>(size - fixed));
    } else {
        out.push_back(17);
    }
    std::string data = text;
    data.resize(size - out.size(), ' ');
    append_text(out, data);
    return out;
}

// The printable bytes of our PDU's payload, the rest as spaces: the twin
// carries the same kind of text, so that a segment beginning inside either
// looks alike to a framing that searches it.
std::string text_of(const Bytes &ours)
{
    std::string text;
    for (std::size_t i = kHeaderSize; i < ours.size(); ++i)
        text += ours[i] >= 0x20 && ours[i] < 0x7F ? static_cast<char>(ours[i]) : ' ';
    return text;
}

// --- A row: both captures ----------------------------------------------------

// A transfer as the plugin follows it: its chunks, and whether it ended
// with its announced last chunk or a short one (complete) or was cut short
// by a whole message or keep-alive of the same side (closed).
struct Transfer {
    std::size_t stream = 0;
    std::vector<std::uint32_t> names;
    Bytes body;
    bool complete = false;
    bool closed = false;
};

class Pair {
public:
    // Connection n, to both services; returns its index.
    unsigned connection(unsigned n)
    {
        ours_tcp_.push_back(&ours_.connection(n));
        modbus_tcp_.push_back(&modbus_.connection(n, false, 0, kModbusPort));
        same_frames();
        return static_cast<unsigned>(ours_tcp_.size() - 1);
    }

    // Our PDUs and their twins, cut at the same offsets.
    void send(unsigned c, Side from, const std::vector<Bytes> &pdus,
              const std::vector<std::size_t> &cuts)
    {
        std::vector<NamedPdu> ours, twins;
        for (const Bytes &p : pdus) {
            const std::uint32_t seq = le32_at(p, 4);
            const std::optional<std::uint32_t> name =
                seq < keepalive::kIdle ? std::optional(seq) : std::nullopt;
            if (name && *name > 0xFFFF)
                throw std::invalid_argument("names must fit a transaction identifier");
            ours.push_back({p, name});
            twins.push_back({modbus_pdu(static_cast<std::uint16_t>(name.value_or(0)), p.size(),
                                        from == svc, text_of(p)),
                             name});
            note(c, from, p, name);
        }
        ours_.send_named(*ours_tcp_.at(c), from, ours, cuts);
        modbus_.send_named(*modbus_tcp_.at(c), from, twins, cuts);
        same_frames();
    }

    void send_mss(unsigned c, Side from, const std::vector<Bytes> &pdus, std::size_t mss)
    {
        send(c, from, pdus, cuts_every(pdus, mss));
    }

    std::size_t frame_of(std::uint32_t name, std::size_t byte = 0) const
    {
        return ours_.frame_of(name, byte);
    }
    std::size_t frames_made() const { return ours_.frames_made(); }
    void drop(std::size_t f)
    {
        ours_.drop(f);
        modbus_.drop(f);
    }
    void drop_before(std::size_t f)
    {
        ours_.drop_before(f);
        modbus_.drop_before(f);
    }
    void move_after(std::size_t f, std::size_t after)
    {
        ours_.move_after(f, after);
        modbus_.move_after(f, after);
    }

    // Writes both captures and what is known of them. With editcap_frames,
    // the captures are written whole as ROW-PROTOCOL-full.pcap, and the
    // names describe them once editcap has removed that many frames from
    // the start (a row that does so does no other damage: the frames
    // written first are the frames made first).
    void write(const fs::path &dir, const std::string &id, std::size_t snap_length,
               unsigned editcap_frames)
    {
        for (auto &[cap, protocol] :
             {std::pair<DamagedCapture *, std::string>{&ours_, "ours"}, {&modbus_, "modbus"}}) {
            std::string name = id;
            name.append("-").append(protocol);
            if (editcap_frames > 0) {
                cap->write((dir / (name + "-full.pcap")).string(), snap_length);
                cap->drop_before(editcap_frames);
            } else {
                cap->write((dir / (name + ".pcap")).string(), snap_length);
            }
        }
        // The whole and damaged PDUs follow from the captures as written.
        const std::vector<std::uint32_t> whole = ours_.whole_pdus();
        const std::vector<std::uint32_t> damaged = ours_.damaged_pdus();
        if (whole != modbus_.whole_pdus() || damaged != modbus_.damaged_pdus())
            throw std::logic_error(id + ": the two captures differ in what they hold whole");
        if (damaged.empty())
            throw std::logic_error(id + ": nothing is damaged");
        const std::set<std::uint32_t> damaged_set(damaged.begin(), damaged.end());
        const auto first = std::find_if(made_.begin(), made_.end(),
                                        [&](std::uint32_t n) { return damaged_set.count(n); });
        const std::vector<std::uint32_t> after(first + 1, made_.end());
        const std::set<std::uint32_t> whole_set(whole.begin(), whole.end());

        for (const char *protocol : {"ours", "modbus"}) {
            std::ofstream names(dir / (id + "-" + protocol + ".names"));
            names << "after";
            for (std::uint32_t n : after)
                names << ' ' << n;
            names << "\nwhole";
            for (std::uint32_t n : whole)
                names << ' ' << n;
            names << "\ndamaged";
            for (std::uint32_t n : damaged)
                names << ' ' << n;
            names << '\n';
        }

        // Documents: every whole message whose data looks like XML, and
        // every transfer that ended with all its chunks whole.
        const fs::path expected = dir / (id + "-ours.expected");
        fs::create_directories(expected);
        unsigned documents = 0;
        const auto save = [&](const Bytes &body, std::size_t at) {
            char file[32];
            std::snprintf(file, sizeof file, "%04u.xml", ++documents);
            std::ofstream out(expected / file, std::ios::binary);
            out.write(reinterpret_cast<const char *>(body.data() + at),
                      static_cast<std::streamsize>(body.size() - at));
        };
        for (const auto &[name, pdu] : messages_) {
            if (!whole_set.count(name))
                continue;
            const std::uint32_t code = le32_at(pdu, kHeaderSize);
            if (code == code::kSvcInit || code == code::kCltInit)
                continue;
            const std::size_t data = kHeaderSize + 4 + (code == code::kError ? 292 : 0);
            if (data < pdu.size() && looks_like_xml(pdu, data))
                save(pdu, data);
        }
        std::ofstream transfers(dir / (id + "-ours.transfers"));
        for (const Transfer &t : transfers_) {
            const bool whole_transfer =
                t.complete && std::all_of(t.names.begin(), t.names.end(),
                                          [&](std::uint32_t n) { return whole_set.count(n); });
            transfers << (whole_transfer ? "whole" : "damaged");
            for (std::uint32_t n : t.names)
                transfers << ' ' << n;
            transfers << '\n';
            if (whole_transfer && t.body.size() <= kDocumentLimit && looks_like_xml(t.body, 0))
                save(t.body, 0);
        }
    }

private:
    void same_frames() const
    {
        if (ours_.frames_made() != modbus_.frames_made())
            throw std::logic_error("the two captures were segmented differently");
    }

    // What the row's PDUs are: messages for the documents they make,
    // chunks gathered into transfers as the plugin follows them.
    void note(unsigned c, Side from, const Bytes &p, std::optional<std::uint32_t> name)
    {
        if (name)
            made_.push_back(*name);
        const std::size_t stream = c * 2 + (from == svc ? 1 : 0);
        const auto open =
            std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer &t) {
                return t.stream == stream && !t.complete && !t.closed;
            });
        const std::uint16_t length = le16_at(p, 8);
        const std::uint16_t segments = le16_at(p, 12);
        if (segments == 1) {
            if (open != transfers_.end())
                open->closed = true; // cut short by a whole message or keep-alive
            if (name && length > 0)
                messages_.emplace_back(*name, p);
            return;
        }
        Transfer *t = open != transfers_.end() ? &*open : nullptr;
        if (!t) {
            transfers_.emplace_back();
            t = &transfers_.back();
            t->stream = stream;
        }
        t->names.push_back(name.value_or(0));
        const std::size_t body = t->names.size() == 1 ? kHeaderSize + 4 : kHeaderSize;
        if (p.size() > body)
            t->body.insert(t->body.end(), p.begin() + static_cast<std::ptrdiff_t>(body), p.end());
        if (t->names.size() == segments || length < kFullChunk)
            t->complete = true;
    }

    DamagedCapture ours_;
    DamagedCapture modbus_;
    std::vector<TcpConnection *> ours_tcp_;
    std::vector<TcpConnection *> modbus_tcp_;
    std::vector<std::uint32_t> made_;
    std::vector<std::pair<std::uint32_t, Bytes>> messages_;
    std::deque<Transfer> transfers_;
};

// --- The rows ---------------------------------------------------------------

struct Row {
    std::string id;
    std::string situation;
    std::string compared;
    std::size_t snap_length = 0;
    unsigned editcap_frames = 0;
    std::function<void(Pair &)> build;
};

// Message sizes that a Modbus/TCP twin can match with registers: odd, at
// most 259 bytes.
constexpr std::size_t kMessage = 219;
constexpr std::size_t kSplit = 259;

// One PDU split over two segments after `before` messages in one segment;
// then `after` messages, one a segment. Returns the split PDU's two frames.
std::pair<std::size_t, std::size_t> split_pdu(Pair &p, unsigned before, unsigned after)
{
    const unsigned c = p.connection(1);
    if (before > 0)
        p.send_mss(c, svc, xml_messages(101, before, kMessage), 65000);
    const std::uint32_t split = 101 + before;
    p.send(c, svc, {xml_message(split, kSplit)}, {150});
    for (std::uint32_t s = split + 1; s <= split + after; ++s)
        p.send(c, svc, {xml_message(s, kMessage)}, {});
    return {p.frame_of(split, 0), p.frame_of(split, kSplit - 1)};
}

// A 4-chunk transfer, 10 messages, a 2-chunk transfer, in 1460-byte segments.
void transfers_and_messages(Pair &p)
{
    const unsigned c = p.connection(1);
    std::vector<Bytes> pdus = transfer(201, document_of(99931));
    for (const Bytes &m : xml_messages(301, 10, kMessage))
        pdus.push_back(m);
    for (const Bytes &m : transfer(401, document_of(50000)))
        pdus.push_back(m);
    p.send_mss(c, svc, pdus, 1460);
}

// A 3-chunk transfer (a 69 540-byte document) as the first PDUs one side
// sends after the handshake, then 10 messages, in 1460-byte segments.
void first_pdus_a_transfer(Pair &p, Side from)
{
    const unsigned c = p.connection(1);
    // Chunk 2's body looks like XML: a document made of chunks 2 and 3
    // alone would be exported.
    std::string document = document_of(69540);
    document.replace(kFullChunk, 4, "<x/>");
    std::vector<Bytes> pdus = transfer(201, document);
    for (const Bytes &m : xml_messages(301, 10, kMessage))
        pdus.push_back(m);
    p.send_mss(c, from, pdus, 1460);
}

// A session of the project's synthesiser: two interleaved connections with
// set-up, XML requests and responses, chunked documents, keep-alives, an
// Error and the goodbyes, in 536-byte segments. Every PDU but the
// keep-alives gets a Sequence of its own, which names it.
void synthesised_session(Pair &p)
{
    SessionOptions o;
    o.connections = 2;
    o.messages = 40;
    o.min_size = 80;
    o.max_size = 800;
    o.document_size = 40000;
    o.document_every = 10;
    o.mss = 536;
    std::vector<SessionScript> scripts;
    std::vector<unsigned> open;
    for (unsigned c = 0; c < o.connections; ++c) {
        scripts.emplace_back(o, c);
        open.push_back(p.connection(c + 1));
    }
    std::uint64_t rng = o.seed;
    std::uint32_t name = 1000;
    SessionWrite write;
    while (!open.empty()) {
        const std::size_t pick = static_cast<std::size_t>(splitmix64(rng) % open.size());
        const unsigned c = open[pick];
        if (!scripts[c].next(write)) {
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
            continue;
        }
        std::vector<Bytes> pdus;
        for (std::size_t at = 0; at < write.bytes.size();) {
            const std::size_t size = kHeaderSize + le16_at(write.bytes, at + 8);
            Bytes pdu(write.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      write.bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
            if (le32_at(pdu, 4) < keepalive::kIdle) {
                ++name;
                for (int i = 0; i < 4; ++i)
                    pdu[4 + static_cast<std::size_t>(i)] =
                        static_cast<std::uint8_t>(name >> (8 * i));
            }
            pdus.push_back(pdu);
            at += size;
        }
        p.send_mss(c, write.from, pdus, o.mss);
    }
}

std::vector<Row> rows()
{
    std::vector<Row> out;
    out.push_back({"starts-inside",
                   "capture starts mid-PDU, later segments start on PDU boundaries",
                   "the 195 PDUs after the cut, one a segment", 0, 0, [](Pair &p) {
                       const unsigned c = p.connection(1);
                       p.send(c, svc, {xml_message(100, kSplit)}, {150});
                       for (std::uint32_t s = 101; s <= 295; ++s)
                           p.send(c, svc, {xml_message(s, kMessage)}, {});
                       p.drop_before(p.frame_of(100, kSplit - 1));
                   }});
    out.push_back({"first-half-lost", "first half of a PDU split over two segments lost",
                   "the 67 PDUs after it, one a segment", 0, 0, [](Pair &p) {
                       const auto halves = split_pdu(p, 14, 67);
                       p.drop(halves.first);
                   }});
    out.push_back({"halves-swapped",
                   "the two halves of one PDU out of order (default TCP preferences)",
                   "the PDU and the 60 after it, one a segment", 0, 0, [](Pair &p) {
                       const auto halves = split_pdu(p, 14, 60);
                       p.move_after(halves.first, halves.second);
                   }});
    out.push_back({"chunk-header-lost", "lost segment holding a chunk header",
                   "ours: the transfer's last chunk and the next 10 service messages; Modbus/TCP: "
                   "whole PDUs of the same sizes",
                   0, 0, [](Pair &p) {
                       const unsigned c = p.connection(1);
                       std::vector<Bytes> pdus = transfer(201, document_of(100000));
                       for (const Bytes &m : xml_messages(301, 10, kMessage))
                           pdus.push_back(m);
                       p.send_mss(c, svc, pdus, 1460);
                       p.drop(p.frame_of(203, 0));
                   }});
    out.push_back(
        {"session-cut", "`editcap` dropping the first 60 frames of a synthesised session",
         "every PDU the cut capture holds whole; Modbus/TCP: whole PDUs of the same sizes", 0, 60,
         synthesised_session});
    out.push_back({"chunk-lost", "segment lost inside chunk 2 of a 4-chunk transfer, then messages",
                   "chunks 3 and 4, 10 messages, a 2-chunk transfer; Modbus/TCP: whole PDUs of the "
                   "same sizes",
                   0, 0, [](Pair &p) {
                       transfers_and_messages(p);
                       p.drop(p.frame_of(202, 7000));
                   }});
    out.push_back({"chunk-header-reordered", "segment holding a chunk header out of order",
                   "as above, from chunk 3 on", 0, 0, [](Pair &p) {
                       transfers_and_messages(p);
                       const std::size_t f = p.frame_of(203, 0);
                       p.move_after(f, f + 1);
                   }});
    for (const Side from : {svc, clt})
        out.push_back({from == svc ? "first-pdu-loss" : "first-pdu-loss-client",
                       std::string("segment lost inside chunk 1 of a 3-chunk transfer, the ") +
                           (from == svc ? "service's" : "client's") + " first PDU",
                       "chunks 2 and 3 and 10 messages; Modbus/TCP: whole PDUs of the same sizes",
                       0, 0, [from](Pair &p) {
                           first_pdus_a_transfer(p, from);
                           p.drop(p.frame_of(201, 7000));
                       }});
    out.push_back({"first-pdu-reversed",
                   "two segments inside the service's first PDU back late, in reverse order",
                   "as above", 0, 0, [](Pair &p) {
                       first_pdus_a_transfer(p, svc);
                       const std::size_t f = p.frame_of(201, 7000);
                       p.move_after(f + 1, p.frames_made() - 1);
                       p.move_after(f, f + 1);
                   }});
    out.push_back({"first-message-lost",
                   "the service's first message lost, a whole transfer after it",
                   "the transfer's 3 chunks and 10 messages", 0, 0, [](Pair &p) {
                       const unsigned c = p.connection(1);
                       p.send(c, svc, {xml_message(101, kMessage)}, {});
                       std::vector<Bytes> pdus = transfer(201, document_of(69540));
                       for (const Bytes &m : xml_messages(301, 10, kMessage))
                           pdus.push_back(m);
                       p.send_mss(c, svc, pdus, 1460);
                       p.drop(p.frame_of(101, 0));
                   }});
    out.push_back({"snapped", "snap length of 200 bytes cutting every frame",
                   "the messages after the transfer that fit in 200 bytes", 200, 0, [](Pair &p) {
                       const unsigned c = p.connection(1);
                       for (std::uint32_t s = 101; s <= 105; ++s)
                           p.send(c, clt, {xml_message(s, 109)}, {});
                       p.send_mss(c, svc, transfer(201, document_of(70000)), 1460);
                       for (std::uint32_t s = 301; s <= 310; ++s)
                           p.send(c, clt, {xml_message(s, s % 2 ? 79 : 619)}, {});
                   }});
    return out;
}

void write_table(const fs::path &dir)
{
    fs::create_directories(dir);
    std::ofstream tsv(dir / "rows.tsv");
    for (const Row &row : rows()) {
        Pair pair;
        row.build(pair);
        pair.write(dir, row.id, row.snap_length, row.editcap_frames);
        tsv << row.id << '\t' << row.situation << '\t' << row.compared << '\t' << row.editcap_frames
            << '\n';
    }
}

// --- The largest transfers -----------------------------------------------------

struct TransferOptions {
    unsigned long chunks = 0;
    unsigned announce = 65535;
    std::size_t chunk_size = 65535;
    std::size_t mss = 1460;
    bool modbus = false;
};

// Streams one connection with one transfer: the PDUs run on across
// segments of `mss` bytes, as a bulk transfer does.
void write_transfer(const std::string &path, const TransferOptions &o)
{
    PcapFile file(path);
    TcpConnection tcp(file, client_endpoint(1),
                      service_endpoint(o.modbus ? kModbusPort : kServicePort));
    tcp.open();
    const std::string text = document_of(o.chunk_size);
    Bytes pending;
    std::size_t unacknowledged = 0;
    const auto flush = [&](bool all) {
        std::size_t at = 0;
        while (pending.size() - at >= o.mss || (all && at < pending.size())) {
            const std::size_t n = std::min(o.mss, pending.size() - at);
            tcp.send(svc, Bytes(pending.begin() + static_cast<std::ptrdiff_t>(at),
                                pending.begin() + static_cast<std::ptrdiff_t>(at + n)));
            at += n;
            // The client acknowledges as it goes: a stream never acknowledged
            // is taken by the host, 2 GiB on, for retransmissions, which it
            // does not hand on.
            unacknowledged += n;
            if (unacknowledged >= kFullChunk || (all && at == pending.size())) {
                tcp.ack(clt);
                unacknowledged = 0;
            }
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    };
    if (!o.modbus) {
        for (unsigned long i = 0; i < o.chunks; ++i) {
            Bytes payload;
            if (i == 0)
                append_le32(payload, code::kData);
            payload.insert(payload.end(), text.begin(),
                           text.begin() +
                               static_cast<std::ptrdiff_t>(o.chunk_size - payload.size()));
            append(pending, chunk(static_cast<std::uint32_t>(i + 1),
                                  static_cast<std::uint16_t>(o.announce), payload));
            flush(false);
        }
    } else {
        // The same number of bytes, in the largest PDUs the host frames.
        // The host's Modbus/TCP dissector gives up on a segment that ends
        // with fewer than 8 bytes of a header, and loses the stream from
        // there: such a PDU is made 8 bytes shorter.
        constexpr std::size_t kLargest = 6 + 0xFFFF;
        std::size_t left = o.chunks * (kHeaderSize + o.chunk_size);
        std::size_t offset = 0;
        for (std::uint32_t id = 1; left > 0; ++id) {
            std::size_t size = std::min(kLargest, left);
            const std::size_t next = (offset + size) % o.mss;
            if (size < left && next != 0 && o.mss - next < 8)
                size -= 8;
            if (left - size > 0 && left - size < 9)
                size -= 9; // no PDU is shorter than 9 bytes
            append(pending, modbus_pdu(static_cast<std::uint16_t>(id), size, true, text));
            offset += size;
            left -= size;
            flush(false);
        }
    }
    flush(true);
    file.close();
}

} // namespace

int main(int argc, char **argv)
{
    std::string out_dir, output;
    TransferOptions transfer_options;
    bool large = false;
    try {
        Arguments a(argc, argv);
        while (a.next()) {
            if (a.is_help()) {
                std::fputs(kUsage, stdout);
                return 0;
            }
            if (a.is({"--modbus"})) {
                transfer_options.modbus = true;
            } else if (a.is({"--out"})) {
                out_dir = a.value();
            } else if (a.is({"-o", "--output"})) {
                output = a.value();
            } else if (a.is({"--transfer"})) {
                large = true;
                transfer_options.chunks = a.number(1, 65535);
            } else if (a.is({"--announce"})) {
                transfer_options.announce = static_cast<unsigned>(a.number(2, 65535));
            } else if (a.is({"--chunk-size"})) {
                transfer_options.chunk_size = a.number(kFullChunk, 65535);
            } else if (a.is({"--mss"})) {
                transfer_options.mss = a.number(1, kMaxSegmentPayload);
            } else {
                a.reject();
            }
        }
        if (large && !out_dir.empty())
            throw UsageError("give either --out DIR or --transfer CHUNKS");
        if (large && output.empty())
            throw UsageError("--transfer needs --output FILE");
        if (!large && out_dir.empty())
            throw UsageError("give --out DIR or --transfer CHUNKS");
    } catch (const UsageError &e) {
        return usage_error("kestrom_damage_table", kUsage, e.what());
    }
    try {
        if (large)
            write_transfer(output, transfer_options);
        else
            write_table(out_dir);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrom_damage_table: %s\n", e.what());
        return 1;
    }
    return 0;
}
