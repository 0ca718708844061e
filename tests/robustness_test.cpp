// SPDX-License-Identifier: GPL-2.0-or-later
// Bad input through the real host: each case on a connection of its own,
// followed by a well-formed PDU that must decode normally. A PDU is marked
// malformed exactly where a field runs past its end.
#include <gtest/gtest.h>

#include "case_capture.h"
#include "kestrom_session.h"
#include "both_passes.h"
#include "tshark_runner.h"

using namespace kestrom::capture;
using namespace kestrom::harness;

namespace {

struct BadCase {
    std::string what;
    Bytes pdus;       // sent in segments of at most 1460 bytes
    bool malformed;   // the frame that completes the last bad PDU
    std::string info; // its Info text, when one is expected
};

Bytes full_chunk(std::uint32_t seq, std::uint16_t segments)
{
    return chunk(seq, segments, Bytes(kFullChunk, 'x'));
}

// A set-up body whose length prefix number `which` is replaced by `value`
// (with the bytes after it left as they were); `value` 0 builds that text
// empty, and kPastEnd means one byte more than the PDU holds.
constexpr std::uint32_t kPastEnd = 1;

Bytes with_prefix(bool service, std::size_t which, std::uint32_t value)
{
    std::vector<std::string> texts =
        service ? std::vector<std::string>{"2026-12-18", "11:32:26", "Kestrom Service", "KX-200"}
                : std::vector<std::string>{"alice", "s3cret"};
    if (value == 0)
        texts[which].clear();
    Bytes body;
    if (service)
        body = Bytes{0x03, 0, 0, 0, 2, 7, 1, 3, 0x67, 0x12, 0, 0};
    std::size_t prefix_at = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i == which)
            prefix_at = body.size();
        append_counted_text(body, texts[i]);
    }
    if (!service)
        append(body, Bytes(20, 1));
    if (value != 0) {
        const std::size_t after = body.size() - prefix_at - 4;
        const std::uint32_t v = value == kPastEnd ? static_cast<std::uint32_t>(after + 1) : value;
        for (int b = 0; b < 4; ++b)
            body[prefix_at + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    return message(1, service ? code::kSvcInit : code::kCltInit, body);
}

std::vector<BadCase> make_cases()
{
    std::vector<BadCase> out;
    out.push_back(
        {"a payload of 65535 bytes", message(1, code::kData, Bytes(65531, 'x')), false, "DATA"});

    const char *const svc_names[] = {"Date", "Time", "Software", "Card type"};
    const char *const clt_names[] = {"User name", "Password"};
    const struct {
        const char *what;
        std::uint32_t value;
        bool malformed;
    } values[] = {{"0", 0, false},
                  {"1 past the end", kPastEnd, true},
                  {"4294967295", 4294967295U, true},
                  {"2147483648", 2147483648U, true}};
    for (const auto &v : values) {
        // The host marks a malformed PDU in the Info column too, in every view.
        const std::string mark = v.malformed ? "[Malformed Packet]" : "";
        for (std::size_t k = 0; k < std::size(svc_names); ++k)
            out.push_back({std::string("SvcInit ") + svc_names[k] + " length " + v.what,
                           with_prefix(true, k, v.value), v.malformed, "SvcInit" + mark});
        for (std::size_t k = 0; k < std::size(clt_names); ++k)
            out.push_back({std::string("CltInit ") + clt_names[k] + " length " + v.what,
                           with_prefix(false, k, v.value), v.malformed, "CltInit" + mark});
    }

    const Bytes error = error_body(7, "Abstract", "Description", bytes_of("tail"));
    for (std::size_t body : {0, 2, 4, 20, 36, 100, 291, 292, 296}) {
        const bool whole = body == 0 || body >= 292;
        out.push_back(
            {"Error body of " + std::to_string(body) + " bytes",
             message(1, code::kError,
                     Bytes(error.begin(), error.begin() + static_cast<std::ptrdiff_t>(body))),
             !whole, whole ? "ERROR" : "ERROR[Malformed Packet]"});
    }

    const struct {
        std::uint16_t s;
        const char *last;
    } runs[] = {{0, "Data (chunk 5/0 [32768])"},
                {2, "Data (chunk 1/2 [32768])"},
                {65535, "Data (chunk 5/65535 [32768])"}};
    for (const auto &r : runs) {
        Bytes five;
        for (int i = 0; i < 5; ++i)
            append(five, full_chunk(1, r.s));
        out.push_back({"five full chunks with S = " + std::to_string(r.s), five, false, r.last});
    }
    Bytes endless;
    for (int i = 0; i < 300; ++i)
        append(endless, full_chunk(1, 0));
    out.push_back({"300 chunks that never end", endless, false, "Data (chunk 300/0 [32768])"});
    out.push_back(
        {"a header alone with S = 7", header(1, 0, 7), false, "Data (chunk 1/7 [00000])"});
    out.push_back({"a whole message of 3 bytes", pdu(1, 1, Bytes{1, 2, 3}), true, ""});
    Bytes wrong_magic = header(1, 4, 1, 0xDEADBEEF);
    append_le32(wrong_magic, code::kCltReady);
    out.push_back({"a wrong magic", wrong_magic, false, ""});
    return out;
}

struct Decoded {
    std::vector<BadCase> cases = make_cases();
    std::vector<unsigned> bad_frames;
    std::vector<unsigned> good_frames;
    unsigned random_first = 0, random_last = 0, cut = 0;
    std::string path;
};

const Decoded &capture()
{
    static const Decoded d = [] {
        Decoded d;
        CaseCapture cap("robustness.pcap");
        for (const BadCase &c : d.cases) {
            TcpConnection &t = cap.connection();
            d.bad_frames.push_back(cap.send_mss(t, Side::Service, c.pdus, 1460));
            d.good_frames.push_back(cap.send(t, Side::Service, message(2, code::kCltReady)));
        }
        {
            TcpConnection &t = cap.connection();
            std::uint64_t x = 12345;
            Bytes noise(600);
            for (auto &b : noise) {
                x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                b = static_cast<std::uint8_t>(x >> 56);
            }
            d.random_first = cap.send(t, Side::Client, Bytes(noise.begin(), noise.begin() + 300));
            d.random_last = cap.send(t, Side::Client, Bytes(noise.begin() + 300, noise.end()));
        }
        {
            TcpConnection &t = cap.connection();
            Bytes cut = header(3, 5000, 1);
            append(cut, Bytes(100, 'y'));
            d.cut = cap.send(t, Side::Service, cut);
        }
        d.path = cap.finish();
        return d;
    }();
    return d;
}

// The frames the test looks at, as a display filter. The whole capture is
// still decoded, but only these frames are written out: the others carry
// megabytes of chunk bodies that nothing here reads.
std::string looked_at(const Decoded &c)
{
    std::vector<unsigned> frames = c.bad_frames;
    frames.insert(frames.end(), c.good_frames.begin(), c.good_frames.end());
    for (unsigned f = c.random_first; f <= c.random_last; ++f)
        frames.push_back(f);
    frames.push_back(c.cut);
    std::string filter = "frame.number in {";
    for (std::size_t i = 0; i < frames.size(); ++i)
        filter += (i ? "," : "") + std::to_string(frames[i]);
    return filter + "}";
}

class Robustness : public BothPasses {};

TEST_P(Robustness, BadPdusAreMalformedExactlyWhereTheySayAndDoNotSpread)
{
    const Decoded &c = capture();
    DecodeOptions o;
    o.two_pass = GetParam();
    o.display_filter = looked_at(c);
    const Decode d = decode(c.path, o);
    for (std::size_t i = 0; i < c.cases.size(); ++i) {
        const BadCase &k = c.cases[i];
        const Frame &bad = d.frame(c.bad_frames[i]);
        EXPECT_EQ(bad.malformed(), k.malformed) << k.what;
        EXPECT_EQ(bad.protocol_column, "KSM XML") << k.what;
        if (!k.info.empty()) {
            EXPECT_EQ(bad.info_column, k.info) << k.what;
        }
        const Frame &good = d.frame(c.good_frames[i]);
        EXPECT_FALSE(good.malformed()) << "after " << k.what;
        EXPECT_EQ(good.info_column, "CltReady") << "after " << k.what;
    }
    for (unsigned f = c.random_first; f <= c.random_last; ++f)
        EXPECT_FALSE(d.frame(f).malformed()) << "random bytes";
    EXPECT_FALSE(d.frame(c.cut).malformed());
}

KESTROM_ON_BOTH_PASSES(Robustness);

// A capture cut by a snapshot length: the host reports what it lacks; the
// plugin neither crashes nor trips the host's checks.
TEST(RobustnessSnapshot, TruncatedCaptureDecodes)
{
    const std::string full = scratch_path("full.pcap");
    const std::string cut = scratch_path("snap.pcap");
    SessionOptions o;
    o.connections = 2;
    o.messages = 16;
    write_session_capture(full, o);
    const Result edit = run({{"editcap", "-s", "80", full, cut}, {}});
    ASSERT_EQ(edit.exit_status, 0) << edit.err;
    for (bool two_pass : {false, true}) {
        DecodeOptions d;
        d.two_pass = two_pass;
        d.extra_args = {"-o", "tcp.desegment_tcp_streams:TRUE"};
        const Decode decoded = decode(cut, d);
        EXPECT_FALSE(decoded.frames.empty());
        EXPECT_EQ(decoded.diagnostics.find("Dissector bug"), std::string::npos);
    }
}

} // namespace
