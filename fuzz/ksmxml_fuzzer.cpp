// In-process, coverage-guided fuzzing of the plugin with libFuzzer: the host
// library is initialised once with our registration routines, and each input
// is decoded as a short TCP session on port 33234 of its own (a new client
// port each time, in one long-lived capture session: a new host session per
// input costs a second and leaks). The input's bytes are cut into segments:
// a control byte gives each segment its direction and size.
#include <epan/epan.h>
#include <epan/epan_dissect.h>
#include <epan/prefs.h>
#include <epan/proto.h>
#include <epan/tap.h>
#include <wiretap/wtap.h>
#include <wsutil/privileges.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ksmxml_registration.h"
#include "ksmxml_statistics.h"

namespace {

epan_t *session;
epan_dissect_t *edt; // one for every frame, reset after each

const nstime_t *frame_ts(struct packet_provider_data *, guint32)
{
    static const nstime_t zero = {0, 0};
    return &zero;
}

void put16(std::vector<std::uint8_t> &f, std::size_t at, std::uint16_t v)
{
    f[at] = static_cast<std::uint8_t>(v >> 8);
    f[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(std::vector<std::uint8_t> &f, std::size_t at, std::uint32_t v)
{
    put16(f, at, static_cast<std::uint16_t>(v >> 16));
    put16(f, at + 2, static_cast<std::uint16_t>(v));
}

std::uint32_t frame_number;

// One TCP session between 10.0.0.1 and the service, decoded frame by frame.
class Session {
public:
    explicit Session(std::uint16_t client_port) : client_port_(client_port) {}

    void segment(bool from_client, std::uint8_t flags, const std::uint8_t *data, std::size_t size)
    {
        std::vector<std::uint8_t> f(14 + 20 + 20 + size);
        f[12] = 0x08; // IPv4
        f[14] = 0x45;
        put16(f, 16, static_cast<std::uint16_t>(40 + size));
        f[22] = 64;
        f[23] = 6;
        const std::array<std::uint8_t, 4> client = {10, 0, 0, 1}, service = {10, 1, 0, 1};
        const auto &src = from_client ? client : service;
        const auto &dst = from_client ? service : client;
        std::copy(src.begin(), src.end(), f.begin() + 26);
        std::copy(dst.begin(), dst.end(), f.begin() + 30);
        put16(f, 34, from_client ? client_port_ : 33234);
        put16(f, 36, from_client ? 33234 : client_port_);
        std::uint32_t &seq = from_client ? client_seq_ : service_seq_;
        put32(f, 38, seq);
        put32(f, 42, from_client ? service_seq_ : client_seq_);
        f[46] = 0x50;
        f[47] = flags;
        put16(f, 48, 65535);
        std::copy(data, data + size, f.begin() + 54);
        seq += static_cast<std::uint32_t>(size) + ((flags & 0x03) != 0 ? 1 : 0);
        decode(f);
    }

private:
    void decode(std::vector<std::uint8_t> &frame)
    {
        wtap_rec rec;
        wtap_rec_init(&rec);
        rec.rec_type = REC_TYPE_PACKET;
        rec.presence_flags = WTAP_HAS_TS | WTAP_HAS_CAP_LEN;
        rec.rec_header.packet_header.caplen = static_cast<guint32>(frame.size());
        rec.rec_header.packet_header.len = static_cast<guint32>(frame.size());
        rec.rec_header.packet_header.pkt_encap = WTAP_ENCAP_ETHERNET;
        frame_data fd;
        frame_data_init(&fd, ++frame_number, &rec, 0, 0);
        tvbuff_t *tvb = tvb_new_real_data(frame.data(), static_cast<guint>(frame.size()),
                                          static_cast<gint>(frame.size()));
        epan_dissect_run(edt, WTAP_FILE_TYPE_SUBTYPE_UNKNOWN, &rec, tvb, &fd, nullptr);
        epan_dissect_reset(edt);
        frame_data_destroy(&fd);
        wtap_rec_cleanup(&rec);
    }

    std::uint16_t client_port_;
    std::uint32_t client_seq_ = 1000;
    std::uint32_t service_seq_ = 5000;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The sanitizers see glib's memory only through plain malloc.
    setenv("G_SLICE", "always-malloc", 0);
    init_process_policies();
    static const proto_plugin plugin = {proto_register_ksmxml, proto_reg_handoff_ksmxml};
    static const tap_plugin statistics = {ksmxml_register_statistics};
    proto_register_plugin(&plugin);
    tap_register_plugin(&statistics);
    wtap_init(FALSE);
    if (!epan_init(nullptr, nullptr, FALSE))
        std::abort();
    epan_load_settings();
    static const packet_provider_funcs funcs = {frame_ts, nullptr, nullptr, nullptr};
    session = epan_new(nullptr, &funcs);
    edt = epan_dissect_new(session, TRUE, TRUE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static std::uint32_t inputs;
    {
        Session tcp(static_cast<std::uint16_t>(1024 + inputs++ % 60000));
        tcp.segment(true, 0x02, nullptr, 0);  // SYN
        tcp.segment(false, 0x12, nullptr, 0); // SYN, ACK
        tcp.segment(true, 0x10, nullptr, 0);  // ACK
        std::size_t at = 0;
        while (at < size) {
            const std::uint8_t control = data[at++];
            const std::size_t want = 1 + (control >> 1) * 12; // 1 to 1525 bytes
            const std::size_t n = std::min(want, size - at);
            if (n == 0)
                break;
            tcp.segment((control & 1) == 0, 0x18, data + at, n); // PSH, ACK
            at += n;
        }
    }
    return 0;
}
