// SPDX-License-Identifier: GPL-2.0-or-later
// A capture made in memory first and damaged afterwards, as real captures
// are: frames lost, reordered or cut by a snapshot length, or the start of
// a connection missing. Each PDU remembers the frames that carry it, so a
// test knows which PDUs are still whole in the damaged capture.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kestrom_pdu.h"
#include "tcp_connection.h"

namespace kestrom::capture {

// An XML element of exactly `size` bytes.
std::string xml_of(std::uint32_t id, std::size_t size);
// A document of `size` bytes whose chunk boundaries fall on spaces, so that
// no chunk after the first begins with bytes that could be taken for a
// message code.
std::string document_of(std::size_t size);

// The offsets that cut the PDUs' bytes, back to back, into segments of at
// most mss bytes.
std::vector<std::size_t> cuts_every(const std::vector<Bytes> &pdus, std::size_t mss);

// A PDU of any protocol, with the name the caller knows it by; an unnamed
// one (a keep-alive) is never counted as whole or damaged.
struct NamedPdu {
    Bytes bytes;
    std::optional<std::uint32_t> name;
};

class DamagedCapture {
public:
    // A connection numbered n (client 10.0.0.n, or fd00::n with v6), its
    // handshake made; a given initial sequence number lets two connections
    // share ports. The service listens on service_port.
    TcpConnection &connection(unsigned n, bool v6 = false, std::uint32_t initial_sequence = 0,
                              std::uint16_t service_port = kServicePort);

    // Sends PDUs back to back in segments of at most mss bytes. Every PDU
    // but a keep-alive must have a Sequence of its own: that is how a test
    // names it.
    void send(TcpConnection &tcp, Side from, const std::vector<Bytes> &pdus,
              std::size_t mss = 1460);
    // Segments cut at the given offsets of the PDUs' bytes.
    void send_split(TcpConnection &tcp, Side from, const std::vector<Bytes> &pdus,
                    const std::vector<std::size_t> &cuts);
    // PDUs of any protocol, named by the caller; names must not repeat.
    void send_named(TcpConnection &tcp, Side from, const std::vector<NamedPdu> &pdus,
                    const std::vector<std::size_t> &cuts);

    // Sends again `bytes` in place of the given PDU's bytes from `byte` on
    // (a retransmission; with other bytes, one that conflicts). The copy is
    // made last; returns its frame, which move_after can put anywhere. It
    // changes no PDU's wholeness: the first copy is what the test knows.
    std::size_t resend(TcpConnection &tcp, Side from, std::uint32_t name, std::size_t byte,
                       const Bytes &bytes);

    // Frames are named by their index in the order made (from 0).
    std::size_t frames_made() const { return frames_.frames.size(); }
    // The frame that carries the given byte of a PDU.
    std::size_t frame_of(std::uint32_t name, std::size_t byte = 0) const;
    void drop(std::size_t frame);
    void drop_before(std::size_t frame); // the capture starts at this frame
    // Puts the first frame right after the second.
    void move_after(std::size_t frame, std::size_t after);

    // Writes the damaged capture; a snap length cuts every frame to it.
    void write(const std::string &path, std::size_t snap_length = 0);

    // PDUs whose every frame reaches the capture whole and in order.
    std::vector<std::uint32_t> whole_pdus() const;
    std::vector<std::uint32_t> damaged_pdus() const;

private:
    struct FrameInfo {
        std::size_t stream; // connection and direction
        bool data;
        std::size_t first_byte; // of the stream, for data frames
        std::size_t end_byte;
    };
    struct PduInfo {
        std::uint32_t name;
        std::size_t stream;
        std::size_t first_byte; // in the stream
        std::size_t size;
        std::vector<std::size_t> frames;
    };
    struct Stream {
        const TcpConnection *tcp;
        Side side;
        std::size_t bytes = 0;
    };
    std::size_t stream_of(const TcpConnection &tcp, Side side);
    void mark_new_frames(std::size_t stream, bool data);
    bool whole(const PduInfo &pdu) const;

    FrameList frames_;
    std::vector<FrameInfo> frame_info_;
    std::vector<std::size_t> order_; // frames in the order written
    std::vector<PduInfo> pdus_;
    std::vector<Stream> streams_;
    std::deque<TcpConnection> connections_;
    std::size_t snap_length_ = 0;
};

} // namespace kestrom::capture
