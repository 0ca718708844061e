#include "tcp_connection.h"

#include <algorithm>
#include <stdexcept>

namespace kestrom::capture {

namespace {

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;

constexpr std::size_t kEthernetLen = 14;
constexpr std::size_t kIpv4Len = 20;
constexpr std::size_t kTcpLen = 20;

void put16(Bytes &out, std::size_t at, std::uint16_t v)
{
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(Bytes &out, std::size_t at, std::uint32_t v)
{
    put16(out, at, static_cast<std::uint16_t>(v >> 16));
    put16(out, at + 2, static_cast<std::uint16_t>(v));
}

// One's-complement sum of 16-bit big-endian words.
std::uint32_t sum16(const std::uint8_t *data, std::size_t size, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2 != 0)
        sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    return sum;
}

std::uint16_t fold(std::uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::array<std::uint8_t, 6> mac_of(const Endpoint &e)
{
    return {0x02, 0x00, e.address[0], e.address[1], e.address[2], e.address[3]};
}

} // namespace

Endpoint client_endpoint(unsigned n)
{
    return {{10, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)},
            static_cast<std::uint16_t>(40000 + n % 20000)};
}

Endpoint service_endpoint(std::uint16_t port)
{
    return {{10, 1, 0, 1}, port};
}

TcpConnection::TcpConnection(PcapFile &file, Endpoint client, Endpoint service)
    : file_(file), client_(client), service_(service), client_seq_(0x1000'0000U + client.port),
      service_seq_(0x5000'0000U + client.port)
{
}

void TcpConnection::open()
{
    segment(Side::Client, kSyn, nullptr, 0);
    segment(Side::Service, kSyn | kAck, nullptr, 0);
    segment(Side::Client, kAck, nullptr, 0);
}

void TcpConnection::send(Side from, const Bytes &payload)
{
    if (payload.empty())
        throw std::invalid_argument("a data segment needs a payload");
    if (payload.size() > kMaxSegmentPayload)
        throw std::invalid_argument("payload too large for one segment");
    segment(from, kPsh | kAck, payload.data(), payload.size());
}

void TcpConnection::send_split(Side from, const Bytes &payload,
                               const std::vector<std::size_t> &cuts)
{
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        if (cut <= start || cut >= payload.size())
            throw std::invalid_argument("cuts must ascend inside the payload");
        segment(from, kPsh | kAck, payload.data() + start, cut - start);
        start = cut;
    }
    segment(from, kPsh | kAck, payload.data() + start, payload.size() - start);
}

void TcpConnection::send_mss(Side from, const Bytes &payload, std::size_t mss)
{
    if (mss == 0 || mss > kMaxSegmentPayload)
        throw std::invalid_argument("MSS out of range");
    for (std::size_t start = 0; start < payload.size(); start += mss) {
        const std::size_t size = std::min(mss, payload.size() - start);
        segment(from, kPsh | kAck, payload.data() + start, size);
    }
}

void TcpConnection::close()
{
    segment(Side::Client, kFin | kAck, nullptr, 0);
    segment(Side::Service, kFin | kAck, nullptr, 0);
    segment(Side::Client, kAck, nullptr, 0);
}

void TcpConnection::segment(Side from, std::uint8_t flags, const std::uint8_t *payload,
                            std::size_t size)
{
    const bool client = from == Side::Client;
    const Endpoint &src = client ? client_ : service_;
    const Endpoint &dst = client ? service_ : client_;
    std::uint32_t &seq = client ? client_seq_ : service_seq_;
    const std::uint32_t ack = client ? service_seq_ : client_seq_;

    Bytes frame(kEthernetLen + kIpv4Len + kTcpLen + size);
    const auto dst_mac = mac_of(dst);
    const auto src_mac = mac_of(src);
    std::copy(dst_mac.begin(), dst_mac.end(), frame.begin());
    std::copy(src_mac.begin(), src_mac.end(), frame.begin() + 6);
    put16(frame, 12, 0x0800);

    const std::size_t ip = kEthernetLen;
    frame[ip] = 0x45;
    put16(frame, ip + 2, static_cast<std::uint16_t>(kIpv4Len + kTcpLen + size));
    put16(frame, ip + 6, 0x4000); // don't fragment
    frame[ip + 8] = 64;
    frame[ip + 9] = 6; // TCP
    std::copy(src.address.begin(), src.address.end(), frame.begin() + ip + 12);
    std::copy(dst.address.begin(), dst.address.end(), frame.begin() + ip + 16);
    put16(frame, ip + 10, fold(sum16(frame.data() + ip, kIpv4Len)));

    const std::size_t tcp = ip + kIpv4Len;
    put16(frame, tcp, src.port);
    put16(frame, tcp + 2, dst.port);
    put32(frame, tcp + 4, seq);
    // Only the very first SYN carries no acknowledgement.
    const bool first_syn = (flags & kSyn) != 0 && (flags & kAck) == 0;
    put32(frame, tcp + 8, first_syn ? 0 : ack);
    frame[tcp + 12] = static_cast<std::uint8_t>((kTcpLen / 4) << 4);
    frame[tcp + 13] = first_syn ? flags : static_cast<std::uint8_t>(flags | kAck);
    put16(frame, tcp + 14, 65535);
    if (size > 0)
        std::copy(payload, payload + size,
                  frame.begin() + static_cast<std::ptrdiff_t>(tcp + kTcpLen));

    // Checksum over the pseudo-header, the TCP header and the payload.
    const std::size_t tcp_len = kTcpLen + size;
    std::uint32_t sum = sum16(frame.data() + ip + 12, 8);
    sum += 6 + static_cast<std::uint32_t>(tcp_len);
    sum = sum16(frame.data() + tcp, tcp_len, sum);
    put16(frame, tcp + 16, fold(sum));

    file_.write(frame);
    seq += static_cast<std::uint32_t>(size);
    if (flags & (kSyn | kFin))
        seq += 1;
}

} // namespace kestrom::capture
