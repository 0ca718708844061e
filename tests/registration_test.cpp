// SPDX-License-Identifier: GPL-2.0-or-later
// What the host reports of our registration: protocol, fields by filter
// name, value tables, the port, and the plugin itself.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "kestrom_pdu.h"
#include "tcp_connection.h"
#include "tshark_runner.h"

using namespace kestrom::capture;
using namespace kestrom::harness;

namespace {

// An empty text gives no lines, and a final newline adds no empty last entry: "a\nb\n" yields "a"
// and "b".
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Empty columns are kept, so a column's index is its place in the report: "a\t\tb" gives "a", "",
// "b". The result has at least one entry, even for an empty line, so index 0 can be read without a
// check.
std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    // The condition stores the next tab in `tab` before testing it, and the step moves `start`
    // just past that tab. The loop ends with `start` at the last column, which has no tab after
    // it.
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        out.push_back(line.substr(start, tab - start));
    // The text after the last tab, which is empty when the line ends in a tab.
    out.push_back(line.substr(start));
    return out;
}

// The plugins report pads its first column with spaces.
std::string trimmed(const std::string &s)
{
    // Only trailing spaces go; leading spaces and tabs stay. A string of nothing but spaces has no
    // last non-space, hence the npos case below.
    const std::size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? "" : s.substr(0, end + 1);
}

// Lines of a -G report whose column `column` equals `value`.
std::vector<std::string> report_lines(const std::string &report, std::size_t column,
                                      const std::string &value)
{
    // A fatal ASSERT needs a function returning void, so a bad exit status is recorded here and
    // the scan goes on with whatever was printed. Callers check the number of lines themselves.
    const Result r = tshark({"-G", report});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> out;
    for (const std::string &line : lines_of(r.out)) {
        const auto cols = split_tabs(line);
        // The size test must come first: lines with too few columns are skipped instead of being
        // indexed out of range. Trimming serves the comparison only; the line is returned with its
        // padding.
        if (cols.size() > column && trimmed(cols[column]) == value)
            out.push_back(line);
    }
    return out;
}

// Everything is text as the report prints it, because the fields test joins these members into a
// whole row and compares it exactly, label padding included.
struct ExpectedField {
    const char *label;
    const char *filter;
    const char *type;
    // The base for integer types, empty for strings, bytes and FT_NONE. For FT_BOOLEAN the report
    // puts a bit width here instead, so the flags with a mask have "32" and the plain booleans
    // "0".
    const char *display;
    const char *mask;
};

// The field table: labels with their padding, keyed by filter name (the
// host lists them in registration order, which this table need not follow).
const ExpectedField kFields[] = {
    {"Packet header", "kestrom.pdu", "FT_NONE", "", "0x0"},
    {"Type    ", "kestrom.pdu.typ", "FT_UINT32", "BASE_HEX", "0x0"},
    {"Sequence", "kestrom.pdu.seq", "FT_UINT32", "BASE_DEC", "0x0"},
    {"Length  ", "kestrom.pdu.len", "FT_UINT32", "BASE_DEC", "0x0"},
    {"Segment ", "kestrom.pdu.seg", "FT_UINT32", "BASE_DEC", "0x0"},
    {"Packet data  ", "kestrom.msg", "FT_NONE", "", "0x0"},
    {"Message Code", "kestrom.msg.code", "FT_UINT32", "BASE_HEX", "0x0"},
    {"Message Data", "kestrom.msg.data", "FT_NONE", "", "0x0"},
    {"Connect. flags", "kestrom.cnx.inf", "FT_UINT32", "BASE_HEX", "0x0"},
    {"Soft maj. rev.", "kestrom.sft.maj", "FT_BYTES", "", "0x0"},
    {"Soft min. rev.", "kestrom.sft.min", "FT_BYTES", "", "0x0"},
    {"Prot maj. rev.", "kestrom.prt.maj", "FT_BYTES", "", "0x0"},
    {"Prot min. rev.", "kestrom.prt.min", "FT_BYTES", "", "0x0"},
    {"Server build  ", "kestrom.bld.id", "FT_UINT32", "BASE_DEC", "0x0"},
    {"Date      (ln)", "kestrom.dat.len", "FT_UINT32", "BASE_DEC", "0x0"},
    {"Date          ", "kestrom.dat.val", "FT_STRING", "", "0x0"},
    {"Time      (ln)", "kestrom.tim.len", "FT_UINT32", "BASE_DEC", "0x0"},
    {"Time          ", "kestrom.tim.val", "FT_STRING", "", "0x0"},
    {"Software  (ln)", "kestrom.sft.len", "FT_UINT32", "BASE_DEC", "0x0"},
    {"Software      ", "kestrom.sft.nam", "FT_STRING", "", "0x0"},
    {"Card type (ln)", "kestrom.crd.len", "FT_UINT32", "BASE_DEC", "0x0"},
    {"Card type     ", "kestrom.crd.nam", "FT_STRING", "", "0x0"},
    {"User name (ln)", "kestrom.usr.len", "FT_UINT32", "BASE_DEC", "0x0"},
    {"User name     ", "kestrom.usr.nam", "FT_STRING", "", "0x0"},
    {"Password  (ln)", "kestrom.pwd.len", "FT_UINT32", "BASE_DEC", "0x0"},
    {"Password      ", "kestrom.pwd.nam", "FT_STRING", "", "0x0"},
    {"XML Header    ", "kestrom.xml.hdr", "FT_BOOLEAN", "0", "0x0"},
    {"XML Indented  ", "kestrom.xml.ind", "FT_BOOLEAN", "0", "0x0"},
    {"XML Characters", "kestrom.xml.enc", "FT_UINT32", "BASE_HEX", "0x0"},
    {"XML End line  ", "kestrom.xml.eol", "FT_UINT32", "BASE_HEX", "0x0"},
    {"XML major rev.", "kestrom.xml.maj", "FT_UINT16", "BASE_HEX", "0x0"},
    {"XML minor rev.", "kestrom.xml.min", "FT_UINT16", "BASE_HEX", "0x0"},
    {"Can read  card", "kestrom.crd.rd", "FT_BOOLEAN", "32", "0x1"},
    {"Can write card", "kestrom.crd.wr", "FT_BOOLEAN", "32", "0x2"},
    {"Server config.", "kestrom.svc.cnf", "FT_BOOLEAN", "32", "0x4"},
    {"Is Encrypted  ", "kestrom.msg.enc", "FT_BOOLEAN", "32", "0x10"},
    {"Is Compressed ", "kestrom.msg.cmp", "FT_BOOLEAN", "32", "0x20"},
    {"Error ID      ", "kestrom.err.num", "FT_UINT32", "BASE_DEC", "0x0"},
    {"Abstract      ", "kestrom.err.abs", "FT_STRING", "", "0x0"},
    {"Description   ", "kestrom.err.des", "FT_STRING", "", "0x0"},
    {"Data", "kestrom.data.bytes", "FT_BYTES", "", "0x0"},
    {"Data", "kestrom.data", "FT_STRING", "", "0x0"},
};

TEST(Registration, PluginIsListedAtItsVersion)
{
    // The file name is in column 0, the padded one, so the lookup relies on the trimming in
    // report_lines. The version and type below are compared untrimmed.
    const auto lines = report_lines("plugins", 0, "KestromXml.so");
    // Fatal, because lines[0] is read next; it also rejects a plugin that is listed twice.
    ASSERT_EQ(lines.size(), 1u);
    const auto cols = split_tabs(lines[0]);
    ASSERT_GE(cols.size(), 3u);
    EXPECT_EQ(cols[1], KESTROM_VERSION);
    EXPECT_EQ(cols[2], "dissector");
}

TEST(Registration, ProtocolNames)
{
    const auto lines = report_lines("protocols", 2, "ksmxml");
    ASSERT_EQ(lines.size(), 1u);
    // Later hosts add columns of their own after the three names.
    const auto cols = split_tabs(lines[0]);
    // Taking three columns is within range because report_lines matched on column 2. The
    // parentheses around the expected vector keep the commas in its braces from splitting the
    // macro's arguments.
    EXPECT_EQ(std::vector<std::string>(cols.begin(), cols.begin() + 3),
              (std::vector<std::string>{"Kestrom Protocol XML", "KESTROM_XML", "ksmxml"}));
}

TEST(Registration, FieldsByFilterNameWithExactLabels)
{
    // The host's rows for our protocol, by filter name; each name once.
    std::map<std::string, std::string> rows;
    // Column 4 of a field row is the protocol that owns the field; column 2, used as the key
    // below, is the filter name.
    for (const std::string &line : report_lines("fields", 4, "ksmxml")) {
        const auto cols = split_tabs(line);
        ASSERT_GE(cols.size(), 3u) << line;
        // On a duplicate, emplace keeps the first row and returns false, so the repeat is reported
        // and the remaining rows are still collected.
        EXPECT_TRUE(rows.emplace(cols[2], line).second) << cols[2] << " registered twice";
    }
    for (const ExpectedField &f : kFields) {
        // For kestrom.crd.rd this gives F, "Can read  card", kestrom.crd.rd, FT_BOOLEAN, ksmxml,
        // 32, 0x1 and "" with tabs between. The first piece must be a std::string, since two
        // character pointers cannot be added.
        const std::string expected = std::string("F\t") + f.label + "\t" + f.filter + "\t" +
                                     f.type + "\tksmxml\t" + f.display + "\t" + f.mask +
                                     "\t\"\""; // the host's form of an empty description
        const auto row = rows.find(f.filter);
        // A missing field is reported and skipped, so one run names all the missing ones and the
        // end iterator is not dereferenced.
        if (row == rows.end()) {
            ADD_FAILURE() << f.filter << " is not registered";
            continue;
        }
        EXPECT_EQ(row->second, expected) << f.filter;
        // Removing each row once it is matched leaves in `rows` just what the table does not
        // claim, which the set comparison below depends on. It comes last because it invalidates
        // `row`.
        rows.erase(row);
    }
    // The rest: the expert entries (the two warnings on data, then what the
    // decode says of damaged captures), which the host lists as fields, the
    // items of reassembled documents, and the note on a document too large
    // for the XML tree. A field in neither list fails here.
    const std::set<std::string> expected_rest = {"kestrom.warn.cast",
                                                 "kestrom.warn.zip",
                                                 "kestrom.warn.stream",
                                                 "kestrom.warn.magic",
                                                 "kestrom.warn.lost",
                                                 "kestrom.warn.cut",
                                                 "kestrom.warn.large",
                                                 "kestrom.note.repeated",
                                                 "kestrom.note.unreassembled",
                                                 "kestrom.warn.segments",
                                                 "kestrom.note.start",
                                                 "kestrom.warn.length",
                                                 "kestrom.warn.segment",
                                                 "kestrom.fragments",
                                                 "kestrom.fragment",
                                                 "kestrom.fragment.overlap",
                                                 "kestrom.fragment.overlap.conflicts",
                                                 "kestrom.fragment.multiple_tails",
                                                 "kestrom.fragment.too_long_fragment",
                                                 "kestrom.fragment.error",
                                                 "kestrom.fragment.count",
                                                 "kestrom.reassembled.in",
                                                 "kestrom.reassembled.length",
                                                 "kestrom.reassembled.data",
                                                 "kestrom.note.xml_tree"};
    std::set<std::string> rest;
    for (const auto &[filter, line] : rows)
        rest.insert(filter);
    // Equality works both ways: an entry that is registered but not listed fails, and so does one
    // that is listed but not registered.
    EXPECT_EQ(rest, expected_rest);
    // The lookups below use operator[], which would insert an empty row for a missing name;
    // splitting that gives a single column, and index 1 would be out of range. So this check has
    // to be fatal.
    ASSERT_TRUE(rows.count("kestrom.warn.cast") && rows.count("kestrom.warn.zip"));
    EXPECT_EQ(split_tabs(rows["kestrom.warn.cast"])[1], "Warning: CAST encrypted data");
    EXPECT_EQ(split_tabs(rows["kestrom.warn.zip"])[1], "Warning: ZIP compressed data");
}

TEST(Registration, ValueAndRangeTables)
{
    const auto lines = lines_of(tshark({"-G", "values"}).out);
    std::vector<std::string> ours;
    // The leading tab ties the match to the start of a column, so a label that merely mentions the
    // prefix further in is not picked up.
    for (const std::string &line : lines)
        if (line.find("\tkestrom.") != std::string::npos)
            ours.push_back(line);
    // V rows hold one value and its text, R rows a low and a high bound. The kestrom.pdu.seq
    // ranges meet without gap or overlap: DATA ends at 4294967292, and the three values left in 32
    // bits are IDLE, QUIT and WDOG. Some texts contain tabs themselves, so lines are compared
    // whole and not by column.
    const std::vector<std::string> expected = {
        "V\tkestrom.pdu.typ\t0x27832734\tHeader",
        "R\tkestrom.pdu.seq\t0\t4294967292\tDATA",
        "R\tkestrom.pdu.seq\t4294967293\t4294967293\tIDLE",
        "R\tkestrom.pdu.seq\t4294967294\t4294967294\tQUIT",
        "R\tkestrom.pdu.seq\t4294967295\t4294967295\tWDOG",
        "V\tkestrom.msg.code\t0x100000\tSvcWaitForClt   ",
        "V\tkestrom.msg.code\t0x100001\tSvcIsInitialized",
        "V\tkestrom.msg.code\t0x100003\tError           ",
        "V\tkestrom.msg.code\t0x200000\tCltIsInitialized",
        "V\tkestrom.msg.code\t0x200002\tCltIsReady      ",
        "V\tkestrom.msg.code\t0x100002\tSvcDone\t\t   ",
        "V\tkestrom.msg.code\t0x200001\tCltDone\t      ",
        "V\tkestrom.msg.code\t0x3000000\tMessage         ",
        "V\tkestrom.xml.enc\t0x0\tASCII",
        "V\tkestrom.xml.enc\t0x1\tUTF-8",
        "V\tkestrom.xml.enc\t0x2\tUTF-16",
        "V\tkestrom.xml.enc\t0x3\tUNICODE",
        "V\tkestrom.xml.eol\t0x0\tCR/LF",
        "V\tkestrom.xml.eol\t0x1\tCR",
    };
    // Unlike the field check, this one depends on order: moving an entry within a registered table
    // changes the report and must be repeated in the list above.
    EXPECT_EQ(ours, expected);
}

TEST(Registration, AttachedOnceToTcpPort33234)
{
    const auto lines = report_lines("decodes", 2, "ksmxml");
    // A second port, or another table naming the same dissector, would add a line and stop the
    // test here.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "tcp.port\t33234\tksmxml");
}

TEST(Registration, PreferencesPageHasNoSettings)
{
    const Result r = tshark({"-G", "defaultprefs"});
    // Fatal, because the two checks below look for absent text, and the empty output of a failed
    // run would satisfy them.
    ASSERT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.find("ksmxml."), std::string::npos);
    EXPECT_EQ(r.out.find("kestrom."), std::string::npos);
}

// A capture on a port of the user's choosing, decoded through "Decode As"
// (with the heuristic off, which would find it anyway).
TEST(Registration, DecodesAnotherPortByName)
{
    const std::string path = scratch_path("other_port.pcap");
    {
        // The inner scope destroys the connection and then the file before decode reads the path.
        PcapFile file(path);
        TcpConnection tcp(file, client_endpoint(1), service_endpoint(4000));
        tcp.open();
        // The three handshake frames come first, so this message is frame 4, the one both decodes
        // look at.
        tcp.send(Side::Client, message(1, code::kCltReady));
        tcp.close();
    }
    DecodeOptions no_heuristic;
    no_heuristic.extra_args = {"--disable-heuristic", "ksmxml_tcp"};
    const Decode plain = decode(path, no_heuristic);
    // The control: with no heuristic and no port mapping the frame stays plain TCP, so the result
    // of the second decode can be put down to the -d option.
    EXPECT_EQ(plain.frame(4).protocol_column, "TCP");

    DecodeOptions decode_as;
    // The heuristic stays off here too, leaving the port mapping as the only difference between
    // the two runs.
    decode_as.extra_args = {"-d", "tcp.port==4000,ksmxml", "--disable-heuristic", "ksmxml_tcp"};
    const Decode as = decode(path, decode_as);
    EXPECT_EQ(as.frame(4).protocol_column, "KSM XML");
    EXPECT_EQ(as.frame(4).info_column, "CltReady");
}

// Byte-literal filters on the data fields must run, not crash the host.
TEST(Registration, ByteLiteralFiltersOnDataFieldsRun)
{
    const std::string path = scratch_path("data.pcap");
    {
        PcapFile file(path);
        TcpConnection tcp(file, client_endpoint(1), service_endpoint());
        tcp.open();
        // The letters K and P are bytes 0x4b and 0x50, so the byte literal and the quoted text in
        // the filters below describe the same payload.
        tcp.send(Side::Client, message(1, code::kData, bytes_of("KP")));
        tcp.close();
    }
    for (const char *filter :
         {"kestrom.data.bytes == 4b:50", "kestrom.data == 4b:50", "kestrom.data == \"KP\""}) {
        // Only the exit status counts in this loop: a filter that is rejected or ends the host
        // abnormally fails, whether or not a frame matches.
        const Result r = tshark({"-r", path, "-Y", filter});
        EXPECT_EQ(r.exit_status, 0) << filter << ": " << r.err;
    }
    const Result text =
        tshark({"-r", path, "-Y", "kestrom.data == \"KP\"", "-T", "fields", "-e", "frame.number"});
    // One number is printed per matching frame, so this requires that the data frame matches and
    // that no handshake or closing frame does.
    EXPECT_EQ(text.out, "4\n");
}

} // namespace
