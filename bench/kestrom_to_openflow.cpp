// SPDX-License-Identifier: GPL-2.0-or-later
// Rewrites a capture of Kestrom traffic into one of the host's OpenFlow 1.3
// dissector, frame for frame, so that the two decodes can be compared: each
// Kestrom PDU becomes an OFPT_ECHO_REQUEST of the same total length in the
// same bytes of the stream, the service port becomes OpenFlow's, and frames,
// segmentation and everything else stay as they were. See --help.
//
// The stream is followed by TCP sequence number per connection and
// direction. A PDU's length (bytes 8-9 of its header) can sit in a later
// segment than the place where the OpenFlow length goes, so a first pass
// finds every PDU and a second pass rewrites the frames.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "command_line.h"
#include "pcap_file.h"
#include "pcap_reader.h"
#include "tcp_connection.h"

using kestrom::capture::checksum_fold;
using kestrom::capture::checksum_sum;
using kestrom::capture::pcap_reason;
using kestrom::tools::Arguments;
using kestrom::tools::Failure;
using kestrom::tools::FlowKey;
using kestrom::tools::Frame;
using kestrom::tools::get16;
using kestrom::tools::get32;
using kestrom::tools::key_of;
using kestrom::tools::on_port;
using kestrom::tools::parse;
using kestrom::tools::PcapReader;
using kestrom::tools::usage_error;
using kestrom::tools::UsageError;

namespace {

const char kUsage[] = R"(usage: kestrom_to_openflow [options] INPUT.pcap OUTPUT.pcap

Rewrites every Kestrom PDU on the service port of INPUT into an OpenFlow 1.3
echo request of the same length (version 4, type 2, the PDU's length, a
running transaction id; the PDU's remaining bytes are the echo's payload),
moves the service port to the OpenFlow port and fixes the IPv4 and TCP
checksums. Frames, their sizes, timestamps and segmentation are unchanged.
Input: Ethernet, IPv4, TCP, every direction in order and without loss, as
kestrom_synth writes it. Prints the number of PDUs rewritten; exits 1 when
the input cannot be rewritten faithfully (a gap in a stream, a PDU without
the magic, a PDU cut short by the end of the capture, or a PDU longer than
the 65535 bytes an OpenFlow length can say).

      --port N        Kestrom service port (33234)
      --to-port N     OpenFlow port (6653)
  -h, --help          this text
)";

constexpr std::size_t kHeaderLen = 16;         // a Kestrom PDU's header
constexpr std::size_t kLengthOffset = 8;       // its Length, little-endian
// Just these 8 bytes of a PDU are overwritten. From byte 8 on, Kestrom's Length included, it stays
// as it was and becomes the echo's payload.
constexpr std::size_t kOpenFlowHeaderLen = 8;  // version, type, length, xid
// A PDU can reach 16 + 65535 = 65551 bytes, so a Length above 65519 does not fit and stops the
// run.
constexpr std::size_t kMaxOpenFlowLen = 65535; // what its 16-bit length can say
constexpr std::array<std::uint8_t, 4> kMagic = {0x34, 0x27, 0x83, 0x27};
constexpr std::uint8_t kOpenFlow13 = 0x04;
constexpr std::uint8_t kEchoRequest = 2;

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kSyn = kestrom::tools::kTcpSyn;
constexpr std::uint8_t kFin = kestrom::tools::kTcpFin;

// Network byte order, the counterpart of get16: 0x013C is stored as 01 3C.
void put16(std::uint8_t *p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t *p, std::uint32_t v)
{
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

// A direction's byte stream as the first pass learns it.
struct Flow {
    bool started = false;
    std::uint32_t next_seq = 0;  // sequence number of the next payload byte
    std::uint64_t offset = 0;    // stream offset of that byte
    std::uint64_t pdu_start = 0; // stream offset of the PDU being read
    // Holds up to 16 bytes. Empty means that the next byte starts a PDU, full that its body is
    // being skipped.
    std::vector<std::uint8_t> header;
    std::vector<std::uint64_t> pdu_starts; // offsets of every PDU, ascending
    // Runs parallel to pdu_starts: entry k is the total length, header included, of the PDU at
    // pdu_starts[k].
    std::vector<std::uint16_t> pdu_lengths;
    // Second pass.
    std::size_t cursor = 0; // first PDU that may still overlap later bytes
    // Counts payload bytes again in the second pass and must grow over the same frames as offset
    // did.
    std::uint64_t offset2 = 0;
    std::uint32_t xid = 0;
};

// Owns the dump file. close() is the normal end and reports write errors; the destructor covers
// the case where an exception comes first. Copying is deleted because two owners would close one
// dumper twice.
class PcapWriter {
public:
    PcapWriter(pcap_t *like, const std::string &path) : path_(path)
    {
        // The input handle supplies the link type and snapshot length for the output's file
        // header, and libpcap leaves its error text there.
        dumper_ = pcap_dump_open(like, path.c_str());
        if (dumper_ == nullptr)
            throw Failure("cannot write " + path + ": " + pcap_reason(path, pcap_geterr(like)));
    }
    ~PcapWriter()
    {
        if (dumper_ != nullptr)
            pcap_dump_close(dumper_);
    }
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    void write(const pcap_pkthdr &header, const std::uint8_t *data)
    {
        pcap_dump(reinterpret_cast<u_char *>(dumper_), &header, data);
    }
    void close()
    {
        // pcap_dump_close returns no status, so the flush is what reveals a failed write. Setting
        // the dumper to null before the throw keeps the destructor from closing it again.
        const bool flushed = pcap_dump_flush(dumper_) == 0;
        pcap_dump_close(dumper_);
        dumper_ = nullptr;
        if (!flushed)
            throw Failure("cannot flush " + path_);
    }

private:
    pcap_dumper_t *dumper_ = nullptr;
    std::string path_;
};

struct Options {
    std::string input;
    std::string output;
    std::uint16_t port = 33234;
    std::uint16_t to_port = 6653;
};

struct Summary {
    std::size_t frames = 0;
    std::size_t rewritten_frames = 0;
    std::size_t pdus = 0;
    std::size_t flows = 0;
    std::size_t largest = 0;
};

// First pass: every PDU's stream offset and total length, per direction.
void find_pdus(const Options &o, std::map<FlowKey, Flow> &flows, Summary &summary)
{
    PcapReader in(o.input);
    pcap_pkthdr *h = nullptr;
    const std::uint8_t *data = nullptr;
    std::size_t number = 0;
    while (in.next(h, data)) {
        ++number;
        const Frame f = parse(data, h->caplen);
        if (f.tcp == 0 || !on_port(data, f, o.port))
            continue;
        if (h->caplen != h->len)
            throw Failure("frame " + std::to_string(number) +
                          " is cut short by the snapshot length");
        // Makes an entry even for a direction without payload, so rewrite(), which applies the
        // same filter, can look its keys up with at().
        Flow &flow = flows[key_of(data, f)];
        const std::uint32_t seq = get32(data + f.tcp + 4);
        const std::uint8_t flags = data[f.tcp + 13];
        // A SYN takes one sequence number. Payload in such a frame is not counted, and rewrite()
        // leaves it out too, or the offsets of the two passes would disagree.
        if (flags & kSyn) {
            flow.started = true;
            flow.next_seq = seq + 1;
            continue;
        }
        if (f.payload_len == 0)
            continue;
        if (!flow.started) {
            // A connection already open when the capture began: its first
            // payload must start a PDU.
            flow.started = true;
            flow.next_seq = seq;
        }
        // Offsets come from adding up payload lengths, so a lost or repeated segment would shift
        // the position of each later PDU.
        if (seq != flow.next_seq)
            throw Failure("frame " + std::to_string(number) +
                          ": a gap, overlap or reordering in the stream; only in-order "
                          "captures without loss can be rewritten");
        const std::uint8_t *p = data + f.payload;
        for (std::size_t i = 0; i < f.payload_len;) {
            const std::uint64_t at = flow.offset + i;
            if (flow.header.empty())
                flow.pdu_start = at;
            if (flow.header.size() < kHeaderLen) {
                flow.header.push_back(p[i]);
                ++i;
                if (flow.header.size() < kHeaderLen)
                    continue;
                if (!std::equal(kMagic.begin(), kMagic.end(), flow.header.begin()))
                    throw Failure("frame " + std::to_string(number) +
                                  ": a PDU without the Kestrom magic at stream offset " +
                                  std::to_string(flow.pdu_start));
                // Length is little-endian and leaves out the header: 2C 01 gives 300, and 316 is
                // stored.
                const std::size_t length =
                    kHeaderLen + (flow.header[kLengthOffset] |
                                  static_cast<std::size_t>(flow.header[kLengthOffset + 1]) << 8);
                if (length > kMaxOpenFlowLen)
                    throw Failure("frame " + std::to_string(number) + ": a PDU of " +
                                  std::to_string(length) +
                                  " bytes, more than one OpenFlow message can hold");
                // Recorded once the header is whole, even if the body is still to come, so
                // pdu_lengths.back() below belongs to the PDU being read.
                flow.pdu_starts.push_back(flow.pdu_start);
                flow.pdu_lengths.push_back(static_cast<std::uint16_t>(length));
                summary.largest = std::max(summary.largest, length);
                continue;
            }
            // Skip the rest of the PDU's body.
            const std::uint64_t end = flow.pdu_start + flow.pdu_lengths.back();
            const std::uint64_t skip = std::min<std::uint64_t>(end - at, f.payload_len - i);
            i += static_cast<std::size_t>(skip);
            if (at + skip == end)
                flow.header.clear();
        }
        flow.offset += f.payload_len;
        flow.next_seq += static_cast<std::uint32_t>(f.payload_len);
        // A FIN takes one sequence number after the payload it comes with.
        if (flags & kFin)
            flow.next_seq += 1;
    }
    for (const auto &[key, flow] : flows) {
        if (flow.header.empty())
            continue;
        // True when the header is whole. A header-only PDU that ends its segment stays in header
        // until another payload byte comes, so it is complete if its end is the stream's end. The
        // header is tested first because, while it is partial, the last entry of pdu_lengths
        // belongs to an earlier PDU or does not exist.
        const bool body_short = flow.header.size() == kHeaderLen;
        if (!body_short || flow.pdu_start + flow.pdu_lengths.back() != flow.offset)
            throw Failure("a PDU at stream offset " + std::to_string(flow.pdu_start) +
                          " is cut short by the end of the capture");
    }
    summary.frames = number;
}

// The OpenFlow header that replaces the first 8 bytes of a PDU.
std::array<std::uint8_t, kOpenFlowHeaderLen> openflow_header(std::uint16_t length,
                                                             std::uint32_t xid)
{
    // A PDU of 316 bytes with xid 1 gives 04 02 01 3C 00 00 00 01. An OpenFlow length counts its
    // own header, so the PDU's total goes in unchanged.
    std::array<std::uint8_t, kOpenFlowHeaderLen> h{};
    h[0] = kOpenFlow13;
    h[1] = kEchoRequest;
    put16(h.data() + 2, length);
    put32(h.data() + 4, xid);
    return h;
}

void fix_checksums(std::uint8_t *data, const Frame &f)
{
    // The checksum field lies inside the summed range and must be zero first, or the old value
    // would enter the new sum.
    put16(data + f.ip + 10, 0);
    put16(data + f.ip + 10, checksum_fold(checksum_sum(data + f.ip, f.ip_len)));
    // TCP header plus payload: with TCP at 34 and 100 payload bytes at 54 this is 120. Ethernet
    // padding stays out.
    const std::size_t tcp_len = f.payload + f.payload_len - f.tcp;
    put16(data + f.tcp + 16, 0);
    // The TCP checksum also covers a pseudo-header: both addresses (8 bytes), the protocol and the
    // TCP length. Their sum seeds that of the segment.
    std::uint32_t sum = checksum_sum(data + f.ip + 12, 8);
    sum += kProtoTcp + static_cast<std::uint32_t>(tcp_len);
    put16(data + f.tcp + 16, checksum_fold(checksum_sum(data + f.tcp, tcp_len, sum)));
}

// Second pass: the frames again, with the PDU headers and the port rewritten.
void rewrite(const Options &o, std::map<FlowKey, Flow> &flows, Summary &summary)
{
    PcapReader in(o.input);
    PcapWriter out(in.handle(), o.output);
    pcap_pkthdr *h = nullptr;
    const std::uint8_t *data = nullptr;
    std::vector<std::uint8_t> frame;
    while (in.next(h, data)) {
        const Frame f = parse(data, h->caplen);
        if (f.tcp == 0 || !on_port(data, f, o.port)) {
            out.write(*h, data);
            continue;
        }
        // The reader's buffer is const, so the changes are made in a copy.
        frame.assign(data, data + h->caplen);
        std::uint8_t *p = frame.data();
        Flow &flow = flows.at(key_of(data, f));
        if (f.payload_len > 0 && (p[f.tcp + 13] & kSyn) == 0) {
            const std::uint64_t first = flow.offset2;
            const std::uint64_t last = first + f.payload_len; // exclusive
            // Every PDU header byte in [first, last) is replaced.
            for (std::size_t k = flow.cursor; k < flow.pdu_starts.size(); ++k) {
                const std::uint64_t start = flow.pdu_starts[k];
                // Starts are ascending, so no later PDU reaches this segment either.
                if (start >= last)
                    break;
                // This header ended before the segment, so cursor moves past it and later frames
                // need not look at it again. A header that reaches into the segment is kept, so
                // that its remaining bytes are written too.
                if (start + kOpenFlowHeaderLen <= first) {
                    flow.cursor = k + 1;
                    continue;
                }
                // The transaction id is the PDU's index in its direction plus 1. It depends on k
                // alone, so a header split between segments is built the same way each time.
                const auto header =
                    openflow_header(flow.pdu_lengths[k], static_cast<std::uint32_t>(k + 1));
                // For a PDU at offset 1456 and segments of 1460 bytes, the first frame takes
                // header bytes 0 to 3 at the end of its payload, and the next takes 4 to 7 at the
                // start of its own.
                for (std::size_t b = 0; b < kOpenFlowHeaderLen; ++b) {
                    const std::uint64_t at = start + b;
                    if (at >= first && at < last)
                        p[f.payload + (at - first)] = header[b];
                }
            }
            flow.offset2 = last;
        }
        if (get16(p + f.tcp) == o.port)
            put16(p + f.tcp, o.to_port);
        if (get16(p + f.tcp + 2) == o.port)
            put16(p + f.tcp + 2, o.to_port);
        // Must follow the port and header changes, as the TCP checksum covers both.
        fix_checksums(p, f);
        out.write(*h, p);
        ++summary.rewritten_frames;
    }
    // The destructor would close the file too, but without reporting a failed flush.
    out.close();
    summary.flows = flows.size();
    for (const auto &[key, flow] : flows)
        summary.pdus += flow.pdu_starts.size();
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    std::vector<std::string> files;
    try {
        Arguments a(argc, argv);
        while (a.next()) {
            if (a.is_help()) {
                std::fputs(kUsage, stdout);
                return 0;
            }
            if (a.is({"--port"}))
                o.port = static_cast<std::uint16_t>(a.number(1, 65535));
            else if (a.is({"--to-port"}))
                o.to_port = static_cast<std::uint16_t>(a.number(1, 65535));
            else if (a.is_option() || files.size() == 2)
                a.reject();
            else
                files.push_back(a.arg());
        }
        if (files.size() != 2)
            throw UsageError("needs INPUT.pcap and OUTPUT.pcap");
    } catch (const UsageError &e) {
        return usage_error("kestrom_to_openflow", kUsage, e.what());
    }
    o.input = files[0];
    o.output = files[1];
    try {
        std::map<FlowKey, Flow> flows;
        Summary summary;
        // The whole input is checked before rewrite() opens the output, so a gap or a missing
        // magic is found with nothing written.
        find_pdus(o, flows, summary);
        for (auto &[key, flow] : flows)
            flow.header.clear();
        rewrite(o, flows, summary);
        std::fprintf(stderr,
                     "kestrom_to_openflow: rewrote %zu PDUs (largest %zu bytes) in %zu of %zu "
                     "frames, %zu direction(s), to %s\n",
                     summary.pdus, summary.largest, summary.rewritten_frames, summary.frames,
                     summary.flows, o.output.c_str());
    } catch (const Failure &e) {
        std::fprintf(stderr, "kestrom_to_openflow: %s\n", e.what());
        // Unwinding has left rewrite(), so PcapWriter has already closed the file that is removed
        // here.
        std::remove(o.output.c_str());
        return 1;
    }
    return 0;
}
