// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the installed tshark with the plugin just built in this tree, and
// nothing else of ours: the plugin is staged in a private plugin folder, the
// personal folders are hidden, and root's tshark (which ignores the staged
// folder) is started as an unprivileged user.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "decode.h"
#include "subprocess.h"

namespace kestrom::harness {

struct DecodeOptions {
    bool two_pass = false;      // -2
    std::string display_filter; // -Y
    std::string read_filter;    // -R (first pass, with two_pass)
    std::vector<std::string> extra_args;
};

inline DecodeOptions two_pass_options()
{
    DecodeOptions o;
    o.two_pass = true;
    return o;
}

// Decodes a capture to its protocol tree and columns. Throws
// std::runtime_error if tshark fails or does not load the plugin.
Decode decode(const std::string &capture, const DecodeOptions &options = {});

// The decode of a capture in one pass or two, made once per test process.
const Decode &decode_once(const std::string &capture, bool two_pass);

// Runs tshark with these arguments and the staged plugin. Throws
// std::runtime_error if tshark does not load the plugin.
Result tshark(const std::vector<std::string> &args);
// The same for several runs, at most at_most of them at once (0: every one
// at once).
std::vector<Result> tshark_all(const std::vector<std::vector<std::string>> &runs,
                               std::size_t at_most = 0);

// Runs a program of this build that starts tshark itself (kestrom_tshark)
// as tshark is run here: as the same user, with the staged plugin.
Result run_staged(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

// Whether the host the plugin was built for is this version or later.
bool host_at_least(unsigned major, unsigned minor);

// A folder of this test process that the tshark user can read; removed at exit.
const std::string &scratch_dir();
// A path in scratch_dir() for a file of this name.
std::string scratch_path(const std::string &name);

// The files of a folder (what Export Objects wrote), by name, with their
// contents.
std::map<std::string, std::string> files_in(const std::string &dir);

} // namespace kestrom::harness
