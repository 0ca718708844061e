// SPDX-License-Identifier: GPL-2.0-or-later
#include "tcp_connection.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kestrom::capture {

namespace {

// Builds whole Ethernet frames for both sides of a simulated TCP conversation and passes them to a
// FrameSink. The public calls choose flags, sequence number and payload, and segment() lays out
// headers and checksums. The two sequence counters are the shared state: segment() takes its
// acknowledgement from the other side's counter, so a segment is written before its sender's
// counter moves, and that counter moves before the other side answers. No connection state is
// checked, so the caller decides the order of calls.
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kRst = 0x04;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;

constexpr std::size_t kEthernetLen = 14;
constexpr std::size_t kIpv4Len = 20;
constexpr std::size_t kIpv6Len = 40;
constexpr std::size_t kTcpLen = 20;
constexpr std::uint8_t kProtocolTcp = 6;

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

std::array<std::uint8_t, 6> mac_of(const Endpoint &e)
{
    const std::size_t n = e.address.size();
    return {0x02, 0x00, e.address[n - 4], e.address[n - 3], e.address[n - 2], e.address[n - 1]};
}

void check_family(const Endpoint &a, const Endpoint &b)
{
    const std::size_t n = a.address.size();
    if ((n != 4 && n != 16) || b.address.size() != n)
        throw std::invalid_argument("endpoints must both be IPv4 or both IPv6");
}

} // namespace

// Only the last piece of a sum carried over several calls may have an odd size, since an odd last
// byte is padded with a zero on its right. The carries gather in the upper half of the sum: the
// largest segment has under 32768 words, so 32 bits hold them.
std::uint32_t checksum_sum(const std::uint8_t *data, std::size_t size, std::uint32_t sum)
{
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2 != 0)
        sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    return sum;
}

std::uint16_t checksum_fold(std::uint32_t sum)
{
    // One fold can carry again: 0x1FFFF gives 0x10000, which gives 1, and the complement is
    // 0xFFFE.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

Endpoint client_endpoint(unsigned n)
{
    return {{10, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)},
            static_cast<std::uint16_t>(40000 + n % 20000)};
}

Endpoint service_endpoint(std::uint16_t port)
{
    return {{10, 1, 0, 1}, port};
}

Endpoint client_endpoint_v6(unsigned n)
{
    Bytes address(16, 0);
    address[0] = 0xFD;
    address[14] = static_cast<std::uint8_t>(n >> 8);
    address[15] = static_cast<std::uint8_t>(n & 0xFF);
    return {address, static_cast<std::uint16_t>(40000 + n % 20000)};
}

Endpoint service_endpoint_v6(std::uint16_t port)
{
    Bytes address(16, 0);
    address[0] = 0xFD;
    address[11] = 1;
    address[15] = 1;
    return {address, port};
}

// Zero means that no initial number was given: client port 40001 then starts the client at
// 0x10009C41 and the service at 0x50009C41. The sums read the member client_, so it must stay
// declared before the counters.
TcpConnection::TcpConnection(FrameSink &sink, Endpoint client, Endpoint service,
                             std::uint32_t initial_sequence)
    : sink_(sink), client_(std::move(client)), service_(std::move(service)),
      client_seq_(initial_sequence != 0 ? initial_sequence : 0x1000'0000U + client_.port),
      service_seq_((initial_sequence != 0 ? initial_sequence : 0x1000'0000U + client_.port) +
                   0x4000'0000U)
{
    check_family(client_, service_);
}

void TcpConnection::open()
{
    segment(Side::Client, kSyn, client_seq_, nullptr, 0);
    // A SYN takes one number, so this must come before the service's segment: a client starting at
    // 1000 is then acknowledged with 1001.
    advance(Side::Client, kSyn, 0);
    segment(Side::Service, kSyn | kAck, service_seq_, nullptr, 0);
    advance(Side::Service, kSyn, 0);
    segment(Side::Client, kAck, client_seq_, nullptr, 0);
}

void TcpConnection::send(Side from, const Bytes &payload)
{
    if (payload.empty())
        throw std::invalid_argument("a data segment needs a payload");
    if (payload.size() > kMaxSegmentPayload)
        throw std::invalid_argument("payload too large for one segment");
    segment(from, kPsh | kAck, next_sequence(from), payload.data(), payload.size());
    advance(from, 0, payload.size());
}

void TcpConnection::send_split(Side from, const Bytes &payload,
                               const std::vector<std::size_t> &cuts)
{
    // Ten bytes cut at 3 and 7 give segments of 3, 4 and 3 bytes. A cut at 0, at the end or given
    // twice would make an empty one, so it throws.
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        if (cut <= start || cut >= payload.size())
            throw std::invalid_argument("cuts must ascend inside the payload");
        send(from, Bytes(payload.begin() + static_cast<std::ptrdiff_t>(start),
                         payload.begin() + static_cast<std::ptrdiff_t>(cut)));
        start = cut;
    }
    send(from, Bytes(payload.begin() + static_cast<std::ptrdiff_t>(start), payload.end()));
}

void TcpConnection::send_mss(Side from, const Bytes &payload, std::size_t mss)
{
    if (mss == 0 || mss > kMaxSegmentPayload)
        throw std::invalid_argument("MSS out of range");
    // An empty payload writes nothing here, where send() would throw.
    for (std::size_t start = 0; start < payload.size(); start += mss) {
        const std::size_t size = std::min(mss, payload.size() - start);
        segment(from, kPsh | kAck, next_sequence(from), payload.data() + start, size);
        advance(from, 0, size);
    }
}

void TcpConnection::send_at(Side from, std::uint32_t sequence, const Bytes &payload)
{
    if (payload.empty() || payload.size() > kMaxSegmentPayload)
        throw std::invalid_argument("a data segment needs a payload that fits");
    segment(from, kPsh | kAck, sequence, payload.data(), payload.size());
    const std::uint32_t end = sequence + static_cast<std::uint32_t>(payload.size());
    std::uint32_t &seq = from == Side::Client ? client_seq_ : service_seq_;
    // The signed difference still orders the numbers after a wrap past 32 bits. With 1000 next, 50
    // bytes at 900 end at 950 and leave it; at 980 they end at 1030 and move it.
    if (static_cast<std::int32_t>(end - seq) > 0)
        seq = end;
}

// No frame is written, so the side's next segment leaves a gap, while the other side's next
// acknowledgement covers the lost bytes.
void TcpConnection::lose(Side from, std::size_t size)
{
    advance(from, 0, size);
}

void TcpConnection::ack(Side from)
{
    segment(from, kAck, next_sequence(from), nullptr, 0);
}

void TcpConnection::close()
{
    segment(Side::Client, kFin | kAck, client_seq_, nullptr, 0);
    advance(Side::Client, kFin, 0);
    segment(Side::Service, kFin | kAck, service_seq_, nullptr, 0);
    advance(Side::Service, kFin, 0);
    segment(Side::Client, kAck, client_seq_, nullptr, 0);
}

void TcpConnection::fin(Side from)
{
    segment(from, kFin | kAck, next_sequence(from), nullptr, 0);
    advance(from, kFin, 0);
}

void TcpConnection::reset(Side from)
{
    segment(from, kRst | kAck, next_sequence(from), nullptr, 0);
}

void TcpConnection::refused()
{
    segment(Side::Client, kSyn, client_seq_, nullptr, 0);
    advance(Side::Client, kSyn, 0);
    // The service has sent nothing before, so its reset has sequence 0 and its counter stays put;
    // the acknowledgement is the SYN's number plus one.
    segment(Side::Service, kRst | kAck, 0, nullptr, 0);
}

std::uint32_t TcpConnection::next_sequence(Side from) const
{
    return from == Side::Client ? client_seq_ : service_seq_;
}

void TcpConnection::advance(Side from, std::uint8_t flags, std::size_t size)
{
    std::uint32_t &seq = from == Side::Client ? client_seq_ : service_seq_;
    seq += static_cast<std::uint32_t>(size);
    if (flags & (kSyn | kFin))
        seq += 1;
}

void TcpConnection::segment(Side from, std::uint8_t flags, std::uint32_t seq,
                            const std::uint8_t *payload, std::size_t size)
{
    const bool client = from == Side::Client;
    const Endpoint &src = client ? client_ : service_;
    const Endpoint &dst = client ? service_ : client_;
    const std::uint32_t ack = client ? service_seq_ : client_seq_;
    const bool v6 = src.address.size() == 16;
    const std::size_t ip_len = v6 ? kIpv6Len : kIpv4Len;

    // Starts zeroed, which the checksums rely on: both are summed while their own field is still
    // 0.
    Bytes frame(kEthernetLen + ip_len + kTcpLen + size);
    const auto dst_mac = mac_of(dst);
    const auto src_mac = mac_of(src);
    std::copy(dst_mac.begin(), dst_mac.end(), frame.begin());
    std::copy(src_mac.begin(), src_mac.end(), frame.begin() + 6);
    put16(frame, 12, v6 ? 0x86DD : 0x0800);

    const std::size_t ip = kEthernetLen;
    const std::size_t tcp_len = kTcpLen + size;
    std::uint32_t pseudo = 0; // the TCP checksum's pseudo-header
    if (v6) {
        frame[ip] = 0x60;
        put16(frame, ip + 4, static_cast<std::uint16_t>(tcp_len));
        frame[ip + 6] = kProtocolTcp;
        frame[ip + 7] = 64;
        std::copy(src.address.begin(), src.address.end(), frame.begin() + ip + 8);
        std::copy(dst.address.begin(), dst.address.end(), frame.begin() + ip + 24);
        pseudo = checksum_sum(frame.data() + ip + 8, 32);
    } else {
        frame[ip] = 0x45;
        // At kMaxSegmentPayload this is exactly 65535, the most the field holds.
        put16(frame, ip + 2, static_cast<std::uint16_t>(kIpv4Len + tcp_len));
        put16(frame, ip + 6, 0x4000); // don't fragment
        frame[ip + 8] = 64;
        frame[ip + 9] = kProtocolTcp;
        std::copy(src.address.begin(), src.address.end(), frame.begin() + ip + 12);
        std::copy(dst.address.begin(), dst.address.end(), frame.begin() + ip + 16);
        put16(frame, ip + 10, checksum_fold(checksum_sum(frame.data() + ip, kIpv4Len)));
        // Source and destination lie side by side in the header, so they are summed there;
        // protocol and length join them below.
        pseudo = checksum_sum(frame.data() + ip + 12, 8);
    }

    const std::size_t tcp = ip + ip_len;
    put16(frame, tcp, src.port);
    put16(frame, tcp + 2, dst.port);
    put32(frame, tcp + 4, seq);
    // Only the very first SYN carries no acknowledgement.
    const bool first_syn = (flags & kSyn) != 0 && (flags & kAck) == 0;
    put32(frame, tcp + 8, first_syn ? 0 : ack);
    // The header length in 32-bit words, in the upper four bits: 20 / 4 = 5 gives 0x50.
    frame[tcp + 12] = static_cast<std::uint8_t>((kTcpLen / 4) << 4);
    frame[tcp + 13] = first_syn ? flags : static_cast<std::uint8_t>(flags | kAck);
    put16(frame, tcp + 14, 65535);
    if (size > 0)
        std::copy(payload, payload + size,
                  frame.begin() + static_cast<std::ptrdiff_t>(tcp + kTcpLen));

    std::uint32_t sum = pseudo + kProtocolTcp + static_cast<std::uint32_t>(tcp_len);
    sum = checksum_sum(frame.data() + tcp, tcp_len, sum);
    put16(frame, tcp + 16, checksum_fold(sum));

    sink_.write(frame);
}

} // namespace kestrom::capture
