// SPDX-License-Identifier: GPL-2.0-or-later
// What tshark made of a capture: each frame's Protocol and Info columns and
// its protocol tree, read from tshark's PDML and PSML output.
#pragma once

#include <string>
#include <vector>

namespace kestrom::harness {

struct Field {
    std::string name;
    std::string show;
    std::string showname;
    std::string value;
    int pos = -1;
    int size = -1;
    bool hidden = false;
    std::vector<Field> children;

    // Depth-first search among the descendants (not this field itself).
    const Field *find(const std::string &field_name) const;
    std::vector<const Field *> find_all(const std::string &field_name) const;
    const Field &child(std::size_t i) const { return children.at(i); }
};

struct Frame {
    unsigned number = 0;
    std::string protocol_column;
    std::string info_column;
    std::vector<Field> protocols; // top-level <proto> elements

    const Field *protocol(const std::string &name) const;
    // First field of this name anywhere in the frame; nullptr if none.
    const Field *field(const std::string &name) const;
    // Every field of this name, in tree order.
    std::vector<const Field *> fields(const std::string &name) const;
    // The host marked the frame malformed.
    bool malformed() const;
};

struct Decode {
    std::vector<Frame> frames;
    std::string diagnostics; // what tshark wrote to stderr

    // The frame with this number; throws std::out_of_range if not shown.
    const Frame &frame(unsigned number) const;
    std::vector<std::string> info_columns() const;
};

// Parses tshark's PDML and PSML output of the same decode.
Decode parse_decode(const std::string &pdml, const std::string &psml);

// A line of tshark's tabular output (-T fields, -G) cut at each separator;
// empty cells, a last one included, are kept.
std::vector<std::string> split_at(const std::string &line, char separator);

} // namespace kestrom::harness
