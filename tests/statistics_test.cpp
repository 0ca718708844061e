// SPDX-License-Identifier: GPL-2.0-or-later
// The statistics tree (tshark -z ksmxml,tree) of captures with known
// contents: every figure must match what was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <sstream>

#include "case_capture.h"
#include "session_expect.h"
#include "statistics_tree.h"
#include "kestrom_session.h"
#include "tshark_runner.h"

using namespace kestrom::capture;
using namespace kestrom::harness;

namespace {

using Node = StatNode;
using Figures = std::map<std::string, StatNode>;

// Returns a value, so it cannot use ASSERT, which needs a void function. After a failed run it
// records the failure and still parses whatever was printed.
Figures statistics_of(const std::string &capture, bool two_pass = false)
{
    std::vector<std::string> args = {"-r", capture, "-q", "-z", "ksmxml,tree"};
    if (two_pass)
        args.emplace_back("-2");
    const Result r = tshark(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return parse_statistics(r.out);
}

// Connection c of a capture whose connections open in order, as the tree
// names it: the host numbers TCP streams from 0 as they first appear.
std::string connection_label(unsigned c)
{
    // Clients are numbered from 1 and streams from 0, hence the + 1. A caller must open its
    // connections in the order of c, or the label names the wrong client.
    const Endpoint client = client_endpoint(c + 1);
    char stream[32];
    // The number is padded to ten places, so that labels sorted as text come out in the order of
    // their numbers: stream 2 before stream 10.
    std::snprintf(stream, sizeof stream, "TCP stream %10u: ", c);
    return stream + std::string("10.0.") + std::to_string(client.address[2]) + "." +
           std::to_string(client.address[3]) + ":" + std::to_string(client.port) +
           " - 10.1.0.1:33234";
}

// Count, average, minimum and maximum of payload sizes, as the tree prints them.
struct Sizes {
    // -1 marks a minimum and maximum not yet set, which works because sizes are not negative.
    // After adding 5 and then 3, min goes from -1 to 5 to 3, and max from -1 to 5 and stays there.
    long long count = 0, total = 0, min = -1, max = -1;
    void add(long long v)
    {
        ++count;
        total += v;
        min = min < 0 || v < min ? v : min;
        max = v > max ? v : max;
    }
    // Needs at least one size, or it would divide by zero. expected_figures creates its entries by
    // calling add, so none of them is empty.
    Node node() const
    {
        // The division is done in single precision and widened only for printing. A float holds
        // whole numbers exactly up to 16777216, so a larger total may be rounded, and the text
        // must carry that same rounding to match.
        char average[32];
        std::snprintf(average, sizeof average, "%.2f",
                      static_cast<double>(static_cast<float>(total) / static_cast<float>(count)));
        return {count, average, std::to_string(min), std::to_string(max), ""};
    }
};

// The name a message is counted under: its code, then its name.
std::string message_row(const SessionPdu &p)
{
    // "0x", eight digits and a space make 11 characters, so 16 leave room for the terminator.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x ", p.code);
    return code + expected_info(p);
}

// The figures a session must give, counted from its script.
Figures expected_figures(const SessionOptions &options)
{
    // Two kinds of row: counts for those that print a count alone, sizes for those with average,
    // minimum and maximum too. A key belongs to one of them, because the merge at the end lets an
    // entry of sizes replace one of counts.
    std::map<std::string, long long> counts;
    std::map<std::string, Sizes> sizes;
    const std::string by_connection = "PDUs by connection";
    for (unsigned c = 0; c < options.connections; ++c) {
        // Plays the script again without writing a file. The result matches the capture only if
        // equal options and an equal connection number give the same sequence of PDUs as the write
        // did.
        SessionScript script(options, c);
        SessionWrite write;
        const std::string conn = by_connection + "/" + connection_label(c);
        while (script.next(write)) {
            const bool service = write.from == Side::Service;
            for (const SessionPdu &p : write.pdus) {
                const auto payload = static_cast<long long>(p.payload);
                // A PDU adds its payload to three rows: the topic, its connection, and its
                // direction within that connection. This is done for all kinds of PDU, before they
                // are told apart.
                for (const std::string &key :
                     {by_connection, conn, conn + (service ? "/to the client" : "/to the service")})
                    sizes[key].add(payload);
                if (p.kind == SessionPdu::Kind::KeepAlive) {
                    ++counts["Keep-alives"];
                    ++counts["Keep-alives/" + expected_info(p)];
                } else if (p.kind == SessionPdu::Kind::Chunk) {
                    sizes["Chunks"].add(payload);
                    // Counting at the first chunk gives one transfer however many chunks it has.
                    if (p.chunk == 1) {
                        ++counts["Transfers"];
                        ++counts["Transfers/Completed"]; // the script finishes each one
                    }
                } else {
                    // The side comes from the write, not from the PDU, since a write belongs to
                    // one sender.
                    const std::string side =
                        std::string("Messages/From the ") + (service ? "service" : "client");
                    ++counts["Messages"];
                    ++counts[side];
                    ++counts[side + "/" + message_row(p)];
                    if (p.code == code::kError) {
                        // The script's Error carries the ID 1000 + c, so connection 2 gives "Error
                        // ID       1002: Request rejected". With several connections these are
                        // separate rows of one each, under a common "Errors".
                        char name[64];
                        std::snprintf(name, sizeof name, "Error ID %10u: Request rejected",
                                      1000 + c);
                        ++counts["Errors"];
                        ++counts[std::string("Errors/") + name];
                    }
                    if (p.code == code::kCltInit) {
                        ++counts["User names in CltInit"];
                        ++counts["User names in CltInit/" + options.user];
                    }
                    if (p.code == code::kSvcInit) {
                        // Encryption alone is told apart here. The options passed in must leave
                        // compression clear, because with it the tree uses another label.
                        const bool cast = (options.flags & flag::kEncrypted) != 0;
                        const std::string announced =
                            std::string("Announced in SvcInit/") +
                            (cast ? "CAST encrypted" : "Neither encrypted nor compressed");
                        ++counts["Announced in SvcInit"];
                        ++counts[announced];
                        ++counts[announced + "/" + connection_label(c)];
                    }
                }
            }
        }
    }
    // Made at the start, whatever the capture holds.
    for (const char *made :
         {"Messages/From the client", "Messages/From the service", "Errors", "Transfers/Cut short",
          "Transfers/Lost chunks", "Transfers/Not kept (over 16 MiB)"})
        counts[made] += 0;
    // Merges both kinds into nodes of one type. A row from counts gets its count and keeps the
    // other texts empty, as the tree prints nothing in those columns.
    Figures f;
    for (const auto &[key, n] : counts)
        f[key].count = n;
    for (const auto &[key, s] : sizes)
        f[key] = s.node();
    return f;
}

TEST(Statistics, SynthesisedSessionFiguresMatchWhatWasSent)
{
    SessionOptions o;
    o.connections = 3;
    o.messages = 14;
    // More than two full chunks of 32768 bytes, so that documents of this size cannot travel as
    // one chunk and the transfer rows are put to use.
    o.document_size = 70000;
    o.user = "alice";
    o.flags = flag::kCanReadCard | flag::kEncrypted;
    const std::string path = scratch_path("statistics.pcap");
    write_session_capture(path, o);
    const Figures expected = expected_figures(o);
    // Whole maps are compared, so a row the tree prints and the script does not predict fails as
    // surely as a wrong figure.
    EXPECT_EQ(statistics_of(path), expected);
    EXPECT_EQ(statistics_of(path, true), expected);
}

// Under every parent, the children count parts of it that do not overlap:
// their counts add up to at most the parent's, and so do their shares.
void expect_shares_of_parents(const std::vector<std::pair<std::string, StatNode>> &rows)
{
    std::map<std::string, long long> counts;
    std::map<std::string, double> shares;
    std::map<std::string, int> children;
    for (const auto &[path, node] : rows) {
        // ASSERT in a helper leaves the helper and not the test that called it. The failure is
        // still recorded.
        ASSERT_FALSE(node.percent.empty()) << path;
        // The last slash separates a row from its parent. A name with a slash of its own would be
        // filed under a parent that does not exist.
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            continue; // a topic: the host prints 100% for each
        const std::string parent = path.substr(0, slash);
        counts[parent] += node.count;
        // The share is printed like "14.29%", and the sign is cut off before the number is read.
        shares[parent] += std::stod(node.percent.substr(0, node.percent.find('%')));
        ++children[parent];
    }
    // Collected in a loop of its own, so the check does not depend on a parent being printed
    // before its children. A parent without a row of its own makes at() throw below.
    std::map<std::string, long long> parent_count;
    for (const auto &[path, node] : rows)
        parent_count[path] = node.count;
    // The allowance for shares grows with the number of children. Seven equal ones are 14.2857%
    // each and print as 14.29, which adds up to 100.03, within the limit of 100.035.
    for (const auto &[parent, sum] : counts) {
        EXPECT_LE(sum, parent_count.at(parent)) << parent;
        // each share is rounded to 0.01
        EXPECT_LE(shares.at(parent), 100.0 + 0.005 * children.at(parent)) << parent;
    }
}

TEST(Statistics, ChildrenNeverAddUpPastTheirParent)
{
    SessionOptions o;
    o.connections = 4;
    o.messages = 6;
    o.document_size = 40000;
    o.flags = flag::kEncrypted | flag::kCompressed;
    const std::string path = scratch_path("percentages.pcap");
    write_session_capture(path, o);
    const Result r = tshark({"-r", path, "-q", "-z", "ksmxml,tree"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Uses statistics_rows because the shares are needed; the nodes that parse_statistics gives
    // are compared elsewhere with the percentage left empty.
    expect_shares_of_parents(statistics_rows(r.out));
}

// Errors are listed in the order of their IDs, from the lowest.
TEST(Statistics, ErrorsInOrderOfTheirIds)
{
    CaseCapture cap("errors.pcap");
    TcpConnection &t = cap.connection();
    // Sent out of order, with values that expose a wrong sort: as plain text 1000 would come
    // before 7, and as a signed number 4294967295 would be -1 and come first.
    for (std::uint32_t id : {4711U, 7U, 1000U, 65536U, 999U, 4294967295U})
        cap.send(t, Side::Service, message(id, code::kError, error_body(id, "Rejected", "")));
    const Result r = tshark({"-r", cap.finish(), "-q", "-z", "ksmxml,tree"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> printed;
    // rfind with position 0 tests for a prefix. The slash in it leaves out the topic row "Errors",
    // and the 7 characters dropped below are that prefix.
    for (const auto &[path, node] : statistics_rows(r.out))
        if (path.rfind("Errors/", 0) == 0)
            printed.push_back(path.substr(7));
    const std::vector<std::string> expected = {
        "Error ID          7: Rejected", "Error ID        999: Rejected",
        "Error ID       1000: Rejected", "Error ID       4711: Rejected",
        "Error ID      65536: Rejected", "Error ID 4294967295: Rejected"};
    EXPECT_EQ(printed, expected);
}

// A body that its PDU ends early gives the statistics what it holds whole:
// an Error ID without its Abstract is counted with an empty one, a user name
// cut short not at all. The same without a tree, with one whose body items
// a filter asks for, and in two passes.
TEST(Statistics, ShortBodiesCountWhatTheyHoldWhole)
{
    CaseCapture cap("short_bodies.pcap");
    // Works on its own copy. The size must not exceed that of the body, since resize would then
    // add zero bytes instead of cutting.
    const auto cut = [](Bytes body, std::size_t size) {
        body.resize(size);
        return body;
    };
    const Bytes whole_error = error_body(45, "Rejected", "Not now", bytes_of("<a/>"));
    // One ID per place where a body can end. 41 has no whole ID and must not be counted. 42 and 43
    // have the ID but no whole Abstract, so they appear with an empty one. From 44 on the Abstract
    // is complete and is shown.
    const std::vector<std::pair<std::uint32_t, Bytes>> errors = {
        {41, cut(error_body(41, "Rejected", ""), 2)},  // half an ID
        {42, cut(error_body(42, "Rejected", ""), 4)},  // the ID alone
        {43, cut(error_body(43, "Rejected", ""), 20)}, // part of the Abstract
        {44, cut(error_body(44, "Rejected", ""), 36)}, // no Description
        {45, whole_error},
    };
    for (const auto &[id, body] : errors) {
        // A connection for each body, so a short one cannot disturb how the next is read.
        TcpConnection &t = cap.connection();
        cap.send(t, Side::Service, message(id, code::kError, body));
    }
    CltInit carol, dave;
    carol.user = "carol";
    dave.user = "dave";
    // carol is cut after the length and three letters, so the name is not whole and gives no row.
    // dave has the length and all four letters, then half of the password length, so the name
    // counts although the body is cut.
    for (const Bytes &body :
         {cut(clt_init_body(carol), 4 + 3), cut(clt_init_body(dave), 4 + 4 + 2)}) {
        TcpConnection &t = cap.connection();
        cap.send(t, Side::Client, message(1, code::kCltInit, body));
    }
    const std::string capture = cap.finish();

    // The second view names body fields in its filter so that the host has to build them. The "||
    // frame" is true for all frames, so the filter changes what is built and not which frames are
    // kept.
    const std::vector<std::vector<std::string>> views = {
        {"-r", capture, "-q", "-z", "ksmxml,tree"},
        {"-r", capture, "-q", "-Y", "kestrom.err.abs || kestrom.usr.nam || frame", "-z",
         "ksmxml,tree"},
        {"-r", capture, "-2", "-q", "-z", "ksmxml,tree"},
    };
    // An empty Abstract leaves the label ending at its colon.
    const std::vector<std::string> expected = {
        "Errors",
        "Errors/Error ID         42:",
        "Errors/Error ID         43:",
        "Errors/Error ID         44: Rejected",
        "Errors/Error ID         45: Rejected",
        "User names in CltInit",
        "User names in CltInit/dave",
    };
    for (const Result &r : tshark_all(views)) {
        ASSERT_EQ(r.exit_status, 0) << r.err;
        std::vector<std::string> printed;
        // No slash in these prefixes, so the two topic rows are taken along with their items.
        for (const auto &[path, node] : statistics_rows(r.out))
            if (path.rfind("Errors", 0) == 0 || path.rfind("User names in CltInit", 0) == 0)
                printed.push_back(path);
        EXPECT_EQ(printed, expected) << r.out;
        const Figures figures = parse_statistics(r.out);
        // IDs 42 to 45 make four, since 41 was never read whole. Of the two user names only dave's
        // counts.
        EXPECT_EQ(figures.at("Errors").count, 4);
        EXPECT_EQ(figures.at("User names in CltInit").count, 1);
    }
}

// Transfers that a whole message, a keep-alive or the end of the capture
// ends early are cut short; one that reaches its last chunk is complete.
TEST(Statistics, TransfersCutShortAreCounted)
{
    CaseCapture cap("cut_transfers.pcap");
    TcpConnection &t = cap.connection();
    // The first chunk carries the 4-byte message code before the data, so this much data fills it
    // to exactly kFullChunk.
    const Bytes full(kFullChunk - 4, 'x');
    // The first of 3 chunks. The message after it ends the transfer while two are still due.
    cap.send(t, Side::Service, chunk(1, 3, first_chunk_payload(code::kData, full)));
    cap.send(t, Side::Service, message(2, code::kSvcDone));
    // Both of 2 chunks: the one transfer here that completes.
    cap.send(t, Side::Service, chunk(3, 2, first_chunk_payload(code::kData, full)));
    cap.send(t, Side::Service, chunk(3, 2, bytes_of("end")));
    // The first of 4 chunks, ended by the keep-alive that follows.
    cap.send(t, Side::Service, chunk(4, 4, first_chunk_payload(code::kData, full)));
    cap.send(t, Side::Service, keepalive_pdu(keepalive::kIdle));
    // The first of 9 chunks, with nothing after it. The tree must settle this one when the capture
    // ends.
    cap.send(t, Side::Service, chunk(5, 9, first_chunk_payload(code::kData, full)));
    const std::string capture = cap.finish();
    const Figures f = statistics_of(capture);
    // Four full chunks and one of 3 bytes: 4 * 32768 + 3 = 131075, and a fifth of that is 26215.
    EXPECT_EQ(f.at("Chunks"), (Node{5, "26215.00", "3", "32768", ""}));
    EXPECT_EQ(f.at("Transfers").count, 4);
    EXPECT_EQ(f.at("Transfers/Completed").count, 1);
    EXPECT_EQ(f.at("Transfers/Cut short").count, 3);

    // Trees of one run count apart: a second one, filtered or not, changes
    // neither's figures.
    const Result r = tshark({"-r", capture, "-q", "-z", "ksmxml,tree", "-z",
                             "ksmxml,tree,kestrom.pdu.seq != 5", "-z", "ksmxml,tree"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> trees;
    // Splits the output at the heading that starts each tree. The last piece runs to the end of
    // the output, and setting at to npos then ends the loop.
    for (std::size_t at = r.out.find("Topic / Item"); at != std::string::npos;) {
        const std::size_t next = r.out.find("Topic / Item", at + 1);
        trees.push_back(r.out.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    // Must hold before the loop below, which uses the position of a tree to index the expected
    // figures.
    ASSERT_EQ(trees.size(), 3u) << r.out;
    struct Expected {
        long long transfers, completed, cut_short;
    };
    // The filtered tree is the middle one, whichever order tshark prints them in.
    const Expected expected[] = {{4, 1, 3}, {3, 1, 2}, {4, 1, 3}};
    for (std::size_t i = 0; i < trees.size(); ++i) {
        const Figures tree = parse_statistics(trees[i]);
        EXPECT_EQ(tree.at("Transfers").count, expected[i].transfers) << trees[i];
        EXPECT_EQ(tree.at("Transfers/Completed").count, expected[i].completed) << trees[i];
        EXPECT_EQ(tree.at("Transfers/Cut short").count, expected[i].cut_short) << trees[i];
    }
}

// Three connections with a known mix of everything the tree counts: each
// topic and each item must be printed where a reader looks for it, topics
// in their fixed order and items in their natural order (codes and IDs
// ascending, connections as they appeared), with the counts sent.
TEST(Statistics, KnownCaptureReadsTopToBottom)
{
    CaseCapture cap("known.pcap");
    const Side svc = Side::Service, clt = Side::Client;
    const Bytes full(kFullChunk - 4, 'x');
    const Bytes xml = bytes_of("<ok/>");

    // Stream 0: a plain session with one complete transfer.
    TcpConnection &a = cap.connection();
    SvcInit plain;
    CltInit alice;
    // The first argument is the PDU's sequence number, and it goes up through the stream across
    // messages and chunks alike.
    cap.send(a, svc, message(1, code::kSvcWait));
    cap.send(a, svc, message(2, code::kSvcInit, svc_init_body(plain)));
    cap.send(a, clt, message(3, code::kCltInit, clt_init_body(alice)));
    cap.send(a, clt, message(4, code::kData, xml));
    // A second document from the client, so the count of its DATA row differs from the service's
    // on this stream.
    cap.send(a, clt, message(5, code::kData, xml));
    cap.send(a, svc, message(6, code::kData, xml));
    // All three chunks arrive, and this is the one transfer of the capture that completes.
    cap.send(a, svc, chunk(7, 3, first_chunk_payload(code::kData, full)));
    cap.send(a, svc, chunk(8, 3, Bytes(kFullChunk, 'y')));
    cap.send(a, svc, chunk(9, 3, bytes_of("end")));
    cap.send(a, clt, keepalive_pdu(keepalive::kWdog));
    cap.send(a, clt, keepalive_pdu(keepalive::kIdle));
    cap.send(a, clt, keepalive_pdu(keepalive::kIdle));
    cap.send(a, svc, message(10, code::kError, error_body(1000, "Rejected", "")));
    cap.send(a, clt, message(11, code::kCltDone));
    cap.send(a, svc, message(12, code::kSvcDone));

    // Stream 1: encrypted and compressed; a transfer cut short by a message,
    // one that loses its middle chunk.
    TcpConnection &b = cap.connection();
    SvcInit both;
    both.flags = flag::kEncrypted | flag::kCompressed;
    CltInit bob;
    bob.user = "bob";
    cap.send(b, svc, message(1, code::kSvcInit, svc_init_body(both)));
    cap.send(b, clt, message(2, code::kCltInit, clt_init_body(bob)));
    // One chunk of 3, ended by the DATA message that comes next.
    cap.send(b, svc, chunk(3, 3, first_chunk_payload(code::kData, full)));
    cap.send(b, svc, message(4, code::kData, xml));
    cap.send(b, svc, chunk(5, 3, first_chunk_payload(code::kData, full)));
    // The gap is as long as the missing chunk, header included, so the PDU after it still starts
    // at the right place in the stream. That chunk can no longer be numbered, and its transfer
    // counts as having lost chunks.
    b.lose(svc, chunk(6, 3, Bytes(kFullChunk, 'y')).size());
    cap.send(b, svc, chunk(7, 3, bytes_of("end")));
    cap.send(b, clt, keepalive_pdu(keepalive::kQuit));
    // IDs 65536 and 7 come after the 1000 of stream 0, so the order in which they were sent is not
    // the ascending order wanted in the tree.
    cap.send(b, svc, message(8, code::kError, error_body(65536, "Rejected", "")));
    cap.send(b, svc, message(9, code::kError, error_body(7, "Rejected", "")));

    // Stream 2: encrypted; a transfer over 16 MiB; two odd PDUs.
    TcpConnection &c = cap.connection();
    SvcInit cast;
    cast.flags = flag::kEncrypted;
    cap.send(c, svc, message(1, code::kSvcInit, svc_init_body(cast)));
    cap.send(c, clt, message(2, code::kCltInit, clt_init_body(alice)));
    // Still a message: it is counted on the client's side in a row of its own.
    cap.send(c, clt, pdu(3, 1, bytes_of("ab"))); // too short for a code
    // Counted with the keep-alives, under the row for those without a code.
    cap.send(c, clt, pdu(12, 1, {}));            // Length 0, no keep-alive code
    constexpr unsigned kChunks = 16 * 32 + 2;    // just over 16 MiB of body
    // A chunk of 32768 bytes and its 16-byte header fit in one segment of 65000, which keeps the
    // number of frames in this long transfer low.
    cap.send_mss(c, svc, chunk(4, kChunks, first_chunk_payload(code::kData, full)), 65000);
    // Sends chunks 2 to 513. With the first they are 513 full ones, and the last adds 3 bytes: 513
    // * 32768 - 4 + 3 = 16809983 bytes of body, against 16777216 in 16 MiB.
    for (unsigned k = 2; k < kChunks; ++k)
        cap.send_mss(c, svc, chunk(4, kChunks, Bytes(kFullChunk, ' ')), 65000);
    cap.send(c, svc, chunk(4, kChunks, bytes_of("end")));
    const std::string path = cap.finish();

    // The labels are numbered by the order in which the connections were opened above.
    const std::string s0 = connection_label(0), s1 = connection_label(1), s2 = connection_label(2);
    // A vector and not a map, because the order of the rows is part of what is tested. The sums
    // can be checked by stream: messages 9 + 5 + 3 = 17, chunks 3 + 3 + 514 = 520, keep-alives 3 +
    // 1 + 1 = 5. The four transfers end in four different ways, one each.
    const std::vector<std::pair<std::string, long long>> expected = {
        {"Messages", 17},
        {"Messages/From the client", 7},
        {"Messages/From the client/0x00200000 CltInit", 3},
        {"Messages/From the client/0x00200001 CltDone", 1},
        {"Messages/From the client/0x03000000 DATA", 2},
        {"Messages/From the client/Too short for a code", 1},
        {"Messages/From the service", 10},
        {"Messages/From the service/0x00100000 SvcWait", 1},
        {"Messages/From the service/0x00100001 SvcInit", 3},
        {"Messages/From the service/0x00100002 SvcDone", 1},
        {"Messages/From the service/0x00100003 ERROR", 3},
        {"Messages/From the service/0x03000000 DATA", 2},
        {"Chunks", 3 + 3 + kChunks},
        {"Chunks/Not numbered (after a loss)", 1},
        {"Transfers", 4},
        {"Transfers/Completed", 1},
        {"Transfers/Cut short", 1},
        {"Transfers/Lost chunks", 1},
        {"Transfers/Not kept (over 16 MiB)", 1},
        {"Keep-alives", 5},
        {"Keep-alives/IDLE", 2},
        {"Keep-alives/QUIT", 1},
        {"Keep-alives/WDOG", 1},
        {"Keep-alives/Without a keep-alive code", 1},
        {"Errors", 3},
        {"Errors/Error ID          7: Rejected", 1},
        {"Errors/Error ID       1000: Rejected", 1},
        {"Errors/Error ID      65536: Rejected", 1},
        {"PDUs by connection", 17 + 3 + 3 + kChunks + 5},
        {"PDUs by connection/" + s0, 15},
        {"PDUs by connection/" + s0 + "/to the client", 8},
        {"PDUs by connection/" + s0 + "/to the service", 7},
        {"PDUs by connection/" + s1, 9},
        {"PDUs by connection/" + s1 + "/to the client", 7},
        {"PDUs by connection/" + s1 + "/to the service", 2},
        {"PDUs by connection/" + s2, 3 + kChunks + 1},
        {"PDUs by connection/" + s2 + "/to the client", 1 + kChunks},
        {"PDUs by connection/" + s2 + "/to the service", 3},
        {"Announced in SvcInit", 3},
        {"Announced in SvcInit/CAST encrypted", 1},
        {"Announced in SvcInit/CAST encrypted/" + s2, 1},
        {"Announced in SvcInit/CAST encrypted and ZIP compressed", 1},
        {"Announced in SvcInit/CAST encrypted and ZIP compressed/" + s1, 1},
        {"Announced in SvcInit/Neither encrypted nor compressed", 1},
        {"Announced in SvcInit/Neither encrypted nor compressed/" + s0, 1},
        {"User names in CltInit", 3},
        {"User names in CltInit/alice", 2},
        {"User names in CltInit/bob", 1},
    };
    for (const bool two_pass : {false, true}) {
        std::vector<std::string> args = {"-r", path, "-q", "-z", "ksmxml,tree"};
        if (two_pass)
            args.emplace_back("-2");
        const Result r = tshark(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        // statistics_rows keeps the rows in printed order, which a Figures map would lose by
        // sorting them.
        const auto rows = statistics_rows(r.out);
        std::vector<std::pair<std::string, long long>> printed;
        printed.reserve(rows.size());
        for (const auto &[row, node] : rows)
            printed.emplace_back(row, node.count);
        EXPECT_EQ(printed, expected) << (two_pass ? "two passes" : "one pass");
        // Checks the shares on this capture as well, where rows such as the PDUs by connection are
        // nested two deep.
        expect_shares_of_parents(rows);
    }
}

// Both ends on the protocol's port, one connection whose client speaks
// first and one whose service does: their addresses alone tell the ends
// apart, and each message is counted on the side that sent it.
TEST(Statistics, EndsOnTheSamePortAreToldApart)
{
    CaseCapture cap("same-port.pcap");
    const Side svc = Side::Service, clt = Side::Client;
    const Bytes xml = bytes_of("<ok/>");
    // A deque leaves its elements where they are when another is added at the end, so the first
    // connection is not moved after it has been opened.
    std::deque<TcpConnection> tcp;
    for (unsigned n : {1U, 2U}) {
        Endpoint client = client_endpoint(n);
        // Replaces the client's usual port with the service's. With equal ports on both ends, the
        // port can no longer tell who is who, and this is why the connections are built by hand on
        // the capture's file.
        client.port = kServicePort;
        tcp.emplace_back(cap.file(), client, service_endpoint(), 0x1000'0000U * n);
        // Both connections are opened before any message is sent, and the messages then use them
        // by index.
        tcp.back().open();
    }
    CltInit alice;
    alice.user = "alice";
    const SvcInit plain;
    // In the first connection the client speaks first, with its CltInit.
    cap.send(tcp[0], clt, message(1, code::kCltInit, clt_init_body(alice)));
    cap.send(tcp[0], svc, message(2, code::kSvcInit, svc_init_body(plain)));
    cap.send(tcp[0], clt, message(3, code::kData, xml));
    cap.send(tcp[0], svc, message(4, code::kData, xml));
    cap.send(tcp[0], clt, message(5, code::kData, xml));
    // In the second the service speaks first. A rule that takes the first speaker for the client
    // would get this one the wrong way round.
    cap.send(tcp[1], svc, message(1, code::kSvcInit, svc_init_body(plain)));
    cap.send(tcp[1], clt, message(2, code::kCltInit, clt_init_body(alice)));
    cap.send(tcp[1], svc, message(3, code::kData, xml));
    cap.send(tcp[1], clt, message(4, code::kData, xml));
    cap.send(tcp[1], svc, message(5, code::kSvcDone));
    const std::string path = cap.finish();

    for (const bool two_pass : {false, true}) {
        const Figures tree = statistics_of(path, two_pass);
        // The client sends three messages on the first connection and two on the second, the
        // service two and three, so both total 5. The rows for the single codes are what would
        // reveal swapped sides.
        const std::vector<std::pair<std::string, long long>> expected = {
            {"Messages/From the client", 5},
            {"Messages/From the client/0x00200000 CltInit", 2},
            {"Messages/From the client/0x03000000 DATA", 3},
            {"Messages/From the service", 5},
            {"Messages/From the service/0x00100001 SvcInit", 2},
            {"Messages/From the service/0x00100002 SvcDone", 1},
            {"Messages/From the service/0x03000000 DATA", 2},
        };
        for (const auto &[row, count] : expected) {
            // at() throws on a row that is not there, so its presence is asserted first, which
            // also prints the name of the row.
            ASSERT_EQ(tree.count(row), 1U) << row;
            EXPECT_EQ(tree.at(row).count, count) << row << (two_pass ? ", two passes" : "");
        }
    }
}

} // namespace
