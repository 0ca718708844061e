// SPDX-License-Identifier: GPL-2.0-or-later
// The README, docs/FIELDS.md and docs/BEHAVIOUR.md tell the truth about the
// plugin: their examples are tried on the README's own sample, the capture
// that scripts/sample.sh writes, their lists of codes, keep-alives and
// statistics topics are the plugin's tables, and the copy of the README
// that the package carries refers to nothing the package lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "case_capture.h"
#include "statistics_tree.h"
#include "readme_sample.h"
#include "tshark_runner.h"

using namespace kestrom::harness;
namespace fs = std::filesystem;

namespace {

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string readme()
{
    return read_text(KESTROM_SOURCE_DIR "/README.md");
}

// The filter names of the fields the plugin registers, as tshark lists them.
std::set<std::string> registered_fields()
{
    const Result r = tshark({"-G", "fields"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::set<std::string> registered;
    std::istringstream fields(r.out);
    for (std::string line; std::getline(fields, line);) {
        const std::vector<std::string> cols = split_at(line, '\t');
        if (cols.size() > 4 && cols[0] == "F" && cols[4] == "ksmxml")
            registered.insert(cols[2]);
    }
    return registered;
}

// The lines after the first line that begins with heading, up to the next
// heading of any level.
std::vector<std::string> section(const std::string &text, const std::string &heading)
{
    std::istringstream in(text);
    std::vector<std::string> lines;
    bool inside = false;
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0)
            fenced = !fenced;
        if (!fenced && line.rfind('#', 0) == 0) {
            if (inside)
                break;
            inside = line.rfind(heading, 0) == 0;
            continue;
        }
        if (inside)
            lines.push_back(line);
    }
    return lines;
}

// The lines inside the first fenced block of that section, fences left out.
std::vector<std::string> first_block(const std::string &text, const std::string &heading)
{
    std::vector<std::string> lines;
    bool fenced = false;
    for (const std::string &line : section(text, heading)) {
        if (line.rfind("```", 0) == 0) {
            if (fenced)
                break;
            fenced = true;
            continue;
        }
        if (fenced)
            lines.push_back(line);
    }
    return lines;
}

// The filters of the table that follows "Useful filters", as a user would
// type them (the table escapes | as \|).
std::vector<std::string> readme_filters()
{
    std::istringstream in(readme());
    std::vector<std::string> filters;
    bool in_table = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Useful filters", 0) == 0) {
            in_table = true;
            continue;
        }
        if (!in_table)
            continue;
        if (line.rfind("| `", 0) != 0) {
            if (!filters.empty())
                break;
            continue;
        }
        std::string filter = line.substr(3, line.find("` |") - 3);
        for (std::size_t at; (at = filter.find("\\|")) != std::string::npos;)
            filter.erase(at, 1);
        filters.push_back(filter);
    }
    return filters;
}

TEST(Readme, EveryUsefulFilterFindsSomethingInTheSample)
{
    const std::vector<std::string> filters = readme_filters();
    ASSERT_GE(filters.size(), 10u);
    std::vector<std::vector<std::string>> runs;
    runs.reserve(filters.size());
    for (const std::string &f : filters)
        runs.push_back({"-r", readme_sample(), "-Y", f, "-T", "fields", "-e", "frame.number"});
    const std::vector<Result> results = tshark_all(runs);
    for (std::size_t i = 0; i < filters.size(); ++i) {
        EXPECT_EQ(results[i].exit_status, 0) << filters[i] << ": " << results[i].err;
        EXPECT_FALSE(results[i].out.empty()) << filters[i] << " finds nothing in the sample";
    }
}

using Row = std::tuple<std::string, long long, std::string, std::string, std::string, std::string>;

std::vector<Row> rows_of(const std::string &text)
{
    std::vector<Row> rows;
    for (const auto &[path, n] : statistics_rows(text))
        rows.emplace_back(path, n.count, n.average, n.min, n.max, n.percent);
    return rows;
}

// The tree shown under Statistics is the one tshark prints for the sample,
// row for row in the same order, in the columns shown.
TEST(Readme, StatisticsShownAreWhatTsharkPrintsForTheSample)
{
    std::string shown;
    for (const std::string &line : first_block(readme(), "### Statistics"))
        shown += line + "\n";
    const std::vector<Row> expected = rows_of(shown);
    ASSERT_GE(expected.size(), 20u) << shown;
    const Result r = tshark({"-r", readme_sample(), "-q", "-z", "ksmxml,tree"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(rows_of(r.out), expected);
}

// The table of the protocol's five names holds the names the host knows it
// by, and the places it names show them.
TEST(Readme, FiveNamesAreTheOnesTheHostKnows)
{
    std::vector<std::string> names;
    for (const std::string &line : section(readme(), "### Five names")) {
        const std::size_t last = line.rfind("| `");
        if (line.rfind('|', 0) == 0 && last != std::string::npos && last > 0)
            names.push_back(line.substr(last + 3, line.find('`', last + 3) - last - 3));
    }
    ASSERT_EQ(names, (std::vector<std::string>{"KSM XML", "KESTROM_XML", "Kestrom Protocol XML",
                                               "ksmxml", "kestrom.*"}));

    const std::vector<Result> r = tshark_all({
        {"-G", "protocols"},
        {"-G", "fields"},
        {"-r", readme_sample(), "-Y", "ksmxml", "-T", "fields", "-e", "_ws.col.Protocol"},
        {"-r", readme_sample(), "-q", "-z", "ksmxml,tree"},
    });
    for (const Result &each : r)
        ASSERT_EQ(each.exit_status, 0) << each.err;
    // full name, short name, filter name (from 4.2 on, flags follow them)
    const std::string registered = "\n" + names[2] + "\t" + names[1] + "\t" + names[3];
    const std::size_t at = r[0].out.find(registered);
    ASSERT_NE(at, std::string::npos) << registered;
    const char after = r[0].out.at(at + registered.size());
    EXPECT_TRUE(after == '\n' || after == '\t') << registered;
    std::set<std::string> columns;
    std::istringstream shown(r[2].out);
    for (std::string line; std::getline(shown, line);)
        columns.insert(line);
    EXPECT_EQ(columns, std::set<std::string>{names[0]});                  // on every frame of ours
    EXPECT_NE(r[3].out.find("\n" + names[2] + ":\n"), std::string::npos); // the tree's title
    std::istringstream fields(r[1].out);
    int ours = 0;
    for (std::string line; std::getline(fields, line);) {
        const std::vector<std::string> cols = split_at(line, '\t');
        if (cols.size() > 4 && cols[0] == "F" && cols[4] == names[3]) {
            ++ours;
            EXPECT_EQ(cols[2].rfind("kestrom.", 0), 0u) << line;
        }
    }
    EXPECT_GT(ours, 40);
}

// The file name given as an example is one that Export Objects writes for
// the sample.
TEST(Readme, ExportedFileNamedIsOneTheSampleGives)
{
    const std::string text = readme();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(`(10\.0\.\d+\.\d+_\d+-[^` ]+\.xml)`)")));
    const std::string named = m[1];
    const std::string dir = scratch_path("objects");
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    const Result r = tshark({"-r", readme_sample(), "-q", "--export-objects", "ksmxml," + dir});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir + "/" + named)) << named;
}

// docs/FIELDS.md lists every field the plugin registers, and no other.
TEST(Readme, FieldsPageListsEveryRegisteredField)
{
    std::set<std::string> listed;
    std::istringstream page(read_text(KESTROM_SOURCE_DIR "/docs/FIELDS.md"));
    const std::regex name(R"(`(kestrom\.[a-z0-9_.]+)`)");
    for (std::string line; std::getline(page, line);) {
        if (line.rfind("| `", 0) != 0)
            continue;
        const std::string first_cell = line.substr(0, line.find(" |", 2));
        for (std::sregex_iterator it(first_cell.begin(), first_cell.end(), name), end; it != end;
             ++it)
            listed.insert((*it)[1]);
    }
    const std::set<std::string> registered = registered_fields();
    EXPECT_EQ(listed, registered);
}

// The fields that the README and docs/BEHAVIOUR.md name, such as the expert
// items of a damaged capture, are ones the plugin registers.
TEST(Readme, FieldsNamedInTheUsersPagesAreRegistered)
{
    const std::set<std::string> registered = registered_fields();
    const std::regex name(R"(kestrom(\.[a-z0-9_]+)+(\.\*)?)");
    for (const char *page : {"/README.md", "/docs/BEHAVIOUR.md"}) {
        const std::string text = read_text(std::string(KESTROM_SOURCE_DIR) + page);
        int named = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
            if ((*it)[2].matched) // a family, such as kestrom.warn.*
                continue;
            ++named;
            EXPECT_EQ(registered.count(it->str()), 1u) << page << " names " << it->str();
        }
        EXPECT_GE(named, 10) << page;
    }
}

// The message codes the host names for kestrom.msg.code, each with the
// short name the packet list gives a message of it: the message table, as
// the host shows it.
std::map<std::uint32_t, std::string> registered_messages()
{
    const Result values = tshark({"-G", "values"});
    EXPECT_EQ(values.exit_status, 0) << values.err;
    std::vector<std::uint32_t> codes;
    std::istringstream in(values.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("V\tkestrom.msg.code\t", 0) == 0)
            codes.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(19), nullptr, 16)));

    CaseCapture cap("message-names.pcap");
    std::map<std::uint32_t, unsigned> frames;
    for (std::uint32_t c : codes)
        frames[c] = cap.send(cap.connection(), kestrom::capture::Side::Client,
                             kestrom::capture::message(1, c));
    const Decode d = decode(cap.finish());
    std::map<std::uint32_t, std::string> names;
    for (const auto &[c, frame] : frames)
        names[c] = d.frame(frame).info_column;
    return names;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Every code a text lists ("0x00100000 SvcWait, ..."), and the name it gives
// a code when a single word follows it, compared without case with the
// packet list's ("Error" for ERROR).
void expect_codes_listed(const std::string &text, const std::string &where, bool complete)
{
    SCOPED_TRACE(where);
    const std::map<std::uint32_t, std::string> registered = registered_messages();
    ASSERT_FALSE(registered.empty());
    const auto hex = [](std::uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", value);
        return std::string(text);
    };
    std::set<std::string> listed;
    const std::regex code(R"(0x([0-9a-fA-F]{8})( ([A-Za-z]+)(?=[,;)]))?)");
    for (std::sregex_iterator it(text.begin(), text.end(), code), end; it != end; ++it) {
        const auto value = static_cast<std::uint32_t>(std::stoul((*it)[1], nullptr, 16));
        listed.insert(hex(value));
        const auto found = registered.find(value);
        if (found != registered.end() && (*it)[3].matched) {
            EXPECT_EQ(lower((*it)[3]), lower(found->second)) << (*it)[0];
        }
    }
    std::set<std::string> expected;
    for (const auto &entry : registered)
        expected.insert(hex(entry.first));
    if (complete) {
        EXPECT_EQ(listed, expected);
        return;
    }
    for (const std::string &each : listed) // 0x03000000 stands for every data code
        EXPECT_TRUE(expected.count(each) || each == "0x03000000") << each;
}

// The code list of docs/FIELDS.md is the message table's: every code, by the
// names the packet list shows; the codes the README names agree with it.
TEST(Readme, CodeListsAreTheMessageTable)
{
    // The README names codes here and there, by the names the table gives them.
    expect_codes_listed(readme(), "README.md", false);

    std::istringstream page(read_text(KESTROM_SOURCE_DIR "/docs/FIELDS.md"));
    std::string row;
    for (std::string line; std::getline(page, line);)
        if (line.rfind("| `kestrom.msg.code` |", 0) == 0)
            row = line;
    expect_codes_listed(row, "docs/FIELDS.md", true);
}

// The keep-alives the host names for kestrom.pdu.seq, by code, in the
// order of their codes: the plugin's keep-alive table, as the host shows it.
std::vector<std::pair<std::uint32_t, std::string>> registered_keepalives()
{
    const Result values = tshark({"-G", "values"});
    EXPECT_EQ(values.exit_status, 0) << values.err;
    std::vector<std::pair<std::uint32_t, std::string>> keepalives;
    std::istringstream in(values.out);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> cols = split_at(line, '\t');
        // R, field, low, high, name: a keep-alive is a range of one code.
        if (cols.size() == 5 && cols[0] == "R" && cols[1] == "kestrom.pdu.seq" &&
            cols[2] == cols[3])
            keepalives.emplace_back(static_cast<std::uint32_t>(std::stoul(cols[2])), cols[4]);
    }
    std::sort(keepalives.begin(), keepalives.end());
    return keepalives;
}

// The first line of a page that begins with start.
std::string line_starting(const std::string &text, const std::string &start)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(start, 0) == 0)
            return line;
    return {};
}

// The line of a page that holds marker.
std::string line_holding(const std::string &text, const std::string &marker)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(marker) != std::string::npos)
            return line;
    return {};
}

// Each list of the keep-alives in the pages is the plugin's table: the
// README's filter (from the lowest code, every name), the Sequence row of
// docs/FIELDS.md (every code with its name) and the packet list of
// docs/BEHAVIOUR.md (every name), in the order of their codes.
TEST(Readme, KeepAliveListsAreTheKeepAliveTable)
{
    const auto keepalives = registered_keepalives();
    ASSERT_GE(keepalives.size(), 3u);
    std::string names, backquoted, coded;
    for (const auto &[code, name] : keepalives) {
        const std::string comma = names.empty() ? "" : ", ";
        names.append(comma).append(name);
        backquoted.append(comma).append("`").append(name).append("`");
        coded.append(comma).append(std::to_string(code)).append(" ").append(name);
    }
    const std::string filter = "| `kestrom.pdu.seq >= " + std::to_string(keepalives[0].first) +
                               "` | keep-alives (" + names + ") |";
    EXPECT_EQ(line_starting(readme(), "| `kestrom.pdu.seq >="), filter);

    const std::string fields = read_text(KESTROM_SOURCE_DIR "/docs/FIELDS.md");
    const std::string sequence = line_starting(fields, "| `kestrom.pdu.seq` |");
    EXPECT_NE(sequence.find("a keep-alive code: " + coded + " |"), std::string::npos) << sequence;

    const std::string behaviour = read_text(KESTROM_SOURCE_DIR "/docs/BEHAVIOUR.md");
    EXPECT_NE(
        line_holding(behaviour, "(`" + keepalives[0].second + "`").find("(" + backquoted + ")"),
        std::string::npos)
        << "docs/BEHAVIOUR.md lists the keep-alives as " << backquoted;

    // A keep-alive is one row of its table: the sequence numbers ("DATA")
    // end just below the lowest code, whatever codes the table holds.
    std::istringstream values(tshark({"-G", "values"}).out);
    std::string data_range;
    for (std::string line; std::getline(values, line);)
        if (line.rfind("R\tkestrom.pdu.seq\t0\t", 0) == 0)
            data_range = line;
    EXPECT_EQ(data_range,
              "R\tkestrom.pdu.seq\t0\t" + std::to_string(keepalives[0].first - 1) + "\tDATA");
}

// The statistics tree sorts the items of a topic by name; the keep-alives'
// names are chosen so that they sort as their codes do, which the tree's
// code relies on. One of each, sent from the highest code down.
TEST(Readme, KeepAlivesAreCountedInTheOrderOfTheirCodes)
{
    const auto keepalives = registered_keepalives();
    ASSERT_GE(keepalives.size(), 3u);
    CaseCapture cap("keepalive-order.pcap");
    kestrom::capture::TcpConnection &t = cap.connection();
    for (auto k = keepalives.rbegin(); k != keepalives.rend(); ++k)
        cap.send(t, kestrom::capture::Side::Client, kestrom::capture::keepalive_pdu(k->first));
    const Result r = tshark({"-r", cap.finish(), "-q", "-z", "ksmxml,tree"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> printed, expected;
    for (const auto &[path, node] : statistics_rows(r.out))
        if (path.rfind("Keep-alives/", 0) == 0)
            printed.push_back(path.substr(12));
    for (const auto &[code, name] : keepalives)
        expected.push_back(name);
    EXPECT_EQ(printed, expected);
}

// docs/BEHAVIOUR.md says what each topic of the statistics counts: it names
// every topic and every outcome of a transfer, in the order tshark prints
// them for the sample (compared without case or backquotes; a name's
// parenthesis, such as the document limit, may be said otherwise).
TEST(Readme, StatisticsTopicsAreTheTreesInItsOrder)
{
    std::string prose;
    for (const std::string &line :
         section(read_text(KESTROM_SOURCE_DIR "/docs/BEHAVIOUR.md"), "### Statistics"))
        prose += " " + line;
    std::string said;
    for (const char c : lower(prose))
        if (c != '`')
            said += c;
    const Result r = tshark({"-r", readme_sample(), "-q", "-z", "ksmxml,tree"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> names;
    for (const auto &[path, node] : statistics_rows(r.out))
        if (path.find('/') == std::string::npos || path.rfind("Transfers/", 0) == 0)
            names.push_back(path.substr(path.find('/') + 1));
    ASSERT_GE(names.size(), 12u);
    std::size_t at = 0;
    for (const std::string &name : names) {
        const std::string word = lower(name.substr(0, name.find(" (")));
        const std::size_t found = said.find(word, at);
        EXPECT_NE(found, std::string::npos)
            << "docs/BEHAVIOUR.md does not say \"" << word << "\" after the topics before it";
        if (found != std::string::npos)
            at = found + word.size();
    }
}

// The line forms of "The parts taps" in docs/DEVELOPING.md, each as its
// fields: a lower-case word is itself, an upper-case one a number, and a
// LENGTH: one a counted text.
std::vector<std::vector<std::string>> parts_forms()
{
    std::vector<std::vector<std::string>> forms;
    for (const std::string &line :
         first_block(read_text(KESTROM_SOURCE_DIR "/docs/DEVELOPING.md"), "### The parts taps"))
        forms.push_back(split_at(line, ' '));
    return forms;
}

// Reads one line of form at `at` in text; moves `at` past it if it matches.
bool read_form(const std::string &text, std::size_t &at, const std::vector<std::string> &form)
{
    std::size_t p = at;
    const auto digits = [&](bool sign) {
        const std::size_t start = p;
        if (sign && p < text.size() && text[p] == '-')
            ++p;
        const std::size_t first = p;
        while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])))
            ++p;
        return p > first ? text.substr(start, p - start) : std::string();
    };
    for (std::size_t i = 0; i < form.size(); ++i) {
        const std::string &field = form[i];
        if (field.rfind("LENGTH:", 0) == 0) {
            const std::string length = digits(false);
            if (length.empty() || p >= text.size() || text[p] != ':')
                return false;
            p += 1 + std::stoul(length);
            if (p > text.size())
                return false;
        } else if (std::isupper(static_cast<unsigned char>(field[0]))) {
            if (digits(true).empty())
                return false;
        } else {
            if (text.compare(p, field.size(), field) != 0)
                return false;
            p += field.size();
        }
        const char end = i + 1 < form.size() ? ' ' : '\n';
        if (p >= text.size() || text[p] != end)
            return false;
        ++p;
    }
    at = p;
    return true;
}

// What the parts taps print for the sample is made of the lines that
// docs/DEVELOPING.md gives as their contract with kestrom_tshark's merge,
// every form among them.
TEST(Readme, PartsPrintWhatDevelopingSays)
{
    const auto forms = parts_forms();
    ASSERT_EQ(forms.size(), 5u);
    const Result r = tshark(
        {"-r", readme_sample(), "-q", "-z", "ksmxml,parts", "-z", "ksmxml,expert-parts,ksmxml"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<int> used(forms.size(), 0);
    for (std::size_t at = 0; at < r.out.size();) {
        std::size_t f = 0;
        while (f < forms.size() && !read_form(r.out, at, forms[f]))
            ++f;
        if (f == forms.size()) {
            ADD_FAILURE() << "a line of no form in docs/DEVELOPING.md: "
                          << r.out.substr(at, r.out.find('\n', at) - at);
            break;
        }
        ++used[f];
    }
    for (std::size_t f = 0; f < forms.size(); ++f)
        EXPECT_GT(used[f], 0) << "nothing printed as: " << forms[f][0] << " " << forms[f][1];
}

Result package_docs(const std::string &readme_path, const std::string &out)
{
    Command c;
    c.argv = {KESTROM_SOURCE_DIR "/scripts/lib/package-docs.sh", readme_path, out};
    return run(c);
}

// The package's copy of the README: the user's parts only, with every file
// it links to or names beside it.
TEST(Readme, PackagedCopyRefersOnlyToWhatThePackageHolds)
{
    const std::string out = scratch_path("package-docs");
    const Result r = package_docs(KESTROM_SOURCE_DIR "/README.md", out);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string packaged = read_text(out + "/README.md");
    for (const char *kept : {"## Installing", "## Using it", "### Statistics", "## Licence"})
        EXPECT_NE(packaged.find(kept), std::string::npos) << kept;
    for (const char *gone : {"source only", "scripts/", "build/", "DEVELOPING"})
        EXPECT_EQ(packaged.find(gone), std::string::npos) << gone;
    EXPECT_TRUE(fs::exists(out + "/COPYING"));
    const std::regex link(R"(\]\(([^)#:]+)\))");
    int links = 0;
    for (std::sregex_iterator it(packaged.begin(), packaged.end(), link), end; it != end; ++it) {
        ++links;
        EXPECT_TRUE(fs::exists(out + "/" + (*it)[1].str())) << (*it)[1];
    }
    EXPECT_GE(links, 5);
}

// What the packaging refuses: a README whose package copy would point at
// the source or at a missing file, or whose source-only parts do not close.
TEST(Readme, PackagedCopyRefusesWhatThePackageLacks)
{
    const std::string only = "<!-- source only -->\n", end = "<!-- end source only -->\n";
    const struct {
        const char *name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"scripts inside the source's part", "# T\n" + only + "Run scripts/install.sh\n" + end,
         true},
        {"scripts outside it", "# T\nRun `scripts/install.sh`.\n", false},
        {"a picture that is missing", "# T\n![x](docs/missing.png)\n", false},
        {"a link outside docs", "# T\nSee [the notes](NOTES.md).\n", false},
        {"a part that never ends", "# T\n" + only + "text\n", false},
        {"an end without a start", "# T\n" + end, false},
    };
    for (const auto &c : cases) {
        const std::string dir = scratch_path(std::string("bad-readme-") + c.name);
        fs::create_directories(dir);
        std::ofstream(dir + "/README.md") << c.text;
        const Result r = package_docs(dir + "/README.md", dir + "/out");
        EXPECT_EQ(r.exit_status == 0, c.accepted) << c.name << ": " << r.err;
    }
}

} // namespace
