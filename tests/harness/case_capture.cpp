// SPDX-License-Identifier: GPL-2.0-or-later
#include "case_capture.h"

#include "tshark_runner.h"

namespace kestrom::harness {

using namespace kestrom::capture;

// The members initialise in the order the class declares them, path_ before file_, so the file is
// opened from a path that is already set.
CaseCapture::CaseCapture(const std::string &name) : path_(scratch_path(name)), file_(path_) {}

TcpConnection &CaseCapture::connection(std::uint16_t service_port)
{
    const auto n = static_cast<unsigned>(connections_.size() + 1);
    // The deque keeps earlier elements in place when it grows at the end, so references handed out
    // by former calls stay valid.
    connections_.emplace_back(file_, client_endpoint(n), service_endpoint(service_port));
    connections_.back().open();
    return connections_.back();
}

unsigned CaseCapture::send(TcpConnection &tcp, Side from, const Bytes &bytes)
{
    tcp.send(from, bytes);
    return last_frame();
}

unsigned CaseCapture::send_mss(TcpConnection &tcp, Side from, const Bytes &bytes, std::size_t mss)
{
    tcp.send_mss(from, bytes, mss);
    return last_frame();
}

const std::string &CaseCapture::finish()
{
    // Closing comes before the path is handed out, so the last send has to be done by then.
    file_.close();
    return path_;
}

} // namespace kestrom::harness
