// SPDX-License-Identifier: GPL-2.0-or-later
// What tshark prints for -z ksmxml,tree, read back: each node by its path.
#pragma once

#include <map>
#include <ostream>
#include <string>

namespace kestrom::harness {

struct StatNode {
    long long count = 0;
    std::string average, min, max, percent; // as printed; empty when blank
    bool operator==(const StatNode &o) const
    {
        return count == o.count && average == o.average && min == o.min && max == o.max;
    }
};

std::ostream &operator<<(std::ostream &out, const StatNode &n);

// "Parent/Child" paths of the printed tree to their nodes.
std::map<std::string, StatNode> parse_statistics(const std::string &text);

} // namespace kestrom::harness
