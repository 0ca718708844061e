// SPDX-License-Identifier: GPL-2.0-or-later
// One TCP connection between a client and the service, written frame by
// frame: Ethernet, IPv4 or IPv6, and TCP with valid checksums, each side
// with its own sequence numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pcap_file.h"

namespace kestrom::capture {

enum class Side { Client, Service };

struct Endpoint {
    Bytes address; // 4 bytes for IPv4, 16 for IPv6
    std::uint16_t port;
};

constexpr std::uint16_t kServicePort = 33234;

// The largest payload one packet can carry with plain headers.
constexpr std::size_t kMaxSegmentPayload = 65535 - 20 - 20;

// The Internet checksum: the one's-complement sum of 16-bit big-endian
// words, carried on from `sum`, and the complement of that sum folded.
std::uint32_t checksum_sum(const std::uint8_t *data, std::size_t size, std::uint32_t sum = 0);
std::uint16_t checksum_fold(std::uint32_t sum);

class TcpConnection {
public:
    // Both endpoints must be of one address family. Without an initial
    // sequence number, one is derived from the client's port; a connection
    // that reuses another's ports needs one of its own.
    TcpConnection(FrameSink &sink, Endpoint client, Endpoint service,
                  std::uint32_t initial_sequence = 0);

    // The three-way handshake.
    void open();
    // One segment carrying payload.
    void send(Side from, const Bytes &payload);
    // Several segments: payload is cut at the given offsets (ascending).
    void send_split(Side from, const Bytes &payload, const std::vector<std::size_t> &cuts);
    // Segments of at most mss bytes.
    void send_mss(Side from, const Bytes &payload, std::size_t mss);
    // A segment at an earlier sequence number (a retransmission or an
    // overlap); the side's next sequence number moves only forwards.
    void send_at(Side from, std::uint32_t sequence, const Bytes &payload);
    // Bytes the side sends that the capture never sees.
    void lose(Side from, std::size_t size);
    // A segment without payload acknowledging all the other side has sent.
    void ack(Side from);
    // FIN from each side and the last ACK.
    void close();
    // A FIN from one side alone; it takes one sequence number.
    void fin(Side from);
    // A reset from one side.
    void reset(Side from);
    // A SYN that the service answers with a reset: a refused connection.
    void refused();

    // The sequence number of the next byte this side sends.
    std::uint32_t next_sequence(Side from) const;
    const Endpoint &client() const { return client_; }
    const Endpoint &service() const { return service_; }

private:
    void segment(Side from, std::uint8_t flags, std::uint32_t seq, const std::uint8_t *payload,
                 std::size_t size);
    void advance(Side from, std::uint8_t flags, std::size_t size);

    FrameSink &sink_;
    Endpoint client_;
    Endpoint service_;
    std::uint32_t client_seq_;
    std::uint32_t service_seq_;
};

// A client endpoint numbered n: 10.0.x.y, port 40000 + n. Keeps the
// connections of one capture apart.
Endpoint client_endpoint(unsigned n);
// The service at 10.1.0.1 on the given port.
Endpoint service_endpoint(std::uint16_t port = kServicePort);
// The same in IPv6: fd00::x:y and fd00::1:0:1.
Endpoint client_endpoint_v6(unsigned n);
Endpoint service_endpoint_v6(std::uint16_t port = kServicePort);

} // namespace kestrom::capture
