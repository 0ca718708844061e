// SPDX-License-Identifier: GPL-2.0-or-later
// In-process, coverage-guided fuzzing of the plugin with libFuzzer: the host
// library is initialised once with our registration routines, and each input
// is decoded as a TCP connection on port 33234 of its own (a new client port
// each time, in one long-lived capture session: a new host session per input
// costs a second and leaks). The input's bytes are cut into segments: a
// control byte gives each segment its direction (bit 0) and size (1 + 12 k
// bytes for k = bits 1 to 7), except that k = 126 sends the direction's last
// segment again and k = 127 loses the next one (the capture never sees it).
#include <epan/epan.h>
#include <epan/epan_dissect.h>
#include <epan/prefs.h>
#include <epan/proto.h>
#include <wiretap/wtap.h>
#include <wsutil/privileges.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "packet-ksmxml.h"
#include "tcp_connection.h"

namespace {

using kestrom::capture::Bytes;
using kestrom::capture::Side;

epan_t *session;
epan_dissect_t *edt; // one for every frame, reset after each
std::uint32_t frame_number;

const nstime_t *frame_ts(struct packet_provider_data *, guint32)
{
    static const nstime_t zero = {0, 0};
    return &zero;
}

// Decodes each frame as it is made.
class Decoder : public kestrom::capture::FrameSink {
public:
    void write(const Bytes &frame) override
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
};

constexpr unsigned kRepeat = 126;
constexpr unsigned kLose = 127;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The sanitizers see glib's memory only through plain malloc.
    setenv("G_SLICE", "always-malloc", 0);
    init_process_policies();
    static const proto_plugin plugin = {proto_register_ksmxml, proto_reg_handoff_ksmxml};
    proto_register_plugin(&plugin);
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
    static unsigned inputs;
    Decoder decoder;
    kestrom::capture::TcpConnection tcp(decoder,
                                        kestrom::capture::client_endpoint(1 + inputs++ % 60000),
                                        kestrom::capture::service_endpoint());
    tcp.open();
    Bytes last[2];
    std::uint32_t last_seq[2] = {0, 0};
    bool lose_next[2] = {false, false};
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        const Side from = (control & 1) == 0 ? Side::Client : Side::Service;
        const unsigned k = control >> 1;
        const int side = (control & 1);
        if (k == kRepeat) {
            if (!last[side].empty())
                tcp.send_at(from, last_seq[side], last[side]);
            continue;
        }
        if (k == kLose) {
            lose_next[side] = true;
            continue;
        }
        const std::size_t n = std::min<std::size_t>(1 + k * 12, size - at);
        if (n == 0)
            break;
        const Bytes segment(data + at, data + at + n);
        at += n;
        if (lose_next[side]) {
            tcp.lose(from, segment.size());
            lose_next[side] = false;
            continue;
        }
        last_seq[side] = tcp.next_sequence(from);
        last[side] = segment;
        tcp.send(from, segment);
    }
    return 0;
}
