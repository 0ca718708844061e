// SPDX-License-Identifier: GPL-2.0-or-later
#include "split.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <wsutil/wslog.h>

#include "wiretap_compat.h"

namespace kestrom::split {

namespace {

// A connection's addresses and ports, the lower endpoint first, so that both
// directions find the same entry.
struct Key {
    std::array<std::uint8_t, 37> bytes{}; // family, 2 x 16 address bytes, 2 x 2 port bytes
    bool operator==(const Key &o) const { return bytes == o.bytes; }
};

struct KeyHash {
    std::size_t operator()(const Key &k) const
    {
        std::uint64_t h = 1469598103934665603ULL; // FNV-1a
        for (std::uint8_t b : k.bytes)
            h = (h ^ b) * 1099511628211ULL;
        return static_cast<std::size_t>(h);
    }
};

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// Kinds of keys: a TCP connection's addresses and ports, or an IP
// datagram's fragments.
constexpr std::uint8_t kTcp4 = 4, kTcp6 = 6, kFragments4 = 0x44, kFragments6 = 0x66;

// What the split reads of a frame: the connections and datagrams it
// belongs to, which the host keeps together, or why its place cannot be told.
struct Frame {
    static constexpr std::size_t kMaxKeys = 8;
    std::array<Key, kMaxKeys> keys;
    std::size_t key_count = 0;
    int tcp = -1;                  // the key of its TCP connection, if it has one
    unsigned direction = 0;        // of that segment: 0 from the key's first endpoint
    std::uint32_t seq = 0;         // of that segment
    bool fragment = false;         // that segment is in a fragmented datagram
    std::uint8_t flags = 0;        // of that segment
    const char *unknown = nullptr; // what the split does not read, when it does not
    void add(const Key &k)
    {
        if (key_count < kMaxKeys)
            keys[key_count++] = k;
        else
            unknown = "IP nested too deep";
    }
};

std::uint16_t be16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void add_tcp_key(Frame &f, std::uint8_t kind, const std::uint8_t *src, const std::uint8_t *dst,
                 std::size_t length, const std::uint8_t *tcp, bool segment)
{
    // Endpoint = address then port; the smaller one first.
    std::array<std::uint8_t, 18> a{}, b{};
    std::memcpy(a.data(), src, length);
    std::memcpy(a.data() + 16, tcp, 2);
    std::memcpy(b.data(), dst, length);
    std::memcpy(b.data() + 16, tcp + 2, 2);
    const bool swapped = b < a;
    if (swapped)
        std::swap(a, b);
    Key k;
    k.bytes[0] = kind;
    std::memcpy(k.bytes.data() + 1, a.data(), 18);
    std::memcpy(k.bytes.data() + 19, b.data(), 18);
    if (segment && f.tcp < 0) {
        f.tcp = static_cast<int>(f.key_count);
        f.flags = tcp[13];
        f.direction = swapped ? 1 : 0;
        f.seq = static_cast<std::uint32_t>(tcp[4]) << 24 |
                static_cast<std::uint32_t>(tcp[5]) << 16 | static_cast<std::uint32_t>(tcp[6]) << 8 |
                tcp[7];
        // The host decodes it where the datagram is whole.
        f.fragment = f.key_count > 0 && (f.keys[f.key_count - 1].bytes[0] == kFragments4 ||
                                         f.keys[f.key_count - 1].bytes[0] == kFragments6);
    }
    f.add(k);
}

void add_fragments_key(Frame &f, std::uint8_t kind, const std::uint8_t *src,
                       const std::uint8_t *dst, std::size_t length, const std::uint8_t *id,
                       std::size_t id_length)
{
    Key k;
    k.bytes[0] = kind;
    std::memcpy(k.bytes.data() + 1, src, length);
    std::memcpy(k.bytes.data() + 1 + length, dst, length);
    std::memcpy(k.bytes.data() + 1 + 2 * length, id, id_length);
    f.add(k);
}

void read_ip(const std::uint8_t *p, std::size_t len, Frame &f, unsigned depth);
void read_ethertype(std::uint16_t type, const std::uint8_t *p, std::size_t len, Frame &f,
                    unsigned depth);

// UDP ports the host decodes as tunnels of IP or Ethernet by default.
bool tunnel_port(std::uint16_t port)
{
    switch (port) {
    case 1701: // L2TP
    case 2152: // GTP-U
    case 3544: // Teredo
    case 4341: // LISP data
    case 4754: // GRE in UDP
    case 4789: // VXLAN
    case 5247: // CAPWAP data
    case 6081: // Geneve
    case 6635: // MPLS in UDP
        return true;
    default: return false;
    }
}

// An IP protocol's payload (after the IP header and its extensions).
void read_ip_payload(std::uint8_t protocol, const std::uint8_t *src, const std::uint8_t *dst,
                     std::size_t alen, const std::uint8_t *p, std::size_t len, Frame &f,
                     unsigned depth)
{
    const std::uint8_t tcp_kind = alen == 4 ? kTcp4 : kTcp6;
    switch (protocol) {
    case 6: // TCP
        if (len < 20) {
            f.unknown = "a TCP header cut short";
            return;
        }
        add_tcp_key(f, tcp_kind, src, dst, alen, p, true);
        return;
    case 17: // UDP
        if (len >= 4 && (tunnel_port(be16(p)) || tunnel_port(be16(p + 2))))
            f.unknown = "a UDP tunnel";
        return;
    case 1:    // ICMP
    case 58: { // ICMPv6
        if (len < 8)
            return;
        const std::uint8_t type = p[0];
        const bool error = protocol == 1
                               ? (type == 3 || type == 4 || type == 5 || type == 11 || type == 12)
                               : (type >= 1 && type <= 4);
        if (!error || len < 8 + 20)
            return;
        // The datagram it reports on: the host's TCP reads the segment
        // quoted there as one of a connection, which the split does not
        // follow.
        const std::uint8_t *inner = p + 8;
        const unsigned version = inner[0] >> 4;
        if ((version == 4 && inner[9] != 17 && inner[9] != 1) ||
            (version == 6 && inner[6] != 17 && inner[6] != 58))
            f.unknown = "an ICMP error about a TCP segment or another protocol's";
        return;
    }
    case 4:  // IP in IP
    case 41: // IPv6 in IP
        read_ip(p, len, f, depth + 1);
        return;
    case 47: { // GRE
        if (len < 4) {
            f.unknown = "a GRE header cut short";
            return;
        }
        const std::uint16_t bits = be16(p);
        if ((bits & 0x0007) != 0 || (bits & 0x4000) != 0) {
            f.unknown = "GRE of another version, or with routing";
            return;
        }
        std::size_t at = 4;
        at += (bits & 0x8000) ? 4 : 0; // checksum
        at += (bits & 0x2000) ? 4 : 0; // key
        at += (bits & 0x1000) ? 4 : 0; // sequence number
        if (len < at) {
            f.unknown = "a GRE header cut short";
            return;
        }
        read_ethertype(be16(p + 2), p + at, len - at, f, depth + 1);
        return;
    }
    case 2:   // IGMP
    case 50:  // ESP
    case 59:  // IPv6: no next header
    case 89:  // OSPF
    case 103: // PIM
    case 112: // VRRP
    case 132: // SCTP
        return;
    default: f.unknown = "an IP protocol the split does not read";
    }
}

void read_ip(const std::uint8_t *p, std::size_t len, Frame &f, unsigned depth)
{
    if (depth > 4) {
        f.unknown = "IP nested too deep";
        return;
    }
    if (len < 1) {
        f.unknown = "an IP header cut short";
        return;
    }
    const unsigned version = p[0] >> 4;
    if (version == 4) {
        const std::size_t header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
        if (len < 20 || header < 20 || len < header) {
            f.unknown = "an IPv4 header cut short";
            return;
        }
        // Without the padding a short frame's link layer adds.
        const std::size_t total = be16(p + 2);
        if (total >= header && total < len)
            len = total;
        const std::uint16_t fragment = be16(p + 6);
        if ((fragment & 0x3fff) != 0) {
            // Fragments are reassembled by source, destination, id and protocol.
            std::uint8_t id[3] = {p[4], p[5], p[9]};
            add_fragments_key(f, kFragments4, p + 12, p + 16, 4, id, 3);
            if ((fragment & 0x1fff) != 0)
                return; // its headers are in the first fragment
        }
        read_ip_payload(p[9], p + 12, p + 16, 4, p + header, len - header, f, depth);
        return;
    }
    if (version == 6) {
        if (len < 40) {
            f.unknown = "an IPv6 header cut short";
            return;
        }
        const std::size_t total = 40 + static_cast<std::size_t>(be16(p + 4));
        if (total < len && be16(p + 4) != 0)
            len = total;
        std::uint8_t next = p[6];
        std::size_t at = 40;
        for (;;) {
            if (next == 0 || next == 43 || next == 60) {
                if (len < at + 8) {
                    f.unknown = "an IPv6 header cut short";
                    return;
                }
                next = p[at];
                at += (static_cast<std::size_t>(p[at + 1]) + 1) * 8;
            } else if (next == 44) {
                if (len < at + 8) {
                    f.unknown = "an IPv6 header cut short";
                    return;
                }
                add_fragments_key(f, kFragments6, p + 8, p + 24, 16, p + at + 4, 4);
                if ((be16(p + at + 2) & 0xfff8) != 0)
                    return;
                next = p[at];
                at += 8;
            } else if (next == 51) {
                if (len < at + 8) {
                    f.unknown = "an IPv6 header cut short";
                    return;
                }
                next = p[at];
                at += (static_cast<std::size_t>(p[at + 1]) + 2) * 4;
            } else {
                break;
            }
        }
        if (len < at) {
            f.unknown = "an IPv6 header cut short";
            return;
        }
        read_ip_payload(next, p + 8, p + 24, 16, p + at, len - at, f, depth);
        return;
    }
    f.unknown = "IP of an unknown version";
}

// What follows an Ethernet type (Ethernet's, a VLAN's, GRE's).
void read_ethertype(std::uint16_t type, const std::uint8_t *p, std::size_t len, Frame &f,
                    unsigned depth)
{
    for (;;) {
        switch (type) {
        case 0x8100: // VLAN tags
        case 0x88a8:
        case 0x9100:
            if (len < 4) {
                f.unknown = "a VLAN tag cut short";
                return;
            }
            type = be16(p + 2);
            p += 4;
            len -= 4;
            continue;
        case 0x0800:
        case 0x86dd: read_ip(p, len, f, depth); return;
        case 0x6558: // Ethernet in GRE
            if (len < 14 || depth > 4) {
                f.unknown = "an Ethernet header cut short";
                return;
            }
            type = be16(p + 12);
            p += 14;
            len -= 14;
            ++depth;
            continue;
        case 0x8864: // PPPoE session
            if (len < 8) {
                f.unknown = "a PPPoE header cut short";
                return;
            }
            if (be16(p + 6) == 0x0021 || be16(p + 6) == 0x0057)
                read_ip(p + 8, len - 8, f, depth);
            return;
        case 0x0806: // ARP
        case 0x8035: // RARP
        case 0x8863: // PPPoE discovery
        case 0x8809: // slow protocols
        case 0x888e: // 802.1X
        case 0x88cc: // LLDP
        case 0x88f7: // PTP
        case 0x9000: // loopback
            return;
        case 0x8847:
        case 0x8848: f.unknown = "MPLS"; return;
        default:
            if (type < 0x0600) {
                // 802.3 with LLC: SNAP can carry IP, the others do not.
                if (len >= 2 && p[0] == 0xaa && p[1] == 0xaa)
                    f.unknown = "LLC/SNAP";
                return;
            }
            f.unknown = "an Ethernet type the split does not read";
            return;
        }
    }
}

// Reads a frame of a link type captures of TCP come in.
void read_frame(int encap, const std::uint8_t *p, std::size_t len, Frame &f)
{
    switch (encap) {
    case WTAP_ENCAP_ETHERNET:
        if (len < 14) {
            f.unknown = "an Ethernet header cut short";
            return;
        }
        read_ethertype(be16(p + 12), p + 14, len - 14, f, 0);
        return;
    case WTAP_ENCAP_RAW_IP:
    case WTAP_ENCAP_RAW_IP4:
    case WTAP_ENCAP_RAW_IP6: read_ip(p, len, f, 0); return;
    case WTAP_ENCAP_SLL:
        if (len < 16) {
            f.unknown = "a Linux cooked header cut short";
            return;
        }
        read_ethertype(be16(p + 14), p + 16, len - 16, f, 0);
        return;
    case WTAP_ENCAP_SLL2:
        if (len < 20) {
            f.unknown = "a Linux cooked header cut short";
            return;
        }
        read_ethertype(be16(p), p + 20, len - 20, f, 0);
        return;
    case WTAP_ENCAP_NULL:
    case WTAP_ENCAP_LOOP:
        if (len < 4) {
            f.unknown = "a loopback header cut short";
            return;
        }
        read_ip(p + 4, len - 4, f, 0);
        return;
    default: f.unknown = "a link type the split does not read";
    }
}

struct WtapCloser {
    void operator()(wtap *w) const { wtap_close(w); }
};
using WtapPtr = std::unique_ptr<wtap, WtapCloser>;

Outcome open_capture(const std::string &capture, WtapPtr &out)
{
    int err = 0;
    gchar *err_info = nullptr;
    wtap *wth = wtap_open_offline(capture.c_str(), WTAP_TYPE_AUTO, &err, &err_info, FALSE);
    if (wth != nullptr) {
        out.reset(wth);
        return {};
    }
    Outcome o;
    if (err > 0) {
        o.failure = Failure::unreadable;
        o.message = "cannot read " + capture + ": " + std::strerror(err);
    } else {
        o.failure = Failure::not_capture;
        o.message = capture + " is not a capture file in a format tshark reads (" +
                    wtap_strerror(err) + (err_info ? std::string(": ") + err_info : "") + ")";
    }
    g_free(err_info);
    return o;
}

// The library's error, and what it added; lets go of the latter.
std::string read_error(const std::string &capture, int err, gchar *&err_info)
{
    std::string m = capture + ": " + wtap_strerror(err);
    if (err_info != nullptr)
        m += std::string(" (") + err_info + ")";
    g_free(err_info);
    err_info = nullptr;
    return m;
}

struct KeyState {
    unsigned shard = 0;
    // For a TCP key: a FIN or RST was seen, and the bytes of its frames.
    bool closing = false;
    std::uint64_t bytes = 0;
    // The host's analysis of its current stream, by direction: the first
    // sequence number seen, and whether a SYN gave it.
    std::array<bool, 2> base_set{};
    std::array<bool, 2> base_from_syn{};
    std::array<std::uint32_t, 2> base{};
};

struct ShardLoad {
    std::uint64_t bytes = 0;
    std::size_t open = 0;
};

// Decides the shard of each frame, in capture order: every frame with any
// key (connection, datagram) in the shard of that key, so that a shard holds
// all the host needs for what it decodes there.
class Balancer {
public:
    Balancer(unsigned count, Split &out) : count_(count), load_(count), out_(out)
    {
        keys_.reserve(1024);
    }

    // The shard of a frame (a packet of this link type, or another record),
    // or -1 when its place cannot be told (why() says why).
    int shard_of(bool packet, int encap, const std::uint8_t *data, std::uint32_t caplen)
    {
        ++frame_;
        Frame f;
        if (packet)
            read_frame(encap, data, caplen, f);
        if (f.unknown != nullptr) {
            why_ = std::string("frame ") + std::to_string(frame_) + " holds " + f.unknown;
            return -1;
        }
        int shard = -1;
        for (std::size_t i = 0; i < f.key_count; ++i) {
            auto it = keys_.find(f.keys[i]);
            if (it == keys_.end())
                continue;
            if (shard >= 0 && static_cast<unsigned>(shard) != it->second.shard) {
                why_ = "frame " + std::to_string(frame_) +
                       " belongs to connections or datagrams already in different shards";
                return -1;
            }
            shard = static_cast<int>(it->second.shard);
        }
        if (shard < 0)
            shard = f.key_count > 0 ? static_cast<int>(pick()) : 0;
        const auto s = static_cast<unsigned>(shard);
        bool begins_stream = false;
        if (f.tcp >= 0) {
            // Whether the host begins a new TCP stream here, told only
            // where it is certain: the first segment on these addresses
            // and ports, or a SYN with another initial sequence number
            // than the stream's SYN had.
            const auto it = keys_.find(f.keys[static_cast<std::size_t>(f.tcp)]);
            const bool syn = (f.flags & (kSyn | kAck)) == kSyn;
            const bool syn_ack = (f.flags & (kSyn | kAck)) == (kSyn | kAck);
            const unsigned d = f.direction;
            const char *unsure = nullptr;
            bool begins = it == keys_.end();
            if (!begins && (syn || syn_ack)) {
                const KeyState &c = it->second;
                if (syn_ack) {
                    if (c.base_set[d] && (!c.base_from_syn[d] || f.seq != c.base[d]))
                        unsure = "a SYN/ACK with another sequence number than its connection's";
                } else if (!c.base_set[d] || !c.base_from_syn[d])
                    unsure = "a SYN on a connection whose start the capture lacks";
                else if (f.seq != c.base[d])
                    begins = true;
                else if (c.closing)
                    unsure = "a SYN after a FIN or RST with the same initial sequence number";
            }
            if (begins && f.fragment)
                unsure = "a connection's first segment in fragments";
            if (unsure != nullptr) {
                why_ = "frame " + std::to_string(frame_) + " holds " + unsure;
                return -1;
            }
            begins_stream = begins;
        }
        for (std::size_t i = 0; i < f.key_count; ++i) {
            auto [it, added] = keys_.try_emplace(f.keys[i]);
            if (added)
                it->second.shard = s;
            if (static_cast<int>(i) != f.tcp)
                continue;
            any_tcp_ = true;
            KeyState &c = it->second;
            if (begins_stream) {
                ++load_[s].open;
                ++out_.shards[s].connections;
                out_.shards[s].streams.push_back(static_cast<std::uint32_t>(out_.connections));
                ++out_.connections;
                c.closing = false;
                c.bytes = 0;
                c.base_set = {};
                c.base_from_syn = {};
            }
            const unsigned d = f.direction;
            if (!c.base_set[d]) {
                c.base_set[d] = true;
                c.base_from_syn[d] = (f.flags & kSyn) != 0;
                c.base[d] = f.seq;
            }
            c.bytes += caplen;
            if ((f.flags & (kFin | kRst)) && !c.closing) {
                c.closing = true;
                --load_[s].open;
                closed_bytes_ += c.bytes;
                ++closed_count_;
            }
        }
        load_[s].bytes += caplen;
        Shard &sh = out_.shards[s];
        sh.frames.push_back(frame_);
        sh.bytes += caplen;
        return shard;
    }

    bool any_tcp() const { return any_tcp_; }
    std::uint32_t frames() const { return frame_; }
    const std::string &why() const { return why_; }

private:
    // A new connection goes to the shard with the least work so far: its
    // bytes, and what its open connections can be expected to add (the
    // mean size of the connections that ended), fewest open connections
    // first on a tie.
    unsigned pick() const
    {
        const double mean =
            closed_count_ ? static_cast<double>(closed_bytes_) / static_cast<double>(closed_count_)
                          : 0;
        unsigned best = 0;
        for (unsigned i = 1; i < count_; ++i) {
            const double a =
                static_cast<double>(load_[i].bytes) + mean * static_cast<double>(load_[i].open);
            const double b = static_cast<double>(load_[best].bytes) +
                             mean * static_cast<double>(load_[best].open);
            if (a < b || (a == b && load_[i].open < load_[best].open))
                best = i;
        }
        return best;
    }

    unsigned count_;
    std::vector<ShardLoad> load_;
    Split &out_;
    std::unordered_map<Key, KeyState, KeyHash> keys_;
    std::uint64_t closed_bytes_ = 0, closed_count_ = 0;
    std::uint32_t frame_ = 0;
    bool any_tcp_ = false;
    std::string why_;
};

// Classic pcap, the most common capture of all, is split without the
// library: the file mapped, each record copied once into a large buffer of
// its shard, written as it is. The library's record-by-record reading and
// writing costs about as much again as the rest of the split.
class Mapped {
public:
    explicit Mapped(const std::string &path)
    {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 24)
            return;
        size_ = static_cast<std::size_t>(st.st_size);
        void *p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (p == MAP_FAILED)
            return;
        data_ = static_cast<const std::uint8_t *>(p);
        madvise(p, size_, MADV_SEQUENTIAL);
    }
    ~Mapped()
    {
        if (data_ != nullptr)
            munmap(const_cast<std::uint8_t *>(data_), size_);
        if (fd_ >= 0)
            close(fd_);
    }
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;
    const std::uint8_t *data() const { return data_; }
    std::size_t size() const { return size_; }
    // Lets go of the pages before offset, read already, so that the
    // splitter's resident size does not grow with the capture.
    void release_before(std::size_t offset)
    {
        if (offset < released_)
            released_ = 0; // a second pass
        const std::size_t end = offset & ~static_cast<std::size_t>(kWindow - 1);
        if (end > released_) {
            madvise(const_cast<std::uint8_t *>(data_) + released_, end - released_, MADV_DONTNEED);
            released_ = end;
        }
    }

private:
    static constexpr std::size_t kWindow = 64 << 20;
    int fd_ = -1;
    const std::uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t released_ = 0;
};

class ShardWriter {
public:
    bool open_file(const std::string &path)
    {
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        buffer_.reserve(kBuffer);
        return fd_ >= 0;
    }
    // Opens a named pipe once its reader has opened it, while `running`
    // says the readers may still come.
    bool open_pipe(const std::string &path, const std::function<bool()> &running)
    {
        buffer_.reserve(kBuffer);
        for (;;) {
            fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ >= 0)
                break;
            if (errno != ENXIO && errno != EINTR)
                return false;
            if (!running()) {
                errno = EPIPE;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const int flags = fcntl(fd_, F_GETFL);
        fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        // A larger pipe smooths over the readers' unequal paces.
        fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
        return true;
    }
    bool append(const std::uint8_t *p, std::size_t n)
    {
        if (buffer_.size() + n > kBuffer && !flush())
            return false;
        buffer_.insert(buffer_.end(), p, p + n);
        return true;
    }
    bool flush()
    {
        std::size_t at = 0;
        while (at < buffer_.size()) {
            const ssize_t w = write(fd_, buffer_.data() + at, buffer_.size() - at);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            at += static_cast<std::size_t>(w);
        }
        buffer_.clear();
        return true;
    }
    bool finish()
    {
        const bool ok = flush();
        return close(fd_) == 0 && ok;
    }
    ~ShardWriter()
    {
        if (fd_ >= 0)
            close(fd_);
    }

private:
    static constexpr std::size_t kBuffer = 1 << 20;
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
};

// A shard that could not be written, with the system's reason.
Outcome write_failure(const std::string &path)
{
    return {Failure::write, "cannot write " + path + ": " + std::strerror(errno)};
}

// A capture read to its end with nothing for tshark in it is refused.
void refuse_nothing_to_decode(const std::string &capture, unsigned frames, bool any_tcp, Outcome &o)
{
    if (o.failure != Failure::none)
        return;
    if (frames == 0)
        o = {Failure::no_tcp, capture + " holds no frames: nothing to decode"};
    else if (!any_tcp)
        o = {Failure::no_tcp, capture + " holds no TCP segment: nothing to decode"};
}

// Makes the shards (named pipes when streaming: the decodes are started
// then) and opens them. Returns false, with o saying why, on failure.
bool open_shards(Split &out, std::vector<ShardWriter> &writers, unsigned count,
                 const std::string &dir, const char *extension, const Streaming *streaming,
                 Outcome &o)
{
    out.shards.assign(count, Shard{});
    const bool streamed = streaming != nullptr && out.streamed;
    for (unsigned i = 0; i < count; ++i) {
        out.shards[i].path = dir + "/shard-" + std::to_string(i + 1) + "." + extension;
        if (streamed && mkfifo(out.shards[i].path.c_str(), 0644) != 0) {
            o = {Failure::write, "cannot make " + out.shards[i].path + ": " + std::strerror(errno)};
            return false;
        }
    }
    if (streamed) {
        std::vector<std::string> paths;
        paths.reserve(count);
        for (const Shard &sh : out.shards)
            paths.push_back(sh.path);
        if (!streaming->start(paths)) {
            o = {Failure::write, "cannot start the decodes"};
            return false;
        }
    }
    for (unsigned i = 0; i < count; ++i) {
        const bool opened = streamed ? writers[i].open_pipe(out.shards[i].path, streaming->running)
                                     : writers[i].open_file(out.shards[i].path);
        if (!opened) {
            o = write_failure(out.shards[i].path);
            return false;
        }
    }
    return true;
}

// The host's link type for a pcap link type, for those TCP is looked for in.
int encap_of_linktype(std::uint32_t linktype)
{
    switch (linktype & 0xffff) {
    case 0: return WTAP_ENCAP_NULL;
    case 1: return WTAP_ENCAP_ETHERNET;
    case 101: return WTAP_ENCAP_RAW_IP;
    case 108: return WTAP_ENCAP_LOOP;
    case 113: return WTAP_ENCAP_SLL;
    case 228: return WTAP_ENCAP_RAW_IP4;
    case 229: return WTAP_ENCAP_RAW_IP6;
    case 276: return WTAP_ENCAP_SLL2;
    default: return WTAP_ENCAP_UNKNOWN;
    }
}

// Between the two passes of a split: a capture read to a partial record is
// noted as cut short, one with nothing to decode refused, and the shards
// that have frames numbered in order (renumber: a planned shard's number
// among them), opened (writers) and given their frames and connections.
// False when there is nothing to write: a failure (in o), or a capture
// that is decoded whole (one shard, without a path).
bool open_planned_shards(const std::string &capture, bool read_to_end, const Balancer &balancer,
                         Split &plan, const char *extension, const std::string &dir,
                         const Streaming *streaming, unsigned &count,
                         std::vector<unsigned> &renumber, std::vector<ShardWriter> &writers,
                         Split &out, Outcome &o)
{
    if (out.read_error.empty() && !read_to_end)
        out.read_error = "The file \"" + capture +
                         "\" appears to have been cut short in the middle of a packet.";
    out.frames = balancer.frames();
    refuse_nothing_to_decode(capture, out.frames, balancer.any_tcp(), o);
    if (o.failure != Failure::none)
        return false;
    renumber.assign(count, 0);
    unsigned used = 0;
    for (unsigned i = 0; i < count; ++i)
        if (!plan.shards[i].frames.empty())
            renumber[i] = used++;
    out.connections = plan.connections;
    if (used <= 1) {
        // One decode of the capture itself.
        out.shards.assign(1, Shard{});
        out.shards[0].connections = plan.connections;
        return false;
    }
    count = used;
    out.streamed = streaming != nullptr;
    writers.resize(count);
    if (!open_shards(out, writers, count, dir, extension, streaming, o))
        return false;
    for (unsigned i = 0, k = 0; i < plan.shards.size(); ++i) {
        if (plan.shards[i].frames.empty())
            continue;
        std::string path = std::move(out.shards[k].path);
        out.shards[k] = std::move(plan.shards[i]);
        out.shards[k].path = std::move(path);
        ++k;
    }
    return true;
}

// Splits a classic pcap file. Returns false, having written nothing, when
// the file is not one: the library's split then does it all.
bool split_classic_pcap(const std::string &capture, unsigned count, const std::string &dir,
                        Split &out, Outcome &o, const Streaming *streaming)
{
    Mapped file(capture);
    const std::uint8_t *p = file.data();
    if (p == nullptr)
        return false;
    std::uint32_t magic = 0;
    std::memcpy(&magic, p, 4);
    bool swapped = false, nsec = false;
    switch (magic) {
    case 0xa1b2c3d4: break;
    case 0xd4c3b2a1: swapped = true; break;
    case 0xa1b23c4d: nsec = true; break;
    case 0x4d3cb2a1: swapped = nsec = true; break;
    default: return false;
    }
    auto u32 = [swapped](const std::uint8_t *q) {
        std::uint32_t v = 0;
        std::memcpy(&v, q, 4);
        return swapped ? __builtin_bswap32(v) : v;
    };
    auto u16 = [swapped](const std::uint8_t *q) {
        std::uint16_t v = 0;
        std::memcpy(&v, q, 2);
        return swapped ? __builtin_bswap16(v) : v;
    };
    if (u16(p + 4) != 2)
        return false;
    const int encap = encap_of_linktype(u32(p + 20));
    // The largest record the host's pcap reader takes.
    constexpr std::uint32_t kMaxRecord = 262144;

    // First every frame's shard is decided, before any is written: a
    // capture the split cannot take is then decoded whole, and the number
    // of decodes (no more than there are connections) is known when they
    // start, before the split ends.
    out = Split{};
    Split plan;
    plan.shards.assign(count, Shard{});
    Balancer balancer(count, plan);
    std::vector<std::uint16_t> shard_of_frame;
    std::size_t at = 24;
    const std::size_t size = file.size();
    while (at + 16 <= size) {
        const std::uint32_t caplen = u32(p + at + 8);
        // tshark stops at such a record too, having decoded those before.
        if (caplen > kMaxRecord) {
            out.read_error = "The file \"" + capture +
                             "\" appears to be damaged or corrupt.\n(pcap: File has " +
                             std::to_string(caplen) + "-byte packet, bigger than maximum of " +
                             std::to_string(kMaxRecord) + ")";
            break;
        }
        if (at + 16 + caplen > size)
            break;
        if (balancer.frames() == 0) {
            out.first_secs = u32(p + at);
            out.first_nsecs = static_cast<std::int32_t>(u32(p + at + 4) * (nsec ? 1 : 1000));
        }
        const int shard = balancer.shard_of(true, encap, p + at + 16, caplen);
        if (shard < 0) {
            o = {Failure::cannot_split, balancer.why()};
            return true;
        }
        shard_of_frame.push_back(static_cast<std::uint16_t>(shard));
        at += 16 + caplen;
        file.release_before(at);
    }
    std::vector<unsigned> renumber;
    std::vector<ShardWriter> writers;
    if (!open_planned_shards(capture, at == size, balancer, plan, "pcap", dir, streaming, count,
                             renumber, writers, out, o))
        return true;
    for (unsigned i = 0; i < count; ++i)
        if (!writers[i].append(p, 24)) {
            o = write_failure(out.shards[i].path);
            return true;
        }
    at = 24;
    for (std::uint16_t shard : shard_of_frame) {
        const std::uint32_t caplen = u32(p + at + 8);
        const unsigned s = renumber[shard];
        if (!writers[s].append(p + at, 16 + caplen)) {
            o = write_failure(out.shards[s].path);
            return true;
        }
        at += 16 + caplen;
        file.release_before(at);
    }
    for (unsigned i = 0; i < count; ++i)
        if (!writers[i].finish() && o.failure == Failure::none)
            o = write_failure(out.shards[i].path);
    return true;
}

// Splits a pcapng file of one section whose blocks are those of captures of
// packets (interfaces, enhanced packets, name resolution, interface
// statistics, decryption secrets) the same way: each packet block copied as
// it is into its shard, every other block into every shard, so that each
// shard has the same interfaces under the same numbers. Returns false,
// having written nothing, for anything else (other blocks, several
// sections, time offsets): the library's split does that.
bool split_simple_pcapng(const std::string &capture, unsigned count, const std::string &dir,
                         Split &out, Outcome &o, const Streaming *streaming)
{
    Mapped file(capture);
    const std::uint8_t *p = file.data();
    if (p == nullptr || file.size() < 28)
        return false;
    std::uint32_t first = 0, magic = 0;
    std::memcpy(&first, p, 4);
    std::memcpy(&magic, p + 8, 4);
    if (first != 0x0a0d0d0a || (magic != 0x1a2b3c4d && magic != 0x4d3c2b1a))
        return false;
    const bool swapped = magic == 0x4d3c2b1a;
    auto u32 = [swapped](const std::uint8_t *q) {
        std::uint32_t v = 0;
        std::memcpy(&v, q, 4);
        return swapped ? __builtin_bswap32(v) : v;
    };
    auto u16 = [swapped](const std::uint8_t *q) {
        std::uint16_t v = 0;
        std::memcpy(&v, q, 2);
        return swapped ? __builtin_bswap16(v) : v;
    };
    constexpr std::uint32_t kShb = 0x0a0d0d0a, kIdb = 1, kNrb = 4, kIsb = 5, kEpb = 6, kDsb = 0x0a;
    constexpr std::uint32_t kMaxRecord = 262144;
    struct Interface {
        int encap;
        std::uint64_t units; // timestamp units a second
    };
    std::vector<Interface> interfaces;
    const std::size_t size = file.size();

    // A walk over the blocks: are they all ones this split knows, and
    // where does each packet go (decided before any is written, as for
    // classic pcap)?
    out = Split{};
    Split plan;
    plan.shards.assign(count, Shard{});
    Balancer balancer(count, plan);
    std::vector<std::int32_t> shard_of_block; // -1: every shard's
    std::size_t end = 0;                      // of the last whole block
    for (std::size_t at = 0; at + 12 <= size;) {
        const std::uint32_t type = u32(p + at), length = u32(p + at + 4);
        if (length < 12 || length % 4 != 0 || at + length > size ||
            u32(p + at + length - 4) != length)
            break;
        const std::uint8_t *body = p + at + 8;
        const std::size_t body_length = length - 12;
        std::int32_t shard = -1;
        if (type == kShb) {
            if (at != 0)
                return false;
        } else if (type == kIdb) {
            if (body_length < 8)
                return false;
            Interface itf{encap_of_linktype(u16(body)), 1000000};
            for (std::size_t opt = 8; opt + 4 <= body_length;) {
                const std::uint16_t code = u16(body + opt), len = u16(body + opt + 2);
                if (code == 0)
                    break;
                if (code == 14) // if_tsoffset
                    return false;
                if (code == 9 && len >= 1) {
                    const std::uint8_t r = body[opt + 4];
                    if ((r & 0x80) ? (r & 0x7f) > 63 : r > 19)
                        return false;
                    itf.units = 1;
                    for (unsigned k = 0; k < (r & 0x7fu); ++k)
                        itf.units *= (r & 0x80) ? 2 : 10;
                }
                opt += 4 + ((len + 3u) & ~3u);
            }
            interfaces.push_back(itf);
        } else if (type == kEpb) {
            if (body_length < 20 || u32(body) >= interfaces.size())
                return false;
            const std::uint32_t caplen = u32(body + 12);
            if (caplen > body_length - 20)
                return false;
            if (caplen > kMaxRecord) {
                out.read_error = "The file \"" + capture +
                                 "\" appears to be damaged or corrupt.\n(pcapng: cap_len " +
                                 std::to_string(caplen) + " is larger than " +
                                 std::to_string(kMaxRecord) + ")";
                break;
            }
            const Interface &itf = interfaces[u32(body)];
            if (balancer.frames() == 0) {
                const std::uint64_t ts =
                    (static_cast<std::uint64_t>(u32(body + 4)) << 32) | u32(body + 8);
                out.first_secs = static_cast<std::int64_t>(ts / itf.units);
                out.first_nsecs =
                    static_cast<std::int32_t>((ts % itf.units) * 1000000000ULL / itf.units);
            }
            shard = balancer.shard_of(true, itf.encap, body + 20, caplen);
            if (shard < 0) {
                o = {Failure::cannot_split, balancer.why()};
                return true;
            }
        } else if (type != kNrb && type != kIsb && type != kDsb) {
            return false;
        }
        shard_of_block.push_back(shard);
        at += length;
        end = at;
        file.release_before(at);
    }
    std::vector<unsigned> renumber;
    std::vector<ShardWriter> writers;
    if (!open_planned_shards(capture, end == size, balancer, plan, "pcapng", dir, streaming, count,
                             renumber, writers, out, o))
        return true;
    std::size_t at = 0;
    for (std::int32_t shard : shard_of_block) {
        const std::uint32_t length = u32(p + at + 4);
        if (shard >= 0) {
            const unsigned s = renumber[static_cast<std::size_t>(shard)];
            if (!writers[s].append(p + at, length)) {
                o = write_failure(out.shards[s].path);
                return true;
            }
        } else {
            for (unsigned i = 0; i < count; ++i)
                if (!writers[i].append(p + at, length)) {
                    o = write_failure(out.shards[i].path);
                    return true;
                }
        }
        at += length;
        file.release_before(at);
    }
    for (unsigned i = 0; i < count; ++i)
        if (!writers[i].finish() && o.failure == Failure::none)
            o = write_failure(out.shards[i].path);
    return true;
}

void drop_empty_shards(Split &out)
{
    std::vector<Shard> used;
    for (Shard &sh : out.shards) {
        if (sh.frames.empty())
            std::remove(sh.path.c_str());
        else
            used.push_back(std::move(sh));
    }
    out.shards = std::move(used);
}

} // namespace

void init_capture_library()
{
    static bool done = false;
    if (!done) {
        // Without this the library logs its format guesses on standard error.
        ws_log_set_level(LOG_LEVEL_MESSAGE);
        wtap_init(FALSE);
        done = true;
    }
}

Outcome check_capture(const std::string &capture, std::int64_t &first_secs,
                      std::int32_t &first_nsecs)
{
    init_capture_library();
    WtapPtr wth;
    Outcome o = open_capture(capture, wth);
    if (o.failure != Failure::none)
        return o;
    Record r;
    record_init(r);
    int err = 0;
    gchar *err_info = nullptr;
    bool found = false;
    bool first = true;
    while (!found && record_read(wth.get(), r, &err, &err_info)) {
        if (first) {
            first_secs = static_cast<std::int64_t>(r.rec.ts.secs);
            first_nsecs = r.rec.ts.nsecs;
            first = false;
        }
        if (r.rec.rec_type == REC_TYPE_PACKET) {
            // A frame the split does not read may hold TCP: tshark decides.
            Frame f;
            read_frame(r.rec.rec_header.packet_header.pkt_encap, record_data(r),
                       r.rec.rec_header.packet_header.caplen, f);
            found = f.tcp >= 0 || f.unknown != nullptr;
        }
    }
    record_cleanup(r);
    if (!found) {
        if (err != 0)
            return {Failure::unreadable, read_error(capture, err, err_info)};
        return {Failure::no_tcp, capture + " holds no TCP segment: nothing to decode"};
    }
    return {};
}

Outcome split_capture(const std::string &capture, unsigned count, const std::string &dir,
                      Split &out, const Streaming *streaming)
{
    Outcome o;
    if (split_classic_pcap(capture, count, dir, out, o, streaming) ||
        split_simple_pcapng(capture, count, dir, out, o, streaming)) {
        drop_empty_shards(out);
        return o;
    }
    out = Split{};
    init_capture_library();
    WtapPtr wth;
    o = open_capture(capture, wth);
    if (o.failure != Failure::none)
        return o;

    // pcap stays pcap (the same timestamp precision); anything else becomes
    // pcapng, which holds several interfaces and link types.
    int type = wtap_file_type_subtype(wth.get());
    const char *extension = "pcap";
    if (type != wtap_pcap_file_type_subtype() && type != wtap_pcap_nsec_file_type_subtype()) {
        type = wtap_pcapng_file_type_subtype();
        extension = "pcapng";
    }
    const bool pcapng = type == wtap_pcapng_file_type_subtype();

    wtap_dump_params params;
    wtap_dump_params_init(&params, wth.get());
    std::vector<wtap_dumper *> dumpers(count, nullptr);
    out.shards.assign(count, Shard{});
    auto close_all = [&](bool keep) {
        for (unsigned i = 0; i < count; ++i) {
            if (dumpers[i] == nullptr)
                continue;
            int err = 0;
            gchar *err_info = nullptr;
            if (!wtap_dump_close(dumpers[i], nullptr, &err, &err_info) && keep &&
                o.failure == Failure::none)
                o = {Failure::write, read_error(out.shards[i].path, err, err_info)};
            dumpers[i] = nullptr;
        }
    };
    for (unsigned i = 0; i < count; ++i) {
        out.shards[i].path = dir + "/shard-" + std::to_string(i + 1) + "." + extension;
        int err = 0;
        gchar *err_info = nullptr;
        dumpers[i] = wtap_dump_open(out.shards[i].path.c_str(), type, WTAP_UNCOMPRESSED, &params,
                                    &err, &err_info);
        if (dumpers[i] == nullptr) {
            o = {Failure::write, "cannot write " + out.shards[i].path + ": " +
                                     read_error(out.shards[i].path, err, err_info)};
            close_all(false);
            wtap_dump_params_cleanup(&params);
            return o;
        }
    }

    Balancer balancer(count, out);
    Record r;
    record_init(r);
    int err = 0;
    gchar *err_info = nullptr;
    std::uint32_t frame = 0;
    while (record_read(wth.get(), r, &err, &err_info)) {
        if (++frame == 1) {
            out.first_secs = static_cast<std::int64_t>(r.rec.ts.secs);
            out.first_nsecs = r.rec.ts.nsecs;
        }
        if (pcapng) {
            while (wtap_block_t idb = wtap_get_next_interface_description(wth.get()))
                for (wtap_dumper *d : dumpers)
                    if (!wtap_dump_add_idb(d, idb, &err, &err_info)) {
                        o = {Failure::write, read_error(capture, err, err_info)};
                        break;
                    }
            if (o.failure != Failure::none)
                break;
        }
        const bool packet = r.rec.rec_type == REC_TYPE_PACKET;
        const int shard =
            balancer.shard_of(packet, packet ? r.rec.rec_header.packet_header.pkt_encap : 0,
                              record_data(r), packet ? r.rec.rec_header.packet_header.caplen : 0);
        if (shard < 0) {
            o = {Failure::cannot_split, balancer.why()};
            break;
        }
        if (!record_dump(dumpers[shard], r, &err, &err_info)) {
            o = {Failure::write, read_error(out.shards[shard].path, err, err_info)};
            break;
        }
    }
    record_cleanup(r);
    if (o.failure == Failure::none && err != 0) {
        // A capture cut short: what was read is decoded, and then said as
        // tshark says it.
        if (err == WTAP_ERR_SHORT_READ)
            out.read_error = "The file \"" + capture +
                             "\" appears to have been cut short in the middle of a packet.";
        else
            out.read_error = "The file \"" + capture + "\" appears to be damaged or corrupt.\n(" +
                             (err_info ? std::string(err_info) : std::string(wtap_strerror(err))) +
                             ")";
        g_free(err_info);
        err_info = nullptr;
    }
    out.frames = frame;
    close_all(true);
    wtap_dump_params_cleanup(&params);
    refuse_nothing_to_decode(capture, frame, balancer.any_tcp(), o);
    // Shards without frames are not decoded.
    drop_empty_shards(out);
    return o;
}

} // namespace kestrom::split
