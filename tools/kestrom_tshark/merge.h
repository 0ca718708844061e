// SPDX-License-Identifier: GPL-2.0-or-later
// Adds up what the decodes of a capture's shards printed (the plugin's
// -z ksmxml,parts and -z ksmxml,expert-parts) into what one tshark prints
// for -z ksmxml,tree and -z expert, and renames exported documents after
// the capture's frame numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrom::merge {

// A shard's frame numbers in the capture; empty when the shard is the
// capture itself.
using FrameMap = std::vector<std::uint32_t>;

std::uint32_t original_frame(const FrameMap &frames, std::uint32_t frame);

// A shard's TCP stream numbers in the capture, by the shard's own; empty
// when the shard is the capture itself.
using StreamMap = std::vector<std::uint32_t>;

struct Time {
    std::int64_t secs = 0;
    std::int32_t nsecs = 0;
};

struct Node {
    std::string name;
    std::int64_t counter = 0;
    std::int64_t total = 0;
    std::int32_t min = 0;
    std::int32_t max = 0;
    bool has_values = false; // its counter grew by values (an average node)
    std::vector<std::size_t> children;
};

struct Tree {
    std::vector<Node> nodes;                       // [0] is the root
    bool counted = false;                          // any PDU counted
    std::uint32_t first_frame = 0, last_frame = 0; // in the capture
    Time first_time, last_time;
};

// Reads the tree a shard printed into `into`, adding it up. Returns false
// (and says why in error) when the text holds no complete tree.
// Node names that begin with "TCP stream N:" are renumbered by streams.
bool add_tree(const std::string &text, const FrameMap &frames, const StreamMap &streams, Tree &into,
              std::string &error);

// The tree as tshark prints -z ksmxml,tree. Rates are counted from the
// capture's first frame; the burst columns are left blank (see
// docs/PERFORMANCE.md: a burst cannot be added up from the shards').
std::string format_tree(const Tree &tree, const Time &capture_start);

struct ExpertEntry {
    std::uint32_t first_frame = 0; // in the capture
    std::uint32_t order = 0;       // among those of the same first frame
    std::int64_t count = 0;
    int severity = 0;
    std::string group, protocol, summary;
};

bool add_experts(const std::string &text, const FrameMap &frames, std::vector<ExpertEntry> &into,
                 std::string &error);

// Severity levels, lowest first, as -z expert[,LEVEL] names them.
enum class Level { comment, chat, note, warn, error };
// The summary tshark prints for -z expert with that lowest level.
std::string format_experts(std::vector<ExpertEntry> entries, Level lowest);

// An exported file's name with its shard frame number ("-frame12-")
// replaced by the capture's.
std::string renumber_object(const std::string &name, const FrameMap &frames);

} // namespace kestrom::merge
