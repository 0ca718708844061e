// SPDX-License-Identifier: GPL-2.0-or-later
// The README's sample session (scripts/sample.sh), written once per test
// process, for the suites that check what the README and the host's front
// ends show of it. Needs the suite's KESTROM_SOURCE_DIR and KESTROM_SYNTH.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "subprocess.h"
#include "tshark_runner.h"

namespace kestrom::harness {

inline const std::string &readme_sample()
{
    static const std::string path = [] {
        std::string made = scratch_path("sample.pcap");
        Command make;
        make.argv = {KESTROM_SOURCE_DIR "/scripts/sample.sh", made};
        make.env = {"KESTROM_SYNTH=" KESTROM_SYNTH};
        const Result r = run(make);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return made;
    }();
    return path;
}

} // namespace kestrom::harness
