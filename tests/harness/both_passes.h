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
    const Decode &d() const { return decode_once(made_once<Capture>().path, GetParam()); }
};

inline std::string pass_name(const ::testing::TestParamInfo<bool> &info)
{
    return info.param ? "TwoPass" : "OnePass";
}

} // namespace kestrom::harness

// Runs every TEST_P of the fixture in one pass and in two.
#define KESTROM_ON_BOTH_PASSES(fixture)                                                            \
    INSTANTIATE_TEST_SUITE_P(Passes, fixture, ::testing::Values(false, true),                      \
                             ::kestrom::harness::pass_name)
