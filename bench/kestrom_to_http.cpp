// SPDX-License-Identifier: GPL-2.0-or-later
// Writes the XML that a capture of Kestrom traffic carries again as HTTP/1.1,
// so that the host's XML work can be compared in both: every data message
// becomes a request (from the client) or a response (from the service) with
// the same body and a Content-Length, and every chunked transfer a message
// with a chunked body, one HTTP chunk for each Kestrom chunk. The connections,
// their addresses and the order of the bodies stay those of the input; the
// rest (set-up, keep-alives, errors) has no HTTP twin. See --help.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "command_line.h"
#include "pcap_reader.h"
#include "tcp_connection.h"

using namespace kestrom::capture;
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

const char kUsage[] = R"(usage: kestrom_to_http [options] INPUT.pcap OUTPUT.pcap

Writes OUTPUT with the XML bodies of INPUT's Kestrom traffic as HTTP/1.1:
each data message from the client as "POST /kestrom" and each one from the
service as "200 OK", Content-Type application/xml with a Content-Length;
each chunked transfer as one message with Transfer-Encoding: chunked, an
HTTP chunk for each of its chunks. The connections keep their addresses and
client ports, the service port becomes the HTTP port, and the bodies come in
the order their last byte came in INPUT, each segmented at the MSS. Input:
Ethernet, IPv4, TCP, every direction in order and without loss, as
kestrom_synth writes it. Prints the number of HTTP messages written; exits 1
when the input cannot be followed (a gap in a stream, a PDU without the
magic, a PDU or transfer cut short by the end of the capture).

      --port N        Kestrom service port (33234)
      --to-port N     HTTP port (80)
      --mss N         TCP segment size of the output (1460)
  -h, --help          this text
)";

constexpr std::size_t kHeaderLen = 16;
constexpr std::size_t kLengthOffset = 8;   // Length, little-endian; its low half counts
constexpr std::size_t kSegmentOffset = 12; // Segment, likewise
constexpr std::size_t kCodeLen = 4;
constexpr std::array<std::uint8_t, 4> kMagic = {0x34, 0x27, 0x83, 0x27};
// Both bits must be set in the little-endian code for a single message to count as data: bytes 01
// 00 00 03 read as 0x03000001 and pass, 01 00 00 01 do not.
constexpr std::uint32_t kDataBits = 0x03000000;

// Kestrom fields come low byte first, unlike the IP and TCP fields that get16 reads: 2C 01 gives
// 0x012C, which is 300.
std::uint16_t le16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t le32(const std::uint8_t *p)
{
    return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}

struct Options {
    std::string input;
    std::string output;
    std::uint16_t port = 33234;
    std::uint16_t to_port = 80;
    std::size_t mss = 1460;
};

struct Summary {
    std::size_t frames = 0;
    std::size_t pdus = 0;
    std::size_t requests = 0;
    std::size_t responses = 0;
    // Transfers among the requests and responses, not in addition to them.
    std::size_t chunked = 0;
    std::size_t connections = 0;
};

// One direction of the input's stream, and the body of a transfer in it.
struct Direction {
    bool started = false;
    std::uint32_t next_seq = 0;
    Bytes pending; // bytes of the PDU being read
    bool in_transfer = false;
    // PDUs still needed to complete the transfer, set from the Segment field of its first chunk.
    unsigned chunks_left = 0;
    std::vector<Bytes> transfer; // the transfer's chunks, the code taken off the first
};

// Shared by both directions. http points into Writer's tcp_ and stays null until a client SYN
// without ACK is seen, which marks connections that were already open when the capture began.
struct Connection {
    TcpConnection *http = nullptr;
    bool closed = false;
};

void append_text(Bytes &out, const std::string &text)
{
    out.insert(out.end(), text.begin(), text.end());
}

// HTTP chunk sizes are hexadecimal without a prefix, so 1460 becomes 5b4.
std::string hex(std::size_t n)
{
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

// The start line and headers of one message.
std::string head_of(Side from, const std::string &host, const std::string &framing)
{
    // framing brings its own line end, so the \r\n added after it is the blank line between
    // headers and body. Without that line end in the argument, the body would be read as more
    // headers.
    if (from == Side::Client)
        return "POST /kestrom HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/xml\r\n" +
               framing + "\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n" + framing + "\r\n";
}

// Frames go to frame() in capture order, followed by one call of finish(). frame() checks the
// sequence and passes payload to read(), which cuts it into PDUs for pdu(), which builds the
// messages that send() writes. Options and Summary are held by reference and must outlive the
// Writer.
class Writer {
public:
    Writer(const Options &o, Summary &summary) : o_(o), summary_(summary), file_(o.output) {}

    void frame(const std::uint8_t *data, const Frame &f)
    {
        const bool from_client = get16(data + f.tcp + 2) == o_.port;
        const std::uint8_t flags = data[f.tcp + 13];
        const std::uint32_t client_ip = get32(data + f.ip + (from_client ? 12 : 16));
        const std::uint16_t client_port = get16(data + f.tcp + (from_client ? 0 : 2));
        const std::uint32_t service_ip = get32(data + f.ip + (from_client ? 16 : 12));
        // This key puts the client first whichever way the frame goes, so both directions share
        // one entry; key_of puts the source first and gives each direction its own.
        Connection &c = connections_[{client_ip, client_port, service_ip, o_.port}];
        Direction &d = directions_[key_of(data, f)];
        const std::uint32_t seq = get32(data + f.tcp + 4);

        if (flags & kestrom::tools::kTcpSyn) {
            d.started = true;
            d.next_seq = seq + 1;
            // The service's SYN has ACK set and just starts its own direction. A repeated client
            // SYN finds http set and opens no second connection.
            if (from_client && (flags & kestrom::tools::kTcpAck) == 0 && c.http == nullptr) {
                tcp_.emplace_back(file_, Endpoint{address(client_ip), client_port},
                                  Endpoint{address(service_ip), o_.to_port});
                c.http = &tcp_.back();
                c.http->open();
                ++summary_.connections;
            }
            return;
        }
        if (f.payload_len > 0) {
            if (c.http == nullptr || c.closed)
                throw Failure("payload on a connection whose start the capture does not hold");
            // Bodies are built by plain appending, so payload must continue exactly where the last
            // one ended: after 100 bytes at 1001 the next must carry 1101.
            if (!d.started || seq != d.next_seq)
                throw Failure("a gap, overlap or reordering in the stream; only in-order "
                              "captures without loss can be followed");
            d.next_seq += static_cast<std::uint32_t>(f.payload_len);
            const std::string host = dotted(service_ip);
            read(d, data + f.payload, f.payload_len, from_client ? Side::Client : Side::Service,
                 *c.http, host);
        }
        // Comes after the payload, so that a body ending in the FIN segment is still sent. The
        // first FIN from either side closes the HTTP connection; the other side's FIN then finds
        // closed set.
        if ((flags & kestrom::tools::kTcpFin) && c.http != nullptr && !c.closed) {
            c.http->close();
            c.closed = true;
        }
    }

    void finish()
    {
        // A stream may end only between PDUs and outside a transfer, since a partial one has no
        // complete body to write.
        for (const auto &[key, d] : directions_)
            if (!d.pending.empty() || d.in_transfer)
                throw Failure("a PDU or transfer is cut short by the end of the capture");
        // Closes the connections whose FIN is not in the capture. http is null where frame() made
        // an entry without seeing the client's SYN.
        for (auto &[key, c] : connections_)
            if (c.http != nullptr && !c.closed)
                c.http->close();
        file_.close();
    }

private:
    static Bytes address(std::uint32_t ip)
    {
        return {static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)};
    }

    static std::string dotted(std::uint32_t ip)
    {
        return std::to_string(ip >> 24) + "." + std::to_string(ip >> 16 & 0xFF) + "." +
               std::to_string(ip >> 8 & 0xFF) + "." + std::to_string(ip & 0xFF);
    }

    // Takes a segment's bytes; each PDU, once whole, is turned into HTTP.
    void read(Direction &d, const std::uint8_t *p, std::size_t size, Side from, TcpConnection &http,
              const std::string &host)
    {
        for (std::size_t i = 0; i < size;) {
            // The header is gathered byte by byte because it may be split between segments and the
            // PDU's size is unknown until it is whole. The magic is tested once, at the fourth
            // byte.
            if (d.pending.size() < kHeaderLen) {
                d.pending.push_back(p[i++]);
                if (d.pending.size() == kMagic.size() &&
                    !std::equal(kMagic.begin(), kMagic.end(), d.pending.begin()))
                    throw Failure("a PDU without the Kestrom magic");
                continue;
            }
            // Length leaves out the header: 300 means a PDU of 316 bytes. With 16 pending and 84
            // left in the segment, take is 84 and later segments bring the other 216. With Length
            // 0, take is 0 and the PDU is handed on at once.
            const std::size_t total = kHeaderLen + le16(d.pending.data() + kLengthOffset);
            const std::size_t take = std::min(total - d.pending.size(), size - i);
            d.pending.insert(d.pending.end(), p + i, p + i + take);
            i += take;
            if (d.pending.size() == total) {
                pdu(d, from, http, host);
                d.pending.clear();
            }
        }
        // A PDU of only a header ends with it.
        if (d.pending.size() == kHeaderLen && le16(d.pending.data() + kLengthOffset) == 0) {
            pdu(d, from, http, host);
            d.pending.clear();
        }
    }

    // Needs one whole PDU in d.pending, which read() clears afterwards. Segment values of 1 and 0
    // leave a transfer in progress untouched.
    void pdu(Direction &d, Side from, TcpConnection &http, const std::string &host)
    {
        ++summary_.pdus;
        const std::uint8_t *h = d.pending.data();
        const std::uint16_t segments = le16(h + kSegmentOffset);
        const std::size_t length = d.pending.size() - kHeaderLen;
        const std::uint8_t *payload = h + kHeaderLen;
        if (segments == 1) {
            // A whole message: only data messages with a body carry XML.
            if (length <= kCodeLen || (le32(payload) & kDataBits) != kDataBits)
                return;
            // The code is not part of the body: a Length of 304 gives a Content-Length of 300.
            const std::size_t body = length - kCodeLen;
            Bytes out;
            append_text(out,
                        head_of(from, host, "Content-Length: " + std::to_string(body) + "\r\n"));
            out.insert(out.end(), payload + kCodeLen, payload + length);
            send(http, from, out);
            return;
        }
        if (segments == 0)
            return; // not a transfer the tools write
        // The first chunk sets how many PDUs to wait for and is the one whose code is removed;
        // later chunks are kept whole and their Segment value is not compared with it. With 3 in
        // the first, chunks_left goes 2, 1, 0 and the third PDU completes the message.
        if (!d.in_transfer) {
            if (length < kCodeLen)
                throw Failure("a transfer's first chunk without its code");
            d.in_transfer = true;
            d.chunks_left = segments;
            d.transfer.assign(1, Bytes(payload + kCodeLen, payload + length));
        } else {
            d.transfer.emplace_back(payload, payload + length);
        }
        if (--d.chunks_left > 0)
            return;
        d.in_transfer = false;
        Bytes out;
        append_text(out, head_of(from, host, "Transfer-Encoding: chunked\r\n"));
        for (const Bytes &part : d.transfer) {
            if (part.empty())
                continue; // an empty chunk would end the body
            // Size in hex, line end, bytes, line end: a part of 300 bytes is introduced by 12c.
            // The zero-size chunk after the loop ends the body.
            append_text(out, hex(part.size()) + "\r\n");
            out.insert(out.end(), part.begin(), part.end());
            append_text(out, "\r\n");
        }
        append_text(out, "0\r\n\r\n");
        d.transfer.clear();
        ++summary_.chunked;
        send(http, from, out);
    }

    void send(TcpConnection &http, Side from, const Bytes &out)
    {
        http.send_mss(from, out, o_.mss);
        ++(from == Side::Client ? summary_.requests : summary_.responses);
    }

    const Options &o_;
    Summary &summary_;
    PcapFile file_;
    // emplace_back leaves a deque's elements in place, which Connection::http relies on; a vector
    // could move them and leave those pointers dangling.
    std::deque<TcpConnection> tcp_;
    std::map<FlowKey, Connection> connections_;
    std::map<FlowKey, Direction> directions_;
};

void convert(const Options &o, Summary &summary)
{
    PcapReader in(o.input);
    Writer out(o, summary);
    pcap_pkthdr *h = nullptr;
    const std::uint8_t *data = nullptr;
    while (in.next(h, data)) {
        // Skipped frames count too, so the number in an error message is the frame's position in
        // the capture, starting at 1.
        ++summary.frames;
        const Frame f = parse(data, h->caplen);
        if (f.tcp == 0 || !on_port(data, f, o.port))
            continue;
        if (h->caplen != h->len)
            throw Failure("frame " + std::to_string(summary.frames) +
                          " is cut short by the snapshot length");
        // frame() does not know the frame's number, so it is added here; a failure from finish()
        // belongs to no single frame and passes without one.
        try {
            out.frame(data, f);
        } catch (const Failure &e) {
            throw Failure("frame " + std::to_string(summary.frames) + ": " + e.what());
        }
    }
    out.finish();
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
            else if (a.is({"--mss"}))
                o.mss = static_cast<std::size_t>(a.number(1, kMaxSegmentPayload));
            else if (a.is_option() || files.size() == 2)
                a.reject();
            else
                files.push_back(a.arg());
        }
        if (files.size() != 2)
            throw UsageError("needs INPUT.pcap and OUTPUT.pcap");
    } catch (const UsageError &e) {
        return usage_error("kestrom_to_http", kUsage, e.what());
    }
    o.input = files[0];
    o.output = files[1];
    try {
        Summary s;
        convert(o, s);
        std::fprintf(stderr,
                     "kestrom_to_http: wrote %zu HTTP messages (%zu requests, %zu responses, %zu "
                     "chunked) on %zu connection(s) from %zu PDUs in %zu frames, to %s\n",
                     s.requests + s.responses, s.requests, s.responses, s.chunked, s.connections,
                     s.pdus, s.frames, o.output.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrom_to_http: %s\n", e.what());
        // Unwinding has already destroyed the Writer and its file object when the partial output
        // is removed.
        std::remove(o.output.c_str());
        return 1;
    }
    return 0;
}
