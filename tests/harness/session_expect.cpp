// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_expect.h"

#include <cstdio>

namespace kestrom::harness {

using kestrom::capture::SessionPdu;
namespace code = kestrom::capture::code;
namespace keepalive = kestrom::capture::keepalive;

// The kind is looked at before the code, because keep-alives and messages have separate sets of
// codes. An unlisted keep-alive code gives an empty text, while an unlisted message code counts as
// "DATA".
std::string expected_info(const SessionPdu &pdu)
{
    switch (pdu.kind) {
    case SessionPdu::Kind::KeepAlive:
        switch (pdu.code) {
        case keepalive::kIdle: return "IDLE";
        case keepalive::kQuit: return "QUIT";
        case keepalive::kWdog: return "WDOG";
        default: return "";
        }
    case SessionPdu::Kind::Chunk: {
        char text[64];
        // The payload is padded to at least five digits: chunk 2 of 3 with 512 bytes reads "Data
        // (chunk 2/3 [00512])". A longer number widens the text and is not cut.
        std::snprintf(text, sizeof text, "Data (chunk %u/%u [%05zu])", pdu.chunk, pdu.chunks,
                      pdu.payload);
        return text;
    }
    case SessionPdu::Kind::Message: break;
    }
    switch (pdu.code) {
    case code::kSvcWait: return "SvcWait";
    case code::kSvcInit: return "SvcInit";
    case code::kSvcDone: return "SvcDone";
    case code::kError: return "ERROR";
    case code::kCltInit: return "CltInit";
    case code::kCltDone: return "CltDone";
    case code::kCltReady: return "CltReady";
    default: return "DATA";
    }
}

std::map<unsigned, std::vector<std::string>> info_by_stream(const Decode &decode)
{
    std::map<unsigned, std::vector<std::string>> out;
    for (const Frame &f : decode.frames) {
        if (f.protocol_column != "KSM XML")
            continue;
        const Field *stream = f.field("tcp.stream");
        if (stream == nullptr)
            continue;
        // The entry is created on a stream's first frame, and later frames append to it, so the
        // texts follow frame order.
        auto &texts = out[static_cast<unsigned>(std::stoul(stream->show))];
        const std::string &info = f.info_column;
        for (std::size_t start = 0;;) {
            // "SvcInit, DATA" has its comma at 7, so the next text starts at 9. This works only
            // while no single text contains a comma and a blank, which holds for those of
            // expected_info. An empty Info still adds one empty text.
            const std::size_t comma = info.find(", ", start);
            texts.push_back(info.substr(start, comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 2;
        }
    }
    return out;
}

} // namespace kestrom::harness
