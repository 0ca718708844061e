// SPDX-License-Identifier: GPL-2.0-or-later
#include "split.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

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

struct Segment {
    Key key;
    std::uint8_t flags = 0;
};

std::uint16_t be16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void make_key(Segment &s, std::uint8_t family, const std::uint8_t *src, const std::uint8_t *dst,
              std::size_t length, const std::uint8_t *tcp)
{
    // Endpoint = address then port; the smaller one first.
    std::array<std::uint8_t, 18> a{}, b{};
    std::memcpy(a.data(), src, length);
    std::memcpy(a.data() + 16, tcp, 2);
    std::memcpy(b.data(), dst, length);
    std::memcpy(b.data() + 16, tcp + 2, 2);
    if (b < a)
        std::swap(a, b);
    s.key.bytes[0] = family;
    std::memcpy(s.key.bytes.data() + 1, a.data(), 18);
    std::memcpy(s.key.bytes.data() + 19, b.data(), 18);
    s.flags = tcp[13];
}

bool tcp_in_ip(const std::uint8_t *p, std::size_t len, Segment &s)
{
    if (len < 1)
        return false;
    const unsigned version = p[0] >> 4;
    if (version == 4) {
        if (len < 20)
            return false;
        const std::size_t header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
        // Only the first fragment has the TCP header.
        if (header < 20 || len < header + 20 || p[9] != 6 || (be16(p + 6) & 0x1fff) != 0)
            return false;
        make_key(s, 4, p + 12, p + 16, 4, p + header);
        return true;
    }
    if (version == 6) {
        if (len < 40)
            return false;
        std::uint8_t next = p[6];
        std::size_t at = 40;
        for (;;) {
            if (next == 6)
                break;
            if (len < at + 8)
                return false;
            if (next == 0 || next == 43 || next == 60) {
                next = p[at];
                at += (static_cast<std::size_t>(p[at + 1]) + 1) * 8;
            } else if (next == 44) {
                if ((be16(p + at + 2) & 0xfff8) != 0)
                    return false;
                next = p[at];
                at += 8;
            } else if (next == 51) {
                next = p[at];
                at += (static_cast<std::size_t>(p[at + 1]) + 2) * 4;
            } else {
                return false;
            }
        }
        if (len < at + 20)
            return false;
        make_key(s, 6, p + 8, p + 24, 16, p + at);
        return true;
    }
    return false;
}

// Finds the TCP segment in a frame of the link types captures of TCP come in.
bool tcp_in_frame(int encap, const std::uint8_t *p, std::size_t len, Segment &s)
{
    switch (encap) {
    case WTAP_ENCAP_ETHERNET: {
        std::size_t at = 12;
        while (len >= at + 2) {
            const std::uint16_t type = be16(p + at);
            if (type == 0x8100 || type == 0x88a8 || type == 0x9100) {
                at += 4;
                continue;
            }
            if (type != 0x0800 && type != 0x86dd)
                return false;
            return tcp_in_ip(p + at + 2, len - at - 2, s);
        }
        return false;
    }
    case WTAP_ENCAP_RAW_IP:
    case WTAP_ENCAP_RAW_IP4:
    case WTAP_ENCAP_RAW_IP6: return tcp_in_ip(p, len, s);
    case WTAP_ENCAP_SLL: return len > 16 && tcp_in_ip(p + 16, len - 16, s);
    case WTAP_ENCAP_SLL2: return len > 20 && tcp_in_ip(p + 20, len - 20, s);
    case WTAP_ENCAP_NULL:
    case WTAP_ENCAP_LOOP: return len > 4 && tcp_in_ip(p + 4, len - 4, s);
    default: return false;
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

std::string read_error(const std::string &capture, int err, gchar *err_info)
{
    std::string m = capture + ": " + wtap_strerror(err);
    if (err_info != nullptr)
        m += std::string(" (") + err_info + ")";
    g_free(err_info);
    return m;
}

struct ConnState {
    unsigned shard = 0;
    bool closing = false; // a FIN or RST was seen
    std::uint64_t bytes = 0;
};

struct ShardLoad {
    std::uint64_t bytes = 0;
    std::size_t open = 0;
};

} // namespace

void init_capture_library()
{
    static bool done = false;
    if (!done) {
        wtap_init(FALSE);
        done = true;
    }
}

Outcome check_capture(const std::string &capture)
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
    while (!found && record_read(wth.get(), r, &err, &err_info)) {
        Segment s;
        found = r.rec.rec_type == REC_TYPE_PACKET &&
                tcp_in_frame(r.rec.rec_header.packet_header.pkt_encap, record_data(r),
                             r.rec.rec_header.packet_header.caplen, s);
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
                      Split &out)
{
    init_capture_library();
    WtapPtr wth;
    Outcome o = open_capture(capture, wth);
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

    std::unordered_map<Key, ConnState, KeyHash> connections;
    connections.reserve(1024);
    std::vector<ShardLoad> load(count);
    std::uint64_t closed_bytes = 0, closed_count = 0;

    // A new connection goes to the shard with the least work so far: its
    // bytes, and what its open connections can be expected to add (the mean
    // size of the connections that ended), fewest open connections first on
    // a tie.
    auto pick = [&]() {
        const double mean =
            closed_count ? static_cast<double>(closed_bytes) / static_cast<double>(closed_count) : 0;
        unsigned best = 0;
        for (unsigned i = 1; i < count; ++i) {
            const double a = static_cast<double>(load[i].bytes) + mean * load[i].open;
            const double b = static_cast<double>(load[best].bytes) + mean * load[best].open;
            if (a < b || (a == b && load[i].open < load[best].open))
                best = i;
        }
        return best;
    };

    Record r;
    record_init(r);
    int err = 0;
    gchar *err_info = nullptr;
    std::uint32_t frame = 0;
    bool any_tcp = false;
    while (record_read(wth.get(), r, &err, &err_info)) {
        ++frame;
        if (frame == 1) {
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
        unsigned shard = 0;
        const std::uint32_t caplen =
            r.rec.rec_type == REC_TYPE_PACKET ? r.rec.rec_header.packet_header.caplen : 0;
        Segment s;
        if (r.rec.rec_type == REC_TYPE_PACKET &&
            tcp_in_frame(r.rec.rec_header.packet_header.pkt_encap, record_data(r), caplen, s)) {
            any_tcp = true;
            auto it = connections.find(s.key);
            const bool opens = (s.flags & kSyn) && !(s.flags & kAck);
            // A SYN on the addresses and ports of a connection that ended is
            // a new connection (port reuse): it may go to another shard.
            if (it == connections.end() || (opens && it->second.closing)) {
                ConnState c;
                c.shard = pick();
                ++load[c.shard].open;
                ++out.shards[c.shard].connections;
                ++out.connections;
                it = connections.insert_or_assign(s.key, c).first;
            }
            ConnState &c = it->second;
            shard = c.shard;
            c.bytes += caplen;
            if ((s.flags & (kFin | kRst)) && !c.closing) {
                c.closing = true;
                --load[shard].open;
                closed_bytes += c.bytes;
                ++closed_count;
            }
        }
        Shard &sh = out.shards[shard];
        if (!record_dump(dumpers[shard], r, &err, &err_info)) {
            o = {Failure::write, read_error(sh.path, err, err_info)};
            break;
        }
        sh.frames.push_back(frame);
        sh.bytes += caplen;
        load[shard].bytes += caplen;
    }
    record_cleanup(r);
    if (o.failure == Failure::none && err != 0) {
        // A capture cut short: what was read is decoded, as tshark does.
        std::fprintf(stderr, "kestrom_tshark: warning: %s; decoding the %u frames before it\n",
                     read_error(capture, err, err_info).c_str(), frame);
    }
    out.frames = frame;
    close_all(true);
    wtap_dump_params_cleanup(&params);
    if (o.failure == Failure::none && frame == 0)
        o = {Failure::no_tcp, capture + " holds no frames: nothing to decode"};
    else if (o.failure == Failure::none && !any_tcp)
        o = {Failure::no_tcp, capture + " holds no TCP segment: nothing to decode"};
    // Shards without frames are not decoded.
    std::vector<Shard> used;
    for (Shard &sh : out.shards) {
        if (sh.frames.empty())
            std::remove(sh.path.c_str());
        else
            used.push_back(std::move(sh));
    }
    out.shards = std::move(used);
    return o;
}

} // namespace kestrom::split
