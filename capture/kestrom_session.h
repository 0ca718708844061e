// SPDX-License-Identifier: GPL-2.0-or-later
// A realistic Kestrom session between a service and its client, as the
// ordered writes of each side: set-up, XML requests and responses, a large
// document sent as a chunked transfer, keep-alives, an error and the close.
// Deterministic for a given seed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kestrom_pdu.h"
#include "tcp_connection.h"

namespace kestrom::capture {

struct SessionOptions {
    unsigned connections = 1;  // concurrent connections, their writes interleaved
    unsigned messages = 8;     // whole XML data messages per connection
    std::size_t min_size = 80; // size range of a data message's XML, in bytes
    std::size_t max_size = 800;
    std::size_t document_size = 100000; // the chunked XML document; 0 for none
    unsigned document_every = 0;        // one document every N messages; 0: one, midway
    std::size_t mss = 1460;             // TCP segment size in the capture
    std::uint64_t seed = 1;
    std::uint32_t flags = flag::kCanReadCard | flag::kCanWriteCard;
    // The last this many connections announce CAST encryption and ZIP
    // compression besides the flags above.
    unsigned encrypted_connections = 0;
    std::string user = "operator";
    std::string password = "Kx-2026!";
    std::uint16_t port = kServicePort;
};

// The session's random numbers: splitmix64, the same on every platform.
std::uint64_t splitmix64(std::uint64_t &state);

// One PDU of the session, as a test or tool may want to know it.
struct SessionPdu {
    enum class Kind { Message, KeepAlive, Chunk };
    Kind kind;
    std::uint32_t code;  // message code, or the keep-alive code in Sequence
    unsigned chunk = 0;  // 1-based, for chunks
    unsigned chunks = 0; // announced, for chunks
    std::size_t payload = 0;
};

// What one side writes at once: one or more PDUs.
struct SessionWrite {
    Side from;
    Bytes bytes;
    std::vector<SessionPdu> pdus;
};

// The writes of one connection, produced one at a time so that sessions of
// any length take little memory.
class SessionScript {
public:
    SessionScript(const SessionOptions &options, unsigned connection);
    // The next write; false once the session is over.
    bool next(SessionWrite &out);

private:
    void message(SessionWrite &out, Side from, std::uint32_t code, const Bytes &body);
    void keepalive(SessionWrite &out, Side from, std::uint32_t code);
    void document(SessionWrite &out);
    Bytes data_body(Side from, unsigned index);
    std::uint64_t random();
    std::size_t random_between(std::size_t low, std::size_t high);

    const SessionOptions &options_;
    unsigned connection_;
    std::uint64_t rng_;
    unsigned step_ = 0;
    unsigned message_ = 0;
    std::uint32_t sequence_[2] = {1, 1};
    unsigned next_document_; // message count after which the next document goes
    std::uint32_t flags_;    // what this connection's service announces
    bool encrypted_;
};

// Writes the sessions into a capture: handshakes, the connections' writes
// interleaved (deterministically for the seed) and segmented at the MSS,
// and the closes. on_pdu, if given, sees every PDU in the order written.
// Returns the number of PDUs. Throws std::runtime_error on a write error.
std::size_t write_session_capture(
    const std::string &path, const SessionOptions &options,
    const std::function<void(unsigned connection, const SessionPdu &)> &on_pdu = {});

} // namespace kestrom::capture
