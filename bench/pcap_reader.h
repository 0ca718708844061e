// SPDX-License-Identifier: GPL-2.0-or-later
// What the capture rewriters share in reading a capture: frames in order
// from a pcap file, and where the layers of a TCP/IPv4 frame are.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>

namespace kestrom::tools {

// A capture the tool cannot read or rewrite faithfully.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline std::uint16_t get16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

inline std::uint32_t get32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2);
}

constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kTcpAck = 0x10;

// Where the layers of one Ethernet/IPv4/TCP frame are; valid when tcp != 0.
struct Frame {
    std::size_t ip = 0;
    std::size_t ip_len = 0; // header
    std::size_t tcp = 0;
    std::size_t payload = 0;
    std::size_t payload_len = 0;
};

// Unfragmented TCP over IPv4 over Ethernet; anything else gives tcp == 0.
Frame parse(const std::uint8_t *data, std::size_t size);

// One direction of one connection: addresses and ports, source first.
using FlowKey = std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t>;

inline FlowKey key_of(const std::uint8_t *data, const Frame &f)
{
    return {get32(data + f.ip + 12), get16(data + f.tcp), get32(data + f.ip + 16),
            get16(data + f.tcp + 2)};
}

inline bool on_port(const std::uint8_t *data, const Frame &f, std::uint16_t port)
{
    return get16(data + f.tcp) == port || get16(data + f.tcp + 2) == port;
}

class PcapReader {
public:
    // Ethernet captures only; throws Failure otherwise.
    explicit PcapReader(const std::string &path);
    ~PcapReader();
    PcapReader(const PcapReader &) = delete;
    PcapReader &operator=(const PcapReader &) = delete;

    // The next frame; false at the end of the file.
    bool next(pcap_pkthdr *&header, const std::uint8_t *&data);
    pcap_t *handle() const { return handle_; }

private:
    pcap_t *handle_ = nullptr;
};

} // namespace kestrom::tools
