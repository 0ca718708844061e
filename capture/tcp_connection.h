// One TCP connection between a client and the service, written frame by
// frame into a capture: Ethernet, IPv4 and TCP with valid checksums, each
// side with its own sequence numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pcap_file.h"

namespace kestrom::capture {

enum class Side { Client, Service };

struct Endpoint {
    std::array<std::uint8_t, 4> address;
    std::uint16_t port;
};

constexpr std::uint16_t kServicePort = 33234;

// The largest payload one IPv4 packet can carry with plain headers.
constexpr std::size_t kMaxSegmentPayload = 65535 - 20 - 20;

class TcpConnection {
public:
    TcpConnection(PcapFile &file, Endpoint client, Endpoint service);

    // The three-way handshake.
    void open();
    // One segment carrying payload.
    void send(Side from, const Bytes &payload);
    // Several segments: payload is cut at the given offsets (ascending).
    void send_split(Side from, const Bytes &payload, const std::vector<std::size_t> &cuts);
    // Segments of at most mss bytes.
    void send_mss(Side from, const Bytes &payload, std::size_t mss);
    // FIN from each side and the last ACK.
    void close();

    const Endpoint &client() const { return client_; }
    const Endpoint &service() const { return service_; }

private:
    void segment(Side from, std::uint8_t flags, const std::uint8_t *payload, std::size_t size);

    PcapFile &file_;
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

} // namespace kestrom::capture
