// SPDX-License-Identifier: GPL-2.0-or-later
#include "every_view.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "decode.h"
#include "tshark_runner.h"

namespace fs = std::filesystem;

namespace kestrom::harness {

namespace {

// Expert entries: -T fields reports each occurrence as "1".
const std::vector<std::string> kExperts = {
    "kestrom.warn.cast",    "kestrom.warn.zip",      "kestrom.warn.stream",
    "kestrom.warn.magic",   "kestrom.warn.lost",     "kestrom.warn.cut",
    "kestrom.warn.large",   "kestrom.note.repeated", "kestrom.warn.length",
    "kestrom.warn.segment", "kestrom.warn.segments", "kestrom.note.unreassembled",
    "kestrom.note.start",   "_ws.malformed.expert",
};

// Fields compared by their printed value, unlike the expert entries, which are compared by how
// often they occur.
const std::vector<std::string> kValues = {
    "kestrom.pdu.seq",    "kestrom.pdu.len",        "kestrom.pdu.seg",
    "kestrom.msg.code",   "kestrom.err.num",        "kestrom.usr.nam",
    "kestrom.data.bytes", "kestrom.fragment.count", "kestrom.reassembled.length",
};

bool is_expert(const std::string &name)
{
    for (const std::string &e : kExperts)
        if (e == name)
            return true;
    return false;
}

// Number and Info only, in that order: parse_list takes the first word of a line as the number and
// all the rest as Info.
const std::string kColumns = "gui.column.format:\"No.\",\"%m\",\"Info\",\"%i\"";

// Applied to the values of both -T fields and PDML, so a byte string compares equal whether it is
// printed as "0a:1b" or "0a1b".
std::string without_colons(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
    return s;
}

// Splits tshark's text output into the packet lines and the statistics.
void split_output(const std::string &out, std::string &packets, std::string &statistics)
{
    const std::size_t at = out.find("\n=====");
    // The second test covers output that opens with the ruled line, where no newline precedes it
    // and the packet part is empty. With neither form present, statistics keeps the value the
    // caller passed in.
    if (at == std::string::npos && out.rfind("=====", 0) != 0) {
        packets = out;
        return;
    }
    // The newline found stays with the packets: in "1 a\n=====" it is at 3, so the packets are the
    // first 4 characters and the statistics start at the rule.
    const std::size_t start = at == std::string::npos ? 0 : at + 1;
    packets = out.substr(0, start);
    statistics = out.substr(start);
}

// "    12 Info text" lines.
std::map<unsigned, std::string> parse_list(const std::string &text)
{
    std::map<unsigned, std::string> info;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos)
            continue;
        const std::size_t end = line.find(' ', first);
        // The first character that is not a digit must be the blank that ends the number. For "
        // 12 Info" first is 3 and both searches give 5; for a line with a number alone both give
        // npos, which also passes and leaves an empty Info.
        if (line.find_first_not_of("0123456789", first) != end)
            throw std::runtime_error("not a packet line: " + line);
        const unsigned number = static_cast<unsigned>(std::stoul(line.substr(first, end - first)));
        info[number] = end == std::string::npos ? "" : line.substr(end + 1);
    }
    return info;
}

// What PDML shows of the compared fields, as -T fields would print them.
std::map<std::string, std::string> fields_of(const Frame &frame)
{
    std::map<std::string, std::string> out;
    for (const std::string &name : compared_fields()) {
        std::string joined;
        for (const Field *f : frame.fields(name)) {
            // An expert entry has other text in PDML, so each occurrence becomes "1": two of them
            // join to "1,1", as the comma aggregator prints them in the fields view.
            const std::string value = is_expert(name) ? "1" : without_colons(f->show);
            joined += (joined.empty() ? "" : ",") + value;
        }
        // Absent fields get no entry, matching the fields view, which drops empty cells; otherwise
        // the two maps would differ.
        if (!joined.empty())
            out[name] = joined;
    }
    return out;
}

} // namespace

// The order, values first and then expert entries, is fixed on the first call. decode_every_view
// relies on it twice: for the -e options and for matching cells back to names.
const std::vector<std::string> &compared_fields()
{
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v = kValues;
        v.insert(v.end(), kExperts.begin(), kExperts.end());
        return v;
    }();
    return all;
}

// Plans six runs per pass, hands all twelve to tshark_all together, then turns the results into
// ten views, since each PDML run and its summary make one. A new view needs an add() call and, if
// its output is not a plain packet list, a branch in the loop over the results.
std::vector<View> decode_every_view(const std::string &capture,
                                    const std::vector<std::string> &options)
{
    // Static, so folder names stay distinct across calls in one process: four runs per pass have
    // taps, so the first call uses objects-1 to objects-8 and the next starts at objects-9.
    static unsigned runs;
    struct Run {
        View view;
        std::vector<std::string> args;
        std::string objects_dir;
    };
    std::vector<Run> plan;
    for (bool two_pass : {false, true}) {
        auto add = [&](const std::string &name, std::vector<std::string> args, bool taps) {
            Run r;
            r.view.name = name;
            r.view.two_pass = two_pass;
            r.view.has_taps = taps;
            std::vector<std::string> full = {"-r", capture};
            if (two_pass)
                full.emplace_back("-2");
            // The caller's options go before the view's own, so the output format and columns that
            // the parsing below depends on come last on the command line.
            full.insert(full.end(), options.begin(), options.end());
            full.insert(full.end(), args.begin(), args.end());
            if (taps) {
                r.objects_dir = scratch_path("objects-" + std::to_string(++runs));
                fs::create_directories(r.objects_dir);
                // Set separately because the mode of a newly created folder is subject to the
                // umask; with all permissions a tshark running as another user can write here too.
                fs::permissions(r.objects_dir, fs::perms::all);
                full.insert(full.end(),
                            {"-z", "ksmxml,tree", "--export-objects", "ksmxml," + r.objects_dir});
            }
            r.args = full;
            plan.push_back(r);
        };
        add("list", {"-o", kColumns}, false);
        add("list+taps", {"-o", kColumns}, true);
        // Frame number and Info take cells 0 and 1, and the compared fields follow from cell 2.
        // Every occurrence is printed, joined by commas, which is the form fields_of builds from
        // PDML.
        std::vector<std::string> fields = {"-T", "fields",       "-E", "separator=/t",
                                           "-E", "occurrence=a", "-E", "aggregator=,",
                                           "-e", "frame.number", "-e", "_ws.col.Info"};
        for (const std::string &f : compared_fields())
            fields.insert(fields.end(), {"-e", f});
        add("fields", fields, true);
        add("pdml", {"-T", "pdml"}, true);
        // Has to stay directly after the pdml run, whose parsing takes the next result as its
        // summary.
        add("pdml-summary",
            {"-T", "psml", "-o",
             "gui.column.format:\"No.\",\"%m\",\"Protocol\",\"%p\",\"Info\",\"%i\""},
            false);
        add("filter", {"-Y", "ksmxml", "-o", kColumns}, true);
    }

    std::vector<std::vector<std::string>> commands;
    commands.reserve(plan.size());
    for (const Run &r : plan)
        commands.push_back(r.args);
    // Results are matched to the plan by index, so commands must keep the plan's order.
    const std::vector<Result> results = tshark_all(commands);

    std::vector<View> views;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const Run &r = plan[i];
        const Result &result = results[i];
        // One failed run ends the whole call, so a caller never compares an incomplete set of
        // views.
        if (result.exit_status != 0)
            throw std::runtime_error("tshark " + r.view.name + " exited with " +
                                     std::to_string(result.exit_status) + ": " + result.err);
        View v = r.view;
        std::string packets;
        if (v.name == "pdml") {
            const std::size_t end = result.out.find("</pdml>");
            if (end == std::string::npos)
                throw std::runtime_error("no PDML from tshark");
            // The statistics follow the XML in the same output, so it is cut right after the
            // closing tag, which is 7 characters long.
            packets = result.out.substr(0, end + 7);
            v.statistics = result.out.substr(end + 7);
            // If nothing but newlines follows, the search gives npos and the erase empties the
            // string.
            v.statistics.erase(0, v.statistics.find_first_not_of('\n'));
        } else {
            split_output(result.out, packets, v.statistics);
        }
        if (!r.objects_dir.empty())
            v.objects = files_in(r.objects_dir);

        if (v.name == "fields") {
            v.has_fields = true;
            std::istringstream in(packets);
            std::string line;
            while (std::getline(in, line)) {
                if (line.empty())
                    continue;
                const std::vector<std::string> cells = split_at(line, '\t');
                // at() throws on a line with too few cells instead of reading past its end.
                const unsigned number = static_cast<unsigned>(std::stoul(cells.at(0)));
                v.info[number] = cells.at(1);
                for (std::size_t k = 0; k < compared_fields().size(); ++k) {
                    const std::string &value = cells.at(k + 2);
                    if (!value.empty())
                        v.fields[number][compared_fields()[k]] = without_colons(value);
                }
            }
        } else if (v.name == "pdml") {
            // The summary of the same view comes next in the plan.
            const Decode d = parse_decode(packets, results[i + 1].out);
            v.has_fields = true;
            for (const Frame &f : d.frames) {
                v.info[f.number] = f.info_column;
                const auto fields = fields_of(f);
                if (!fields.empty())
                    v.fields[f.number] = fields;
            }
        } else if (v.name == "pdml-summary") {
            // Already used as the summary of the pdml view before it, so it adds no view of its
            // own.
            continue;
        } else {
            // Reached by list, list+taps and filter, which share kColumns.
            v.info = parse_list(packets);
        }
        views.push_back(std::move(v));
    }
    return views;
}

} // namespace kestrom::harness
