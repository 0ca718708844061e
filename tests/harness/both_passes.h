// SPDX-License-Identifier: GPL-2.0-or-later
// The fixture of a suite whose tests each run twice on one capture: on its
// decode in one pass and in two (-2), named OnePass and TwoPass.
#pragma once

#include <gtest/gtest.h>

#include "tshark_runner.h"

namespace kestrom::harness {

// The suite's capture, made on first use and shared by its tests.
template <typename Capture> const Capture &made_once()
{
    static const Capture c;
    return c;
}

// The parameter says whether the decode is two-pass.
class BothPasses : public ::testing::TestWithParam<bool> {};

// d(): the capture's decode in the pass of this run.
template <typename Capture> class BothPassesOf : public BothPasses {
protected:
    const Decode &d() const { return decode_once(capture_path(), GetParam()); }
    const std::string &capture_path() const { return made_once<Capture>().path; }
};

// The one check of a capture meant to be well formed, which every such
// fixture runs: no frame the host marks malformed and no expert item of
// error severity, in one pass or in two. Its frames are named on failure.
inline void expect_well_formed(const std::string &capture, bool two_pass)
{
    DecodeOptions o;
    o.two_pass = two_pass;
    o.display_filter = "_ws.malformed || _ws.expert.severity >= error";
    std::string frames;
    for (const Frame &f : decode(capture, o).frames)
        frames += " " + std::to_string(f.number);
    EXPECT_TRUE(frames.empty()) << capture << (two_pass ? ", two passes" : ", one pass")
                                << ": malformed or in error:" << frames;
}

inline std::string pass_name(const ::testing::TestParamInfo<bool> &info)
{
    return info.param ? "TwoPass" : "OnePass";
}

} // namespace kestrom::harness

// Runs every TEST_P of the fixture in one pass and in two.
#define KESTROM_ON_BOTH_PASSES(fixture)                                                            \
    INSTANTIATE_TEST_SUITE_P(Passes, fixture, ::testing::Values(false, true),                      \
                             ::kestrom::harness::pass_name)

// A fixture whose capture is well formed runs the shared check on it.
#define KESTROM_WELL_FORMED(fixture)                                                               \
    TEST_P(fixture, NothingMalformedNoError)                                                       \
    {                                                                                              \
        ::kestrom::harness::expect_well_formed(capture_path(), GetParam());                        \
    }
