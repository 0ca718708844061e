// SPDX-License-Identifier: GPL-2.0-or-later
// One capture decoded in every way a user may look at it: a plain packet
// list (no tree), the list with the statistics and Export Objects taps,
// -T fields, PDML, and a display filter; each in one pass and in two. What
// each view shows is kept side by side, so that a test can require them to
// agree.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestrom::harness {

struct View {
    std::string name; // "list", "list+taps", "fields", "pdml", "filter"
    bool two_pass = false;
    // Info column per frame shown.
    std::map<unsigned, std::string> info;
    // Per frame, the values of the compared fields (views that show them).
    std::map<unsigned, std::map<std::string, std::string>> fields;
    bool has_fields = false;
    // What -z ksmxml,tree printed, and what Export Objects wrote (name to
    // contents), for the views that ran those taps.
    std::string statistics;
    std::map<std::string, std::string> objects;
    bool has_taps = false;
};

// The fields each view that shows fields reports, as "value,value".
const std::vector<std::string> &compared_fields();

// Decodes the capture every way at once, each run with the given further
// options (such as host preferences); throws std::runtime_error when a run
// of tshark fails.
std::vector<View> decode_every_view(const std::string &capture,
                                    const std::vector<std::string> &options = {});

} // namespace kestrom::harness
