// SPDX-License-Identifier: GPL-2.0-or-later
// What tshark prints for -z ksmxml,tree, read back: each node by its path.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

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

// The rows of the printed tree, in the order printed, each by its
// "Parent/Child" path.
std::vector<std::pair<std::string, StatNode>> statistics_rows(const std::string &text);

// The same rows, looked up by path.
std::map<std::string, StatNode> parse_statistics(const std::string &text);

} // namespace kestrom::harness
