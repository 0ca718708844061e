// SPDX-License-Identifier: GPL-2.0-or-later
// Writes Ethernet frames to a pcap capture file, or keeps them in memory so
// that a test can damage the capture (drop, repeat, reorder frames) before
// writing it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct pcap;
struct pcap_dumper;

namespace kestrom::capture {

using Bytes = std::vector<std::uint8_t>;

// libpcap's reason for failing on a file, without the file's name that it
// puts first: the caller names the file once, in its own words.
std::string pcap_reason(const std::string &path, const std::string &error);

// Where frames go as they are made.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void write(const Bytes &frame) = 0;
};

class PcapFile : public FrameSink {
public:
    // Opens path for writing; throws std::runtime_error when it cannot. With
    // a snap length, each frame keeps only its first snap_length bytes, as a
    // capture made with that snapshot length would.
    explicit PcapFile(const std::string &path, std::size_t snap_length = 0);
    ~PcapFile() override;
    PcapFile(const PcapFile &) = delete;
    PcapFile &operator=(const PcapFile &) = delete;

    // Appends one frame; each frame gets a timestamp a little after the last.
    void write(const Bytes &frame) override;
    // Flushes and closes; also done by the destructor. Throws on a write error.
    void close();

    std::size_t frames_written() const { return frames_; }

private:
    pcap *handle_ = nullptr;
    pcap_dumper *dumper_ = nullptr;
    std::size_t snap_length_;
    std::uint64_t clock_us_ = 1'700'000'000'000'000ULL;
    std::size_t frames_ = 0;
};

// Frames kept in the order made, to be edited and then written.
class FrameList : public FrameSink {
public:
    void write(const Bytes &frame) override { frames.push_back(frame); }
    // Writes every frame, in the list's order.
    void write_to(FrameSink &sink) const;

    std::vector<Bytes> frames;
};

} // namespace kestrom::capture
