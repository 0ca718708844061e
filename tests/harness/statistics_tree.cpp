// SPDX-License-Identifier: GPL-2.0-or-later
#include "statistics_tree.h"

#include <sstream>
#include <vector>

namespace kestrom::harness {

// Prints the figures that operator== compares; percent is left out of both.
std::ostream &operator<<(std::ostream &out, const StatNode &n)
{
    return out << n.count << " avg " << n.average << " min " << n.min << " max " << n.max;
}

std::vector<std::pair<std::string, StatNode>> statistics_rows(const std::string &text)
{
    std::vector<std::pair<std::string, StatNode>> rows;
    std::map<std::string, std::size_t> column; // each column at its heading's position
    std::vector<std::string> path;
    // Reads a cell by its heading's position, up to the next blank. A line that ends before the
    // column, or has a blank at that position, gives an empty string.
    auto cell = [&](const std::string &line, const char *name) {
        const std::size_t at = column.at(name);
        if (line.size() <= at)
            return std::string();
        const std::string rest = line.substr(at);
        return rest.substr(0, rest.find(' '));
    };
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Topic / Item", 0) == 0) {
            for (const char *name : {"Count", "Average", "Min Val", "Max Val", "Percent"})
                column[name] = line.find(name);
            continue;
        }
        // Lines before the first heading are passed over, as no column is known yet. The length
        // test also rejects empty lines, so it must precede the look at line[0].
        if (column.empty() || line.size() <= column.at("Count") || line[0] == '-' || line[0] == '=')
            continue;
        const std::size_t depth = line.find_first_not_of(' ');
        std::string name = line.substr(depth, column.at("Count") - depth);
        name.erase(name.find_last_not_of(' ') + 1);
        // The indent, one blank per level, is the number of ancestors to keep. After "A" and " B",
        // the row " C" has depth 1: the path shrinks to "A" and the key becomes "A/C".
        path.resize(depth);
        path.push_back(name);
        std::string key;
        for (const std::string &p : path)
            key += (key.empty() ? "" : "/") + p;
        StatNode &n = rows.emplace_back(key, StatNode{}).second;
        // Each row needs a count, since stoll throws on an empty cell; the other figures stay as
        // text and may be blank.
        n.count = std::stoll(cell(line, "Count"));
        n.average = cell(line, "Average");
        n.min = cell(line, "Min Val");
        n.max = cell(line, "Max Val");
        n.percent = cell(line, "Percent");
    }
    return rows;
}

std::map<std::string, StatNode> parse_statistics(const std::string &text)
{
    std::map<std::string, StatNode> figures;
    for (auto &[key, node] : statistics_rows(text))
        figures[key] = node;
    return figures;
}

} // namespace kestrom::harness
