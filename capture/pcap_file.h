// Writes Ethernet frames to a pcap capture file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct pcap;
struct pcap_dumper;

namespace kestrom::capture {

using Bytes = std::vector<std::uint8_t>;

class PcapFile {
public:
    // Opens path for writing; throws std::runtime_error when it cannot.
    explicit PcapFile(const std::string &path);
    ~PcapFile();
    PcapFile(const PcapFile &) = delete;
    PcapFile &operator=(const PcapFile &) = delete;

    // Appends one frame; each frame gets a timestamp a little after the last.
    void write(const Bytes &frame);
    // Flushes and closes; also done by the destructor. Throws on a write error.
    void close();

    std::size_t frames_written() const { return frames_; }

private:
    pcap *handle_ = nullptr;
    pcap_dumper *dumper_ = nullptr;
    std::uint64_t clock_us_ = 1'700'000'000'000'000ULL;
    std::size_t frames_ = 0;
};

} // namespace kestrom::capture
