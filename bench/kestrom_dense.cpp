// SPDX-License-Identifier: GPL-2.0-or-later
// Writes the dense captures of the benchmark: frames that carry thousands
// of PDUs, where a per-PDU cost that grows with the frame shows. See --help.
#include <cstdio>
#include <exception>
#include <string>

#include "command_line.h"
#include "kestrom_pdu.h"
#include "tcp_connection.h"

using namespace kestrom::capture;
using kestrom::tools::Arguments;
using kestrom::tools::usage_error;
using kestrom::tools::UsageError;

namespace {

// Options are parsed and checked first, then one connection is written through a PcapFile and a
// TcpConnection: handshake, payload from the service side in the chosen shape, close. Keep-alives
// fill one segment that is sent again and again, so the payload buffer keeps its size whatever the
// count; chunks are all gathered in memory before being cut into segments, so that buffer grows
// with the count.
const char kUsage[] = R"(usage: kestrom_dense --shape SHAPE [--count N] --output FILE.pcap

Writes one connection on port 33234, its handshake, then:

  keep-alives  N segments of 4093 IDLE keep-alives each, the most a segment
               holds (65,488 bytes)
  chunks       N one-byte chunks (17-byte PDUs, Segment 65535), each a
               transfer of its own, in segments of 1460 bytes

  --shape SHAPE        keep-alives or chunks
  --count N            segments, or chunks [keep-alives: 16, chunks: 65535]
  -o, --output FILE    capture file to write
  -h, --help           this text
)";

constexpr std::size_t kKeepalivesPerSegment = 4093;
constexpr std::size_t kMss = 1460;

} // namespace

int main(int argc, char **argv)
{
    std::string shape, output;
    // Zero means --count was not given: the option's range starts at 1, so each shape can put in
    // its own default below.
    unsigned long long count = 0;
    try {
        Arguments a(argc, argv);
        while (a.next()) {
            if (a.is_help()) {
                std::fputs(kUsage, stdout);
                return 0;
            }
            if (a.is({"--shape"}))
                shape = a.value();
            else if (a.is({"--count"}))
                count = a.number(1, 10'000'000);
            else if (a.is({"-o", "--output"}))
                output = a.value();
            else
                a.reject();
        }
        if (shape != "keep-alives" && shape != "chunks")
            throw UsageError("--shape takes keep-alives or chunks");
        if (output.empty())
            throw UsageError("--output FILE is needed");
    } catch (const UsageError &e) {
        return usage_error("kestrom_dense", kUsage, e.what());
    }
    try {
        PcapFile file(output);
        TcpConnection tcp(file, client_endpoint(1), service_endpoint(kServicePort));
        tcp.open();
        if (shape == "keep-alives") {
            Bytes segment;
            for (std::size_t i = 0; i < kKeepalivesPerSegment; ++i)
                append(segment, keepalive_pdu(keepalive::kIdle));
            for (unsigned long long n = 0; n < (count ? count : 16); ++n) {
                tcp.send(Side::Service, segment);
                // Acknowledged segment by segment, because the host takes a stream left
                // unacknowledged for 2 GiB, here about 32,800 segments, for retransmissions.
                tcp.ack(Side::Client);
            }
        } else {
            // Every copy is identical, Sequence included; a payload this short ends its transfer
            // at once, although 65535 segments are announced.
            const Bytes one = chunk(1, 65535, bytes_of("x"));
            Bytes stream;
            for (unsigned long long n = 0; n < (count ? count : 65535); ++n)
                append(stream, one);
            // PDUs run on across segments: 1460 bytes hold 85 of 17 bytes and the first 15 bytes
            // of the next.
            tcp.send_mss(Side::Service, stream, kMss);
        }
        tcp.close();
        file.close();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrom_dense: %s\n", e.what());
        return 1;
    }
    return 0;
}
