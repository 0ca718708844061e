// SPDX-License-Identifier: GPL-2.0-or-later
// A capture of many small cases, each on a connection of its own so that
// cases cannot interact, decoded in one tshark run. Sends return the frame
// number that carries them.
#pragma once

#include <deque>
#include <string>

#include "kestrom_pdu.h"
#include "tcp_connection.h"

namespace kestrom::harness {

class CaseCapture {
public:
    // A capture file of this name in the scratch folder.
    explicit CaseCapture(const std::string &name);

    // A new connection, with its handshake written.
    kestrom::capture::TcpConnection &
    connection(std::uint16_t service_port = kestrom::capture::kServicePort);

    // One segment; returns its frame number.
    unsigned send(kestrom::capture::TcpConnection &tcp, kestrom::capture::Side from,
                  const kestrom::capture::Bytes &bytes);
    // Segments of at most mss bytes; returns the number of the last one.
    unsigned send_mss(kestrom::capture::TcpConnection &tcp, kestrom::capture::Side from,
                      const kestrom::capture::Bytes &bytes, std::size_t mss);

    unsigned last_frame() const { return static_cast<unsigned>(file_.frames_written()); }
    kestrom::capture::PcapFile &file() { return file_; }

    // Closes the file and returns its path.
    const std::string &finish();
    const std::string &path() const { return path_; }

private:
    std::string path_;
    kestrom::capture::PcapFile file_;
    std::deque<kestrom::capture::TcpConnection> connections_;
};

} // namespace kestrom::harness
