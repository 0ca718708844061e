// SPDX-License-Identifier: GPL-2.0-or-later
#include "pcap_reader.h"

#include <array>

#include "pcap_file.h"

namespace kestrom::tools {

namespace {

constexpr std::size_t kEthernetLen = 14;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint8_t kProtoTcp = 6;

} // namespace

Frame parse(const std::uint8_t *data, std::size_t size)
{
    Frame f;
    // 34 bytes cover the fixed IPv4 header, so the reads up to its end stay in bounds. Each early
    // return leaves tcp at 0.
    if (size < kEthernetLen + 20 || get16(data + 12) != kEtherTypeIpv4)
        return f;
    const std::size_t ip = kEthernetLen;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t ip_header = static_cast<std::size_t>(data[ip] & 0x0F) * 4;
    if ((data[ip] >> 4) != 4 || ip_header < 20 || data[ip + 9] != kProtoTcp)
        return f;
    // Fragments would need IP reassembly first; the captures we read have none.
    if ((get16(data + ip + 6) & 0x3FFF) != 0)
        return f;
    // The IP length sets the payload's end, not size, which can include Ethernet padding: in a
    // 60-byte frame with total 40, the last 6 bytes are padding and payload_len is 0.
    const std::size_t total = get16(data + ip + 2);
    if (total < ip_header + 20 || ip + total > size)
        return f;
    const std::size_t tcp = ip + ip_header;
    const std::size_t tcp_header = static_cast<std::size_t>(data[tcp + 12] >> 4) * 4;
    if (tcp_header < 20 || ip_header + tcp_header > total)
        return f;
    f.ip = ip;
    f.ip_len = ip_header;
    f.tcp = tcp;
    f.payload = tcp + tcp_header;
    f.payload_len = total - ip_header - tcp_header;
    return f;
}

PcapReader::PcapReader(const std::string &path)
{
    std::array<char, PCAP_ERRBUF_SIZE> error{};
    handle_ = pcap_open_offline(path.c_str(), error.data());
    if (handle_ == nullptr)
        throw Failure("cannot read " + path + ": " +
                      kestrom::capture::pcap_reason(path, error.data()));
    if (pcap_datalink(handle_) != DLT_EN10MB) {
        // Closed by hand, since the destructor does not run when the constructor throws.
        pcap_close(handle_);
        throw Failure(path + ": only Ethernet captures can be rewritten");
    }
}

PcapReader::~PcapReader()
{
    pcap_close(handle_);
}

bool PcapReader::next(pcap_pkthdr *&header, const std::uint8_t *&data)
{
    const int rc = pcap_next_ex(handle_, &header, &data);
    if (rc == 1)
        return true;
    // For a file, this code means that no packets are left; other results are errors.
    if (rc == PCAP_ERROR_BREAK)
        return false;
    throw Failure(std::string("reading the capture: ") + pcap_geterr(handle_));
}

} // namespace kestrom::tools
