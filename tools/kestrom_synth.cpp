// SPDX-License-Identifier: GPL-2.0-or-later
// Writes a capture of realistic Kestrom traffic. See --help.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "command_line.h"
#include "kestrom_session.h"

using namespace kestrom::capture;
using kestrom::tools::Arguments;
using kestrom::tools::number;
using kestrom::tools::usage_error;
using kestrom::tools::UsageError;

namespace {

// The defaults in parentheses and the limits are plain text here. The defaults come from
// SessionOptions and most limits from the calls in parse(), so a change there has to be repeated
// in this text.
const char kUsage[] = R"(usage: kestrom_synth [options] --output FILE.pcap

Writes a capture of Kestrom Protocol XML sessions between a service and its
clients: TCP handshake, SvcWait and SvcInit, CltInit and CltReady, XML
requests and responses, a large XML document as a chunked transfer (32768-
byte chunks and a short last one), IDLE and WDOG keep-alives, an Error,
CltDone, SvcDone, a QUIT keep-alive and the TCP close. The same options and
seed always give the same file.

  -o, --output FILE        capture file to write (required)
  -c, --connections N      concurrent connections, their packets interleaved (1)
  -m, --messages N         XML data messages per connection (8)
      --size MIN[-MAX]     size of each XML data message in bytes (80-800)
      --document BYTES     size of the chunked XML document; 0 for none (100000)
      --document-every N   a document about every N messages; 0: one, midway (0)
      --mss N              TCP segment size, 1 to 65495 (1460)
      --seed N             seed of the random choices (1)
      --flags LIST         what the service announces, comma-separated from
                           read, write, config, encrypt, compress, or none
                           (read,write); encrypted or compressed connections
                           carry random bytes instead of XML
      --encrypted N        the last N connections also announce encryption
                           and compression (0)
      --user NAME          user name of the client (operator)
      --password TEXT      password of the client (Kx-2026!)
      --port N             service port (33234)
  -h, --help               this text
)";

// Cuts the list at its commas and ORs in one bit for each name, so order and repeats make no
// difference: "read,read" equals "read". Names must match exactly; a capital or a space after a
// comma makes the name unknown and throws UsageError.
std::uint32_t flags_of(const std::string &list)
{
    // Recognised only as the entire list: "read,none" reaches the loop, where "none" is an unknown
    // flag.
    if (list == "none")
        return 0;
    std::uint32_t flags = 0;
    std::size_t start = 0;
    // With <= rather than <, an empty last name is still looked at. For "read," the second pass
    // has start 5 and size 5, takes "" as the name and throws; an empty list throws in the same
    // way.
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        // The last name runs to the end of the list. start then becomes size + 1, which ends the
        // loop: "read,write" has size 10, and start goes 0, 5, 11.
        if (comma == std::string::npos)
            comma = list.size();
        const std::string name = list.substr(start, comma - start);
        if (name == "read")
            flags |= flag::kCanReadCard;
        else if (name == "write")
            flags |= flag::kCanWriteCard;
        else if (name == "config")
            flags |= flag::kServerConfig;
        else if (name == "encrypt")
            flags |= flag::kEncrypted;
        else if (name == "compress")
            flags |= flag::kCompressed;
        else
            throw UsageError("unknown flag '" + name + "' in --flags");
        start = comma + 1;
    }
    return flags;
}

// Fills output and help beside the options it returns. An option given twice keeps its last value,
// --flags included: the second list replaces the first and is not added to it.
SessionOptions parse(int argc, char **argv, std::string &output, bool &help)
{
    SessionOptions o;
    Arguments a(argc, argv);
    while (a.next()) {
        if (a.is_help()) {
            // Returns before the checks below the loop, so --help works without --output. The
            // caller must look at help before it uses output or the options.
            help = true;
            return o;
        }
        if (a.is({"-o", "--output"})) {
            output = a.value();
        } else if (a.is({"-c", "--connections"})) {
            o.connections = static_cast<unsigned>(a.number(1, 10000));
        } else if (a.is({"-m", "--messages"})) {
            o.messages = static_cast<unsigned>(a.number(0, 100000000));
        } else if (a.is({"--size"})) {
            // Kept in a variable because both halves and the error message need the text.
            const std::string value = a.value();
            const std::size_t dash = value.find('-');
            // Without a dash, find() gives npos and substr(0, npos) is the whole text, so "200"
            // sets both sizes to 200. "80-800" has its dash at 2 and gives 80 and 800.
            o.min_size = number("--size", value.substr(0, dash), 1, 65000);
            o.max_size = dash == std::string::npos
                             ? o.min_size
                             : number("--size", value.substr(dash + 1), 1, 65000);
            if (o.max_size < o.min_size)
                throw UsageError("--size MIN-MAX needs MIN <= MAX, not " + value);
        } else if (a.is({"--document"})) {
            o.document_size = a.number(0, 2000000);
        } else if (a.is({"--document-every"})) {
            o.document_every = static_cast<unsigned>(a.number(0, 100000000));
        } else if (a.is({"--mss"})) {
            o.mss = a.number(1, kMaxSegmentPayload);
        } else if (a.is({"--seed"})) {
            // ~0ULL is the largest unsigned long long, so the upper bound excludes no seed of that
            // type.
            o.seed = a.number(0, ~0ULL);
        } else if (a.is({"--flags"})) {
            o.flags = flags_of(a.value());
        } else if (a.is({"--encrypted"})) {
            o.encrypted_connections = static_cast<unsigned>(a.number(0, 10000));
        } else if (a.is({"--user"})) {
            o.user = a.value();
        } else if (a.is({"--password"})) {
            o.password = a.value();
        } else if (a.is({"--port"})) {
            // The bound 65535 is also the largest 16-bit value, so the cast loses nothing.
            o.port = static_cast<std::uint16_t>(a.number(1, 65535));
        } else {
            a.reject();
        }
    }
    // Also refuses an --output given with an empty name.
    if (output.empty())
        throw UsageError("--output FILE is required");
    // Options may come in any order: the two counts are compared at the end.
    if (o.encrypted_connections > o.connections)
        throw UsageError("--encrypted " + std::to_string(o.encrypted_connections) +
                         " is more than the " + std::to_string(o.connections) +
                         " connection(s) of --connections");
    return o;
}

} // namespace

// Keeps two kinds of failure apart: a bad command line ends through usage_error() with its status,
// while an exception during writing prints one line and returns 1.
int main(int argc, char **argv)
{
    std::string output;
    bool help = false;
    SessionOptions options;
    try {
        options = parse(argc, argv, output, help);
    } catch (const UsageError &e) {
        return usage_error("kestrom_synth", kUsage, e.what());
    }
    // Must come before the writing, since output may still be empty here.
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    try {
        const std::size_t pdus = write_session_capture(output, options);
        // The summary goes to standard error, as the failure message does; only the help text is
        // printed on standard output here.
        std::fprintf(stderr, "kestrom_synth: wrote %zu PDUs on %u connection(s) to %s\n", pdus,
                     options.connections, output.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrom_synth: %s\n", e.what());
        return 1;
    }
    return 0;
}
