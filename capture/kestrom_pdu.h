// SPDX-License-Identifier: GPL-2.0-or-later
// Builders for Kestrom Protocol XML PDUs and bodies, written from the
// protocol's definition on their own (not from the dissector's headers), so
// that a test built with them checks the dissector against the protocol.
#pragma once

#include <cstdint>
#include <string>

#include "pcap_file.h"

namespace kestrom::capture {

namespace code {
constexpr std::uint32_t kSvcWait = 0x00100000;
constexpr std::uint32_t kSvcInit = 0x00100001;
constexpr std::uint32_t kSvcDone = 0x00100002;
constexpr std::uint32_t kError = 0x00100003;
constexpr std::uint32_t kCltInit = 0x00200000;
constexpr std::uint32_t kCltDone = 0x00200001;
constexpr std::uint32_t kCltReady = 0x00200002;
constexpr std::uint32_t kData = 0x03000000;
} // namespace code

namespace keepalive {
constexpr std::uint32_t kIdle = 0xFFFFFFFD;
constexpr std::uint32_t kQuit = 0xFFFFFFFE;
constexpr std::uint32_t kWdog = 0xFFFFFFFF;
} // namespace keepalive

namespace flag {
constexpr std::uint32_t kCanReadCard = 0x01;
constexpr std::uint32_t kCanWriteCard = 0x02;
constexpr std::uint32_t kServerConfig = 0x04;
constexpr std::uint32_t kEncrypted = 0x10;
constexpr std::uint32_t kCompressed = 0x20;
} // namespace flag

constexpr std::uint32_t kMagic = 0x27832734;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kFullChunk = 32768;

void append(Bytes &out, const Bytes &more);
void append_le32(Bytes &out, std::uint32_t v);
void append_le16(Bytes &out, std::uint16_t v);
void append_be32(Bytes &out, std::uint32_t v);
void append_be16(Bytes &out, std::uint16_t v);
void append_text(Bytes &out, const std::string &text);
// A text padded with NULs (or cut) to exactly size bytes.
void append_fixed_text(Bytes &out, const std::string &text, std::size_t size);
// A 32-bit little-endian length, then the text.
void append_counted_text(Bytes &out, const std::string &text);
Bytes bytes_of(const std::string &text);

// The 16-byte header with every word given in full (high halves included).
Bytes header(std::uint32_t sequence, std::uint32_t length_word, std::uint32_t segment_word,
             std::uint32_t magic = kMagic);
// Header with Length = payload size, then the payload.
Bytes pdu(std::uint32_t sequence, std::uint16_t segments, const Bytes &payload);
// A message carried whole: the code, then the body.
Bytes message(std::uint32_t sequence, std::uint32_t message_code, const Bytes &body = {});
// A keep-alive: Length 0, Segment 1, the code in Sequence.
Bytes keepalive_pdu(std::uint32_t keepalive_code);
// A chunk of a transfer announced as `segments` chunks; payload as given.
Bytes chunk(std::uint32_t sequence, std::uint16_t segments, const Bytes &payload);
// The first chunk's payload: code, then body bytes.
Bytes first_chunk_payload(std::uint32_t message_code, const Bytes &body);
// A transfer: the code and the body cut into full chunks and a short last
// one, each chunk with its own Sequence counted from first_sequence.
std::vector<Bytes> transfer_chunks(std::uint32_t first_sequence, std::uint32_t message_code,
                                   const Bytes &body);

struct SvcInit {
    std::uint32_t flags = flag::kCanReadCard | flag::kCanWriteCard;
    std::uint8_t soft_major = 2;
    std::uint8_t soft_minor = 7;
    std::uint8_t prot_major = 1;
    std::uint8_t prot_minor = 3;
    std::uint32_t build = 4711;
    std::string date = "2026-12-18";
    std::string time = "11:32:26";
    std::string software = "Kestrom Service";
    std::string card_type = "KX-200";
};
Bytes svc_init_body(const SvcInit &init);

struct CltInit {
    std::string user = "alice";
    std::string password = "s3cret";
    std::uint8_t soft_major = 3;
    std::uint8_t soft_minor = 1;
    std::uint32_t build = 815;
    std::uint8_t xml_header = 1;
    std::uint8_t xml_indented = 0;
    std::uint32_t xml_characters = 1; // UTF-8
    std::uint32_t xml_end_line = 0;   // CR/LF
    std::uint16_t xml_major = 1;
    std::uint16_t xml_minor = 0;
};
Bytes clt_init_body(const CltInit &init);

// Error ID (big-endian), Abstract (32 bytes), Description (256 bytes), then data.
Bytes error_body(std::uint32_t id, const std::string &abstract, const std::string &description,
                 const Bytes &data = {});

} // namespace kestrom::capture
