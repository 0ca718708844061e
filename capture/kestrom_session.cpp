// SPDX-License-Identifier: GPL-2.0-or-later
#include "kestrom_session.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace kestrom::capture {

namespace {

// Plays scripted sessions of one or more connections into a single capture file. SessionScript is
// a state machine whose next() yields one write at a time, the bytes together with a description
// of their PDUs, from set-up through alternating requests and responses to an error and the close.
// write_session_capture() gives each connection such a script and picks at random who writes next,
// until all scripts have ended. The output depends on the order of random draws, so adding or
// moving one changes the capture for a given seed.
constexpr std::size_t kChunkPayload = kFullChunk;

const char *const kOperations[] = {"read-card",   "write-card", "list-slots",
                                   "card-status", "config-get", "audit-log"};

// An XML element of about `size` bytes.
std::string xml_of(const std::string &tag, unsigned id, const char *operation, std::size_t size)
{
    std::string xml = "<" + tag + " id=\"" + std::to_string(id) + "\" op=\"" + operation + "\">";
    const std::string close = "</" + tag + ">";
    // The margin of 40 exceeds a field's length, so fields do not push the element past `size`. It
    // can fall short by up to 40: request 0 with read-card needs 41 bytes for its tags, and at
    // size 80 it gets no field.
    for (unsigned field = 1; xml.size() + close.size() + 40 < size; ++field)
        xml += "<field n=\"" + std::to_string(field) + "\">value " + std::to_string(field * 7) +
               "</field>";
    xml += close;
    return xml;
}

std::string document_of(std::size_t size)
{
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalogue>\n";
    const std::string close = "</catalogue>\n";
    for (unsigned item = 1; doc.size() + close.size() + 80 < size; ++item)
        doc += "  <card slot=\"" + std::to_string(item % 16) + "\" serial=\"KX" +
               std::to_string(100000 + item) + "\">record " + std::to_string(item) + "</card>\n";
    doc += close;
    // Spaces before the closing tag bring the document to exactly `size`. A size below the 64
    // bytes of prologue and tags gives those 64.
    if (doc.size() < size)
        doc.insert(doc.size() - close.size(), size - doc.size(), ' ');
    return doc;
}

} // namespace

std::uint64_t splitmix64(std::uint64_t &state)
{
    // The caller's state advances by a fixed step, wrapping at 64 bits; only the returned copy is
    // mixed.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The options are held by reference and must outlive the script. Each connection seeds its own
// generator, so its content does not depend on the interleaving. Without document_every, one
// document falls due halfway, after 4 of 8 messages. The last connections are the encrypted ones:
// of 5 with 2 encrypted, numbers 3 and 4. Comparing a sum means that asking for more than exist
// takes them all. Either bit in the caller's own flags also makes the data random bytes.
SessionScript::SessionScript(const SessionOptions &options, unsigned connection)
    : options_(options), connection_(connection), rng_(options.seed * 1000003ULL + connection),
      next_document_(options.document_every > 0 ? options.document_every
                                                : std::max(1U, options.messages / 2)),
      flags_(options.flags | (connection + options.encrypted_connections >= options.connections
                                  ? flag::kEncrypted | flag::kCompressed
                                  : 0)),
      encrypted_((flags_ & (flag::kEncrypted | flag::kCompressed)) != 0)
{
}

std::uint64_t SessionScript::random()
{
    return splitmix64(rng_);
}

std::size_t SessionScript::random_between(std::size_t low, std::size_t high)
{
    // Both ends are included: 80 and 800 give 80 plus a remainder from 0 to 720. An empty or
    // reversed range returns `low` without a draw.
    return high <= low ? low : low + static_cast<std::size_t>(random() % (high - low + 1));
}

void SessionScript::message(SessionWrite &out, Side from, std::uint32_t code, const Bytes &body)
{
    // Each side counts its own messages, starting at 1.
    std::uint32_t &seq = sequence_[from == Side::Client ? 0 : 1];
    append(out.bytes, kestrom::capture::message(seq++, code, body));
    out.pdus.push_back({SessionPdu::Kind::Message, code, 0, 0, 4 + body.size()});
}

void SessionScript::keepalive(SessionWrite &out, Side /*from*/, std::uint32_t code)
{
    // Leaves sequence_ alone, so the next message continues the count as if nothing came between.
    append(out.bytes, keepalive_pdu(code));
    out.pdus.push_back({SessionPdu::Kind::KeepAlive, code, 0, 0, 0});
}

// Encrypted or compressed connections carry bytes that look like it.
Bytes SessionScript::data_body(Side from, unsigned index)
{
    // The size is drawn first in both cases. Random bytes meet it exactly, XML only roughly.
    const std::size_t size = random_between(options_.min_size, options_.max_size);
    if (encrypted_) {
        Bytes b(size);
        for (auto &byte : b)
            byte = static_cast<std::uint8_t>(random());
        return b;
    }
    const char *op = kOperations[random() % std::size(kOperations)];
    return bytes_of(xml_of(from == Side::Client ? "request" : "response", index, op, size));
}

void SessionScript::document(SessionWrite &out)
{
    const std::size_t size = options_.document_size;
    Bytes body;
    if (encrypted_) {
        body.resize(size);
        for (auto &byte : body)
            byte = static_cast<std::uint8_t>(random());
    } else {
        body = bytes_of(document_of(size));
    }
    // The code and the body, cut into full chunks and a short last one.
    Bytes payload;
    append_le32(payload, code::kData);
    append(payload, body);
    // Rounds up: 100000 bytes and the code make 100004, hence four chunks, the last of 1700 bytes.
    const auto chunks = static_cast<unsigned>((payload.size() + kChunkPayload - 1) / kChunkPayload);
    std::uint32_t &seq = sequence_[1];
    for (unsigned i = 0; i < chunks; ++i) {
        const std::size_t start = i * kChunkPayload;
        const std::size_t end = std::min(payload.size(), start + kChunkPayload);
        const Bytes part(payload.begin() + static_cast<std::ptrdiff_t>(start),
                         payload.begin() + static_cast<std::ptrdiff_t>(end));
        append(out.bytes, chunk(seq, static_cast<std::uint16_t>(chunks), part));
        out.pdus.push_back({SessionPdu::Kind::Chunk, code::kData, i + 1, chunks, part.size()});
    }
    ++seq;
}

bool SessionScript::next(SessionWrite &out)
{
    // Cleared here so that the caller can reuse one SessionWrite for the whole session.
    out.bytes.clear();
    out.pdus.clear();
    const unsigned messages = options_.messages;
    switch (step_) {
    case 0:
        out.from = Side::Service;
        message(out, Side::Service, code::kSvcWait, {});
        break;
    case 1: {
        out.from = Side::Service;
        SvcInit init;
        init.flags = flags_;
        init.build = 4711 + connection_;
        message(out, Side::Service, code::kSvcInit, svc_init_body(init));
        break;
    }
    case 2: {
        out.from = Side::Client;
        CltInit init;
        init.user = options_.user;
        init.password = options_.password;
        message(out, Side::Client, code::kCltInit, clt_init_body(init));
        // The client says it is ready in the same write.
        message(out, Side::Client, code::kCltReady, {});
        break;
    }
    case 3: {
        // Requests (client) and responses (service), with keep-alives and
        // documents along the way.
        if (message_ >= messages) {
            // Moves on and calls itself once for the error step, so the caller never gets an empty
            // write. The messages before this return without touching step_.
            ++step_;
            return next(out);
        }
        const unsigned i = message_++;
        const bool request = i % 2 == 0;
        out.from = request ? Side::Client : Side::Service;
        message(out, out.from, code::kData, data_body(out.from, i));
        if (request && i % 6 == 4)
            keepalive(out, out.from, keepalive::kIdle); // shares the segment
        // A document follows the first response at or after its turn.
        if (!request && options_.document_size > 0 && i + 1 >= next_document_) {
            // Goes into the same write as the response. With document_every at 3, documents follow
            // messages 4, 6 and 10, as only even counts are responses.
            document(out);
            // The largest unsigned value stands for no further document.
            next_document_ =
                options_.document_every > 0 ? next_document_ + options_.document_every : ~0U;
        }
        if (!request && i % 8 == 7)
            keepalive(out, out.from, keepalive::kWdog);
        return true;
    }
    case 4:
        out.from = Side::Service;
        message(out, Side::Service, code::kError,
                error_body(1000 + connection_, "Request rejected",
                           "The card in slot 2 did not answer within 5 seconds."));
        break;
    case 5:
        out.from = Side::Client;
        message(out, Side::Client, code::kCltDone, {});
        break;
    case 6:
        out.from = Side::Service;
        message(out, Side::Service, code::kSvcDone, {});
        keepalive(out, Side::Service, keepalive::kQuit);
        break;
    // step_ stays past the last case, so further calls keep returning false.
    default: return false;
    }
    ++step_;
    return true;
}

std::size_t
write_session_capture(const std::string &path, const SessionOptions &options,
                      const std::function<void(unsigned connection, const SessionPdu &)> &on_pdu)
{
    if (options.connections == 0)
        throw std::invalid_argument("at least one connection");
    PcapFile file(path);
    std::deque<TcpConnection> tcp;
    std::vector<SessionScript> scripts;
    scripts.reserve(options.connections);
    for (unsigned c = 0; c < options.connections; ++c) {
        tcp.emplace_back(file, client_endpoint(c + 1), service_endpoint(options.port));
        scripts.emplace_back(options, c);
    }

    // Connections open, talk and close interleaved: each step picks one of
    // the connections still talking.
    std::uint64_t rng = options.seed;
    std::vector<unsigned> open;
    for (unsigned c = 0; c < options.connections; ++c) {
        // All handshakes come first, in connection order; only the writes and closes are
        // interleaved.
        tcp[c].open();
        open.push_back(c);
    }
    std::size_t pdus = 0;
    SessionWrite write;
    while (!open.empty()) {
        const std::size_t pick = static_cast<std::size_t>(splitmix64(rng) % open.size());
        const unsigned c = open[pick];
        // A finished connection is closed and leaves the draw, and `continue` skips the send, as
        // the write is empty by then.
        if (!scripts[c].next(write)) {
            tcp[c].close();
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
            continue;
        }
        tcp[c].send_mss(write.from, write.bytes, options.mss);
        pdus += write.pdus.size();
        // An empty std::function throws when called, hence the test.
        if (on_pdu)
            for (const SessionPdu &p : write.pdus)
                on_pdu(c, p);
    }
    file.close();
    return pdus;
}

} // namespace kestrom::capture
