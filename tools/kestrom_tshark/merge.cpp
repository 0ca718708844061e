// SPDX-License-Identifier: GPL-2.0-or-later
#include "merge.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

namespace kestrom::merge {

// Frame numbers count from 1, so shard frame n sits at frames[n - 1]. An empty map means the
// numbers already are the capture's, and a number outside the map comes back unchanged: with
// frames {4, 9}, 2 gives 9 and 3 stays 3.
std::uint32_t original_frame(const FrameMap &frames, std::uint32_t frame)
{
    // Zero has to be turned away here, because frame - 1 would wrap round in unsigned arithmetic.
    if (frames.empty() || frame == 0 || frame > frames.size())
        return frame;
    return frames[frame - 1];
}

namespace {

// "TCP stream N: ..." with the shard's N replaced by the capture's, in the
// same width, so that the names sort as one tshark's do.
std::string renumber_stream(const std::string &name, const StreamMap &streams)
{
    static const std::string prefix = "TCP stream ";
    if (streams.empty() || name.compare(0, prefix.size(), prefix) != 0)
        return name;
    const std::size_t colon = name.find(':', prefix.size());
    if (colon == std::string::npos)
        return name;
    // The text up to the colon keeps its padding. strtoul skips leading blanks, and the check on
    // end rejects a field with anything after the number.
    const std::string digits = name.substr(prefix.size(), colon - prefix.size());
    char *end = nullptr;
    const unsigned long local = std::strtoul(digits.c_str(), &end, 10);
    if (end == digits.c_str() || *end != '\0' || local >= streams.size())
        return name;
    char number[32];
    // The field's old length becomes the minimum width: "  7" mapped to stream 12 becomes " 12". A
    // number wider than the field is written in full, not cut.
    std::snprintf(number, sizeof number, "%*u", static_cast<int>(digits.size()), streams[local]);
    return prefix + number + name.substr(colon);
}

// Reads what the plugin prints: numbers separated by spaces, and texts as
// LENGTH:BYTES.
class Cursor {
public:
    // Keeps a reference to the text, not a copy, so the string must outlive the cursor.
    Cursor(const std::string &text, std::size_t at) : text_(text), at_(at) {}

    // Moves past word only on a match. A failed call leaves the position alone, which lets the
    // loops below test for a node line and then try the end marker at the same place.
    bool literal(const char *word)
    {
        const std::size_t n = std::strlen(word);
        if (text_.compare(at_, n, word) != 0)
            return false;
        at_ += n;
        return true;
    }
    bool number(std::int64_t &value)
    {
        skip_space();
        const char *begin = text_.c_str() + at_;
        char *end = nullptr;
        value = std::strtoll(begin, &end, 10);
        if (end == begin)
            return false;
        at_ += static_cast<std::size_t>(end - begin);
        return true;
    }
    // The length is counted in bytes, so a text may itself hold spaces, colons or newlines: "5:a
    // b\nc" is read whole. A failed call may already have consumed the length.
    bool text(std::string &value)
    {
        std::int64_t length = 0;
        // The sign is tested before the cast to size_t, where a negative length would turn into a
        // huge one.
        if (!number(length) || length < 0 || !literal(":") ||
            at_ + static_cast<std::size_t>(length) > text_.size())
            return false;
        value = text_.substr(at_, static_cast<std::size_t>(length));
        at_ += static_cast<std::size_t>(length);
        return true;
    }
    bool end_of_line() { return literal("\n"); }
    std::size_t at() const { return at_; }

private:
    void skip_space()
    {
        while (at_ < text_.size() && text_[at_] == ' ')
            ++at_;
    }
    const std::string &text_;
    std::size_t at_;
};

// Where a line beginning with head starts, or npos.
std::size_t find_line(const std::string &text, const std::string &head)
{
    if (text.compare(0, head.size(), head) == 0)
        return 0;
    // Searching for the newline together with head keeps a match in the middle of a line from
    // counting; the + 1 then steps over that newline.
    const std::size_t at = text.find("\n" + head);
    return at == std::string::npos ? at : at + 1;
}

std::string format(const char *fmt, double value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

// Reorders only the caller's list of indexes. The nodes stay where they are, so indexes held
// elsewhere remain valid.
void sort_children(const Tree &tree, std::vector<std::size_t> &children)
{
    // Below its topics the plugin's tree sorts by name, A to Z,
    // case-sensitively (the host's default), a tie by count.
    std::stable_sort(children.begin(), children.end(), [&](std::size_t a, std::size_t b) {
        const Node &x = tree.nodes[a], &y = tree.nodes[b];
        const int by_name = std::strcmp(x.name.c_str(), y.name.c_str());
        if (by_name != 0)
            return by_name < 0;
        return x.counter < y.counter;
    });
}

// Longest name plus indent in the subtree. The walk starts at the root with indent 0, while
// format_tree prints the topics at indent 0 as well, so each name is measured one wider than it is
// printed.
std::size_t name_width(const Tree &tree, std::size_t node, std::size_t indent)
{
    std::size_t width = tree.nodes[node].name.size() + indent;
    for (std::size_t child : tree.nodes[node].children)
        width = std::max(width, name_width(tree, child, indent + 1));
    return width;
}

double msec_since(const Time &t, const Time &start)
{
    // As the host's relative time (normalised) in milliseconds.
    std::int64_t secs = t.secs - start.secs;
    // A negative difference borrows a second: from 3 s 900000000 ns to 5 s 100000000 ns is first 2
    // s and -800000000 ns, then 1 s and 200000000 ns, giving 1200 ms.
    std::int64_t nsecs = static_cast<std::int64_t>(t.nsecs) - start.nsecs;
    if (nsecs < 0) {
        nsecs += 1000000000;
        --secs;
    }
    return static_cast<double>(secs) * 1000 + static_cast<double>(nsecs) / 1000000;
}

constexpr int kColumns = 9;
constexpr int kValueWidth = 13; // the host's column size, 12, and a space
const char *const kColumnNames[kColumns] = {"Topic / Item", "Count",      "Average",
                                            "Min Val",      "Max Val",    "Rate (ms)",
                                            "Percent",      "Burst Rate", "Burst Start"};

// A cell takes 14 characters, the leading space plus 13, and format_tree relies on that for the
// length of its rules. A longer value is not cut and pushes the rest of its row to the right.
void append_cell(std::string &out, const std::string &value)
{
    out += ' ';
    out += value;
    if (value.size() < kValueWidth)
        out.append(kValueWidth - value.size(), ' ');
}

// Writes the node's row, then its children's rows one indent deeper. The parent is passed along
// only because the percentage is taken from its count.
void format_node(const Tree &tree, std::size_t index, std::size_t parent, std::size_t indent,
                 std::size_t width, double elapsed, std::string &out)
{
    const Node &n = tree.nodes[index];
    const auto counter = static_cast<std::uint32_t>(n.counter);
    std::string line(indent, ' ');
    line += n.name;
    if (line.size() < width)
        line.append(width - line.size(), ' ');
    append_cell(line, std::to_string(counter));
    std::string average, min, max;
    // Three cases: a node without values leaves the cells blank, one with values and a count shows
    // figures, and one with values but a zero count shows dashes.
    if (n.has_values) {
        if (n.counter != 0) {
            // The division is done in single precision. Doing it in double could change the
            // printed decimals for large totals.
            const float mean = static_cast<float>(n.total) /
                               static_cast<float>(static_cast<std::int32_t>(counter));
            average = format("%.2f", mean);
            min = std::to_string(n.min);
            max = std::to_string(n.max);
        } else {
            average = min = max = "-";
        }
    }
    append_cell(line, average);
    append_cell(line, min);
    append_cell(line, max);
    // Count per millisecond: 50 over 200 ms prints 0.2500. With no elapsed time the cell stays
    // blank instead of dividing by zero.
    append_cell(line, elapsed != 0 ? format("%.4f", static_cast<double>(static_cast<float>(
                                                        static_cast<std::int32_t>(counter))) /
                                                        elapsed)
                                   : std::string());
    // Share of the parent's count: 3 of 8 prints 37.50%. When the parent's count is zero, a topic
    // directly under the root shows 100% and a deeper node shows nothing.
    const Node &p = tree.nodes[parent];
    std::string percent;
    if (p.counter != 0)
        percent = format("%.2f%%", (static_cast<std::int32_t>(counter) * 100.0) /
                                       static_cast<std::int32_t>(p.counter));
    else if (parent == 0)
        percent = "100%";
    append_cell(line, percent);
    append_cell(line, ""); // burst rate
    append_cell(line, ""); // burst start
    out += line;
    out += '\n';
    // The tree is const, so a copy of the child list is sorted.
    std::vector<std::size_t> children = n.children;
    sort_children(tree, children);
    for (std::size_t child : children)
        format_node(tree, child, index, indent + 1, width, elapsed, out);
}

} // namespace

// Merges one shard's statistics into a tree that may already hold others; nodes match when their
// parent and renumbered name match. Nodes are merged as they are read, so after a false return the
// tree can hold part of this text.
bool add_tree(const std::string &text, const FrameMap &frames, const StreamMap &streams, Tree &into,
              std::string &error)
{
    const std::size_t start = find_line(text, "ksmxml-parts tree ");
    if (start == std::string::npos) {
        error = "no statistics in the decode's output";
        return false;
    }
    Cursor c(text, start);
    c.literal("ksmxml-parts tree");
    // First frame, its seconds and nanoseconds, then the same three for the last frame.
    std::int64_t v[6];
    for (std::int64_t &x : v)
        if (!c.number(x)) {
            error = "a damaged statistics header";
            return false;
        }
    c.end_of_line();
    // A first frame of 0 means nothing was counted, so the range is left alone.
    if (v[0] != 0) {
        const std::uint32_t first = original_frame(frames, static_cast<std::uint32_t>(v[0]));
        const std::uint32_t last = original_frame(frames, static_cast<std::uint32_t>(v[3]));
        // The ends are chosen by capture frame number, not by time, and the time travels with its
        // frame. Shards can thus come in any order: 4 to 90 followed by 2 to 50 gives 2 to 90.
        if (!into.counted || first < into.first_frame) {
            into.first_frame = first;
            into.first_time = {v[1], static_cast<std::int32_t>(v[2])};
        }
        if (!into.counted || last > into.last_frame) {
            into.last_frame = last;
            into.last_time = {v[4], static_cast<std::int32_t>(v[5])};
        }
        // Set only after both tests above, since each uses it to recognise the first range.
        into.counted = true;
    }
    // Node 0 is the root. The reversed limits make the first real minimum and maximum replace
    // them.
    if (into.nodes.empty()) {
        into.nodes.emplace_back();
        into.nodes[0].min = INT32_MAX;
        into.nodes[0].max = INT32_MIN;
    }
    // Children of each merged node by name.
    std::map<std::pair<std::size_t, std::string>, std::size_t> by_name;
    // Rebuilt from the tree on each call, so that nodes added by earlier calls are found again.
    for (std::size_t i = 0; i < into.nodes.size(); ++i)
        for (std::size_t child : into.nodes[i].children)
            by_name[{i, into.nodes[child].name}] = child;
    std::vector<std::size_t> path; // merged node at each depth
    while (c.literal("ksmxml-parts node")) {
        std::int64_t depth = 0, counter = 0, total = 0, min = 0, max = 0, has_values = 0;
        std::string name;
        // A node may be at most one level deeper than the one before it, and the first node, and
        // no later one, has depth 0. After a node at depth 2 the path holds three entries, so the
        // next depth must be 1 to 3.
        if (!c.number(depth) || !c.number(counter) || !c.number(total) || !c.number(min) ||
            !c.number(max) || !c.number(has_values) || !c.text(name) || !c.end_of_line() ||
            depth < 0 || static_cast<std::size_t>(depth) > path.size() ||
            (depth == 0) != path.empty()) {
            error = "a damaged statistics node";
            return false;
        }
        // Cutting the path to depth entries leaves the parent last: with path 0, 4, 7 a node at
        // depth 1 leaves just 0.
        path.resize(static_cast<std::size_t>(depth));
        // Renumbering must come before the lookup. Shards number their streams separately, so
        // stream 0 of two shards would otherwise be merged as one.
        name = renumber_stream(name, streams);
        std::size_t index = 0;
        if (depth == 0) {
            into.nodes[0].name = name;
        } else {
            const std::size_t parent = path.back();
            auto it = by_name.find({parent, name});
            if (it == by_name.end()) {
                index = into.nodes.size();
                Node n;
                n.name = name;
                n.min = INT32_MAX;
                n.max = INT32_MIN;
                into.nodes.push_back(std::move(n));
                into.nodes[parent].children.push_back(index);
                by_name[{parent, name}] = index;
            } else {
                index = it->second;
            }
        }
        // Taken only now, because the push_back above may move the nodes and leave an earlier
        // reference dangling.
        Node &n = into.nodes[index];
        n.counter += counter;
        n.total += total;
        // A minimum above the maximum marks a node that has no values yet; it leaves the limits as
        // they are.
        if (min <= max) {
            n.min = std::min<std::int32_t>(n.min, static_cast<std::int32_t>(min));
            n.max = std::max<std::int32_t>(n.max, static_cast<std::int32_t>(max));
        }
        n.has_values = n.has_values || has_values != 0;
        path.push_back(index);
    }
    // The end marker tells a complete list from output that was cut short.
    if (!c.literal("ksmxml-parts end")) {
        error = "the statistics end early";
        return false;
    }
    return true;
}

std::string format_tree(const Tree &tree, const Time &capture_start)
{
    if (tree.nodes.empty())
        return {};
    // Zero when nothing was counted or when both ends fall at the same time; format_node then
    // leaves the rate blank.
    const double elapsed = tree.counted ? msec_since(tree.last_time, capture_start) -
                                              msec_since(tree.first_time, capture_start)
                                        : 0.0;
    const std::size_t width = name_width(tree, 0, 0);
    // The name column plus eight cells of 14: a width of 20 gives a rule of 132 characters.
    std::size_t rule = width;
    for (int i = 1; i < kColumns; ++i)
        rule += kValueWidth + 1;
    std::string out = "\n" + std::string(rule, '=') + "\n" + tree.nodes[0].name + ":\n";
    std::string header = kColumnNames[0];
    header.append(width - header.size(), ' ');
    for (int i = 1; i < kColumns; ++i)
        append_cell(header, kColumnNames[i]);
    out += header + "\n" + std::string(rule, '-') + "\n";
    // tshark prints the topics in the order they were made.
    for (std::size_t child : tree.nodes[0].children)
        format_node(tree, child, 0, 0, width, elapsed, out);
    out += "\n" + std::string(rule, '-') + "\n";
    return out;
}

// Entries with equal severity, protocol and summary are merged and their counts added. The group
// is not part of the key.
bool add_experts(const std::string &text, const FrameMap &frames, std::vector<ExpertEntry> &into,
                 std::string &error)
{
    std::size_t start = find_line(text, "ksmxml-parts expert ");
    // A summary without entries has only its end line, which the first search cannot match because
    // of the trailing space.
    if (start == std::string::npos)
        start = find_line(text, "ksmxml-parts expert-end");
    if (start == std::string::npos) {
        error = "no expert summary in the decode's output";
        return false;
    }
    std::map<std::tuple<int, std::string, std::string>, std::size_t> index;
    for (std::size_t i = 0; i < into.size(); ++i)
        index[{into[i].severity, into[i].protocol, into[i].summary}] = i;
    Cursor c(text, start);
    while (c.literal("ksmxml-parts expert ")) {
        std::int64_t frame = 0, order = 0, count = 0, severity = 0;
        ExpertEntry e;
        if (!c.number(frame) || !c.number(order) || !c.number(count) || !c.number(severity) ||
            !c.text(e.group) || !c.literal(" ") || !c.text(e.protocol) || !c.literal(" ") ||
            !c.text(e.summary) || !c.end_of_line()) {
            error = "a damaged expert entry";
            return false;
        }
        e.first_frame = original_frame(frames, static_cast<std::uint32_t>(frame));
        e.order = static_cast<std::uint32_t>(order);
        e.count = count;
        e.severity = static_cast<int>(severity);
        auto it = index.find({e.severity, e.protocol, e.summary});
        if (it == index.end()) {
            // The position is recorded before the push_back, while into.size() is still the new
            // entry's index and e still owns its strings.
            index[{e.severity, e.protocol, e.summary}] = into.size();
            into.push_back(std::move(e));
            continue;
        }
        ExpertEntry &have = into[it->second];
        have.count += e.count;
        // Order and group follow the earliest frame, since order only has meaning within its
        // frame. On an equal frame the entry already held wins.
        if (e.first_frame < have.first_frame) {
            have.first_frame = e.first_frame;
            have.order = e.order;
            have.group = e.group;
        }
    }
    if (!c.literal("ksmxml-parts expert-end")) {
        error = "the expert summary ends early";
        return false;
    }
    return true;
}

std::string format_experts(std::vector<ExpertEntry> entries, Level lowest)
{
    // The host's severities, and the headings tshark gives them.
    struct Heading {
        int severity;
        Level level;
        const char *label;
    };
    // The table's order is the order of the sections. An entry whose severity is not listed here
    // is not printed.
    static const Heading headings[] = {{0x00800000, Level::error, "Errors"},
                                       {0x00600000, Level::warn, "Warns"},
                                       {0x00400000, Level::note, "Notes"},
                                       {0x00200000, Level::chat, "Chats"},
                                       {0x00100000, Level::comment, "Comments"}};
    // In the order tshark first met them.
    std::sort(entries.begin(), entries.end(), [](const ExpertEntry &a, const ExpertEntry &b) {
        // Frame first, then order within it: (5, 2) comes after (5, 1) and before (7, 0).
        return std::tie(a.first_frame, a.order) < std::tie(b.first_frame, b.order);
    });
    std::string out;
    for (const Heading &h : headings) {
        if (h.level < lowest)
            continue;
        // The heading shows the sum of the counts, not the number of lines: entries seen 3 and 4
        // times give 7.
        std::int64_t total = 0;
        std::string lines;
        for (const ExpertEntry &e : entries) {
            if (e.severity != h.severity)
                continue;
            total += e.count;
            // The first call only measures, so long group or protocol names are not cut. The
            // second needs room for the terminator, which the resize then drops.
            const int n = std::snprintf(nullptr, 0, "%12d %10s %18s  ", static_cast<int>(e.count),
                                        e.group.c_str(), e.protocol.c_str());
            std::string line(static_cast<std::size_t>(n) + 1, '\0');
            std::snprintf(line.data(), line.size(), "%12d %10s %18s  ", static_cast<int>(e.count),
                          e.group.c_str(), e.protocol.c_str());
            line.resize(static_cast<std::size_t>(n));
            lines += line + e.summary + "\n";
        }
        if (lines.empty())
            continue;
        out += "\n" + std::string(h.label) + " (" + std::to_string(total) + ")\n";
        out += "=============\n";
        out += "   Frequency      Group           Protocol  Summary\n";
        out += lines;
    }
    return out;
}

// Replaces the number after the last "-frame" and keeps the rest: if frame 12 maps to 340,
// "a-frame12.bin" becomes "a-frame340.bin". Names without that mark, or without digits right after
// it, come back unchanged.
std::string renumber_object(const std::string &name, const FrameMap &frames)
{
    const std::size_t at = name.rfind("-frame");
    if (at == std::string::npos)
        return name;
    const std::size_t digits = at + 6;
    std::size_t end = digits;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9')
        ++end;
    if (end == digits)
        return name;
    const auto frame = static_cast<std::uint32_t>(std::stoul(name.substr(digits, end - digits)));
    return name.substr(0, digits) + std::to_string(original_frame(frames, frame)) +
           name.substr(end);
}

} // namespace kestrom::merge
