// SPDX-License-Identifier: GPL-2.0-or-later
#include "kestrom_pdu.h"

#include <algorithm>
#include <stdexcept>

namespace kestrom::capture {

// Turns protocol values into byte vectors, from single integers up to complete PDUs. The append
// functions add to the end of the caller's buffer, so the order of calls is the order of fields on
// the wire. Body builders return bytes without a header; message() puts the message code before
// such a body and pdu() puts the header before that. transfer_chunks() instead spreads code and
// body over PDUs of at most 32768 payload bytes.
void append(Bytes &out, const Bytes &more)
{
    out.insert(out.end(), more.begin(), more.end());
}

void append_le16(Bytes &out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void append_le32(Bytes &out, std::uint32_t v)
{
    append_le16(out, static_cast<std::uint16_t>(v));
    append_le16(out, static_cast<std::uint16_t>(v >> 16));
}

void append_be16(Bytes &out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void append_be32(Bytes &out, std::uint32_t v)
{
    append_be16(out, static_cast<std::uint16_t>(v >> 16));
    append_be16(out, static_cast<std::uint16_t>(v));
}

void append_text(Bytes &out, const std::string &text)
{
    out.insert(out.end(), text.begin(), text.end());
}

void append_fixed_text(Bytes &out, const std::string &text, std::size_t size)
{
    Bytes field(size, 0);
    // The field starts as zeros, so "abc" in 5 bytes ends in two NULs. A text of the full size or
    // longer fills it and leaves no terminating NUL.
    std::copy_n(text.begin(), std::min(size, text.size()), field.begin());
    append(out, field);
}

void append_counted_text(Bytes &out, const std::string &text)
{
    append_le32(out, static_cast<std::uint32_t>(text.size()));
    append_text(out, text);
}

Bytes bytes_of(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

Bytes header(std::uint32_t sequence, std::uint32_t length_word, std::uint32_t segment_word,
             std::uint32_t magic)
{
    Bytes out;
    append_le32(out, magic);
    append_le32(out, sequence);
    append_le32(out, length_word);
    append_le32(out, segment_word);
    return out;
}

Bytes pdu(std::uint32_t sequence, std::uint16_t segments, const Bytes &payload)
{
    // Keeps the length within the low 16 bits of its word. In message() the code takes 4 of these
    // bytes, which leaves 65531 for the body.
    if (payload.size() > 0xFFFF)
        throw std::invalid_argument("a payload holds at most 65535 bytes");
    Bytes out = header(sequence, static_cast<std::uint32_t>(payload.size()), segments);
    append(out, payload);
    return out;
}

Bytes message(std::uint32_t sequence, std::uint32_t message_code, const Bytes &body)
{
    Bytes payload;
    append_le32(payload, message_code);
    append(payload, body);
    return pdu(sequence, 1, payload);
}

Bytes keepalive_pdu(std::uint32_t keepalive_code)
{
    // The code sits where other PDUs have their Sequence, so a keep-alive uses up no sequence
    // number.
    return header(keepalive_code, 0, 1);
}

Bytes chunk(std::uint32_t sequence, std::uint16_t segments, const Bytes &payload)
{
    // Adds no message code: for the first chunk the caller must pass a payload from
    // first_chunk_payload(). `segments` is the total, not this chunk's position.
    return pdu(sequence, segments, payload);
}

Bytes first_chunk_payload(std::uint32_t message_code, const Bytes &body)
{
    Bytes payload;
    append_le32(payload, message_code);
    append(payload, body);
    return payload;
}

std::vector<Bytes> transfer_chunks(std::uint32_t first_sequence, std::uint32_t message_code,
                                   const Bytes &body)
{
    const Bytes payload = first_chunk_payload(message_code, body);
    // Rounds up: a 70000-byte body makes a 70004-byte payload and three chunks, the last of 4468
    // bytes. An empty body still gives one chunk, holding just the code.
    const auto chunks = static_cast<std::uint16_t>((payload.size() + kFullChunk - 1) / kFullChunk);
    std::vector<Bytes> out;
    for (std::uint16_t k = 0; k < chunks; ++k) {
        const std::size_t at = k * kFullChunk;
        const std::size_t end = std::min(payload.size(), at + kFullChunk);
        out.push_back(chunk(first_sequence + k, chunks,
                            Bytes(payload.begin() + static_cast<std::ptrdiff_t>(at),
                                  payload.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    return out;
}

Bytes svc_init_body(const SvcInit &init)
{
    Bytes out;
    append_le32(out, init.flags);
    out.push_back(init.soft_major);
    out.push_back(init.soft_minor);
    out.push_back(init.prot_major);
    out.push_back(init.prot_minor);
    append_le32(out, init.build);
    append_counted_text(out, init.date);
    append_counted_text(out, init.time);
    append_counted_text(out, init.software);
    append_counted_text(out, init.card_type);
    return out;
}

Bytes clt_init_body(const CltInit &init)
{
    Bytes out;
    append_counted_text(out, init.user);
    append_counted_text(out, init.password);
    out.push_back(init.soft_major);
    out.push_back(init.soft_minor);
    // The build goes out low byte first, like the text lengths, but the last four XML fields go
    // out high byte first.
    append_le32(out, init.build);
    out.push_back(init.xml_header);
    out.push_back(init.xml_indented);
    append_be32(out, init.xml_characters);
    append_be32(out, init.xml_end_line);
    append_be16(out, init.xml_major);
    append_be16(out, init.xml_minor);
    return out;
}

Bytes error_body(std::uint32_t id, const std::string &abstract, const std::string &description,
                 const Bytes &data)
{
    Bytes out;
    append_be32(out, id);
    // The fixed widths put the data at offset 292 of the body (4 + 32 + 256), however long the
    // texts are.
    append_fixed_text(out, abstract, 32);
    append_fixed_text(out, description, 256);
    append(out, data);
    return out;
}

} // namespace kestrom::capture
