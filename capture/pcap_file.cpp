// SPDX-License-Identifier: GPL-2.0-or-later
#include "pcap_file.h"

#include <pcap/pcap.h>

#include <stdexcept>

namespace kestrom::capture {

namespace {
// Turns frames held as byte vectors into records of a pcap file through libpcap. The constructor
// opens a handle and a dumper, write() stamps and appends through them, and close() releases both.
// A null dumper marks the file closed: write() then throws and close() does nothing. FrameList
// replays its stored frames into another sink.
constexpr int kSnapLength = 262144;
constexpr std::uint64_t kFrameSpacingUs = 100;
} // namespace

std::string pcap_reason(const std::string &path, const std::string &error)
{
    const std::string prefix = path + ": ";
    return error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
}

PcapFile::PcapFile(const std::string &path, std::size_t snap_length) : snap_length_(snap_length)
{
    handle_ =
        pcap_open_dead(DLT_EN10MB, snap_length > 0 ? static_cast<int>(snap_length) : kSnapLength);
    if (handle_ == nullptr)
        throw std::runtime_error("cannot create a pcap handle");
    dumper_ = pcap_dump_open(handle_, path.c_str());
    if (dumper_ == nullptr) {
        // The text belongs to the handle, so it is copied before pcap_close(); no destructor runs
        // after a throw here.
        std::string why = pcap_reason(path, pcap_geterr(handle_));
        pcap_close(handle_);
        throw std::runtime_error("cannot write " + path + ": " + why);
    }
}

PcapFile::~PcapFile()
{
    try {
        close();
    } catch (const std::exception &) {
        // A destructor cannot report; call close() to see the error.
    }
}

void PcapFile::write(const Bytes &frame)
{
    if (dumper_ == nullptr)
        throw std::logic_error("write after close");
    clock_us_ += kFrameSpacingUs;
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(clock_us_ / 1'000'000);
    header.ts.tv_usec = static_cast<suseconds_t>(clock_us_ % 1'000'000);
    // With a snap length of 96, a 150-byte frame is stored with caplen 96 and len 150.
    const std::size_t kept =
        snap_length_ > 0 && frame.size() > snap_length_ ? snap_length_ : frame.size();
    header.caplen = static_cast<bpf_u_int32>(kept);
    header.len = static_cast<bpf_u_int32>(frame.size());
    pcap_dump(reinterpret_cast<u_char *>(dumper_), &header, frame.data());
    ++frames_;
}

void PcapFile::close()
{
    if (dumper_ == nullptr)
        return;
    // pcap_dump() returns nothing, so a failed write is noticed here, before the stream goes.
    const bool flushed = pcap_dump_flush(dumper_) == 0;
    pcap_dump_close(dumper_);
    pcap_close(handle_);
    // Cleared before the throw, so that the destructor's close() releases nothing twice.
    dumper_ = nullptr;
    handle_ = nullptr;
    if (!flushed)
        throw std::runtime_error("cannot flush the capture file");
}

void FrameList::write_to(FrameSink &sink) const
{
    for (const Bytes &frame : frames)
        sink.write(frame);
}

} // namespace kestrom::capture
