// SPDX-License-Identifier: GPL-2.0-or-later
// Splits a capture into shards for separate decodes: every frame in the
// shard of the TCP connections and IP datagrams it belongs to (all
// connections on the same addresses and ports, fragments with their
// datagram, tunnelled TCP with its connection), shards balanced by bytes,
// and each shard's frames and TCP streams mapped back to their numbers in
// the capture. A frame whose place or stream it cannot tell for certain
// stops the split.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrom::split {

// Why a capture could not be split. The exit status of kestrom_tshark for each.
enum class Failure {
    none = 0,
    unreadable = 3,  // cannot be opened or read
    not_capture = 4, // not in a format the host reads
    no_tcp = 5,      // holds no TCP segment
    write = 6,       // a shard cannot be written
    // A frame the split does not read (an encapsulation it does not know)
    // or that ties together what it put apart: the capture is decoded whole.
    cannot_split = 100,
};

struct Shard {
    std::string path;
    std::vector<std::uint32_t> frames; // the capture's frame number of each of its frames
    // The capture's TCP stream number of each of its streams, in the order
    // they began: the host numbers a shard's streams 0, 1, ...
    std::vector<std::uint32_t> streams;
    std::uint64_t bytes = 0; // captured bytes of its frames
    std::size_t connections = 0;
};

struct Split {
    // Only those with frames; one without a path when the capture is
    // best decoded whole (it has one connection).
    std::vector<Shard> shards;
    std::uint64_t frames = 0;
    std::size_t connections = 0;
    // The time of the capture's first frame, which relative times count from.
    std::int64_t first_secs = 0;
    std::int32_t first_nsecs = 0;
    // The shards were named pipes, decoded as they were written.
    bool streamed = false;
    // What tshark says of a capture cut short or damaged after its last
    // whole frame (the shards hold the frames before it), or empty.
    std::string read_error;
};

// How the decodes of shards written as named pipes are started: `start` is
// called with the shards' paths once their number is known, before any is
// written; `running` tells, while a shard waits for its reader, whether
// the decodes still run.
struct Streaming {
    std::function<bool(const std::vector<std::string> &paths)> start;
    std::function<bool()> running;
};

struct Outcome {
    Failure failure = Failure::none;
    std::string message; // for the user, when it failed
};

// Writes up to `count` shards into dir (shard-1.pcap, ...). Connections are
// never cut, so a capture of fewer connections gives fewer shards. Frames
// of no connection or datagram go to the first shard. With `streaming`, a
// classic pcap or simple pcapng capture of more than one connection is
// split into named pipes that the decodes read while it is split; anything
// else into files.
Outcome split_capture(const std::string &capture, unsigned count, const std::string &dir,
                      Split &out, const Streaming *streaming = nullptr);

// Checks that the capture can be read, is a capture and holds TCP, reading
// only up to its first TCP segment; gives the time of its first frame.
Outcome check_capture(const std::string &capture, std::int64_t &first_secs,
                      std::int32_t &first_nsecs);

// Makes the host's capture library ready; once per process.
void init_capture_library();

} // namespace kestrom::split
