// SPDX-License-Identifier: GPL-2.0-or-later
// Writes a synthesised session with structure-aware damage, for fuzzing:
// header fields, length prefixes and chunk counts rewritten, PDUs cut short,
// segments split at random places, PDUs spliced in from elsewhere; and TCP
// damage: segments lost, repeated, reordered or overlapping, a connection
// whose start the capture missed. Only the even-numbered connections are
// damaged; the others are left as they were, and the same seed with no
// damage writes the same session, so that their decode can be compared.
// See --help.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <stdexcept>
#include <string>

#include "command_line.h"
#include "kestrom_session.h"

using namespace kestrom::capture;
using kestrom::tools::Arguments;
using kestrom::tools::usage_error;
using kestrom::tools::UsageError;

namespace {

// main plays several SessionScripts interleaved into one PcapFile. Each write is cut into its
// PDUs, which a Mutator may damage on even-numbered connections, then joined again and cut into
// segments of random size. Segments of a damaged connection go through a DamagedSender, the others
// straight to their TcpConnection. Separate random states drive the interleaving, the segment
// sizes of each connection, the PDU damage and the TCP damage, so a draw added to one does not
// shift the others.
const char kUsage[] =
    R"(usage: kestrom_mutate --output FILE [--seed N] [--shape NAME] [--rate R] [--tcp-damage R]

Writes a synthesised session with structure-aware damage, for fuzzing. Only
the even-numbered connections are damaged; the same seed with no damage
writes the same session. Prints the number of PDUs written, how many were
changed, and the client ports of the connections left whole.

      --output FILE        capture file to write (required)
      --seed N             seed of the session and of the damage (1)
      --shape NAME         single, many, flags, chunks or errors (single)
      --rate R             PDUs damaged, per thousand (100)
      --tcp-damage R       segments damaged, per thousand (0)
  -h, --help               this text
)";

// The names the command line accepts. Each needs a branch in shape_options: a name present only
// here would pass the parser and then fail there with status 1 instead of 2.
const char *const kShapes[] = {"single", "many", "flags", "chunks", "errors"};

// Session shapes that reach different parts of the decoder.
SessionOptions shape_options(const std::string &shape, std::uint64_t seed)
{
    // Defaults that a branch below may replace; many, for example, keeps the 70000-byte document
    // but lowers the messages from 400 to 120.
    SessionOptions o;
    o.seed = seed;
    o.messages = 400;
    o.document_size = 70000;
    o.document_every = 10;
    if (shape == "single") {
        // The only connection is number 0, which is damaged, so this shape prints no ports of
        // whole connections.
        o.connections = 1;
    } else if (shape == "many") {
        // Connections 0, 2 and 4 are damaged; 1, 3 and 5 stay whole for comparison.
        o.connections = 6;
        o.messages = 120;
    } else if (shape == "flags") {
        o.connections = 2;
        o.flags = flag::kCanReadCard | flag::kEncrypted | flag::kCompressed;
    } else if (shape == "chunks") {
        o.connections = 2;
        o.messages = 60;
        o.document_size = 200000;
        o.document_every = 4;
    } else if (shape == "errors") {
        o.connections = 3;
        o.min_size = 1;
        o.max_size = 40;
    } else {
        throw std::invalid_argument("unknown shape '" + shape + "'");
    }
    return o;
}

// Small counts and values at the edges of 15, 16, 31 and 32 bits are among these, where arithmetic
// on lengths and counts tends to wrap or change sign. interesting() sizes its draw from the array,
// so entries can be added freely, though that changes what a given seed produces.
const std::uint32_t kInteresting[] = {0,          1,          2,          3,          4,
                                      0x7FFF,     0x8000,     0xFFFF,     0x10000,    0x7FFFFFFF,
                                      0x80000000, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF, 0x00100001,
                                      0x00200000, 0x00100003, 0x03000000, 0x27832734};

// A random state with a damage rate, used twice by main: one instance damages PDUs, the other only
// supplies the decisions of the DamagedSenders and of the missed starts. All draws of an instance
// come from the one state, so adding, removing or reordering a draw changes all the damage after
// it for the same seed.
class Mutator {
public:
    Mutator(std::uint64_t seed, unsigned rate) : rng_(seed), rate_(rate) {}
    unsigned rate() const { return rate_; }

    std::uint64_t next() { return splitmix64(rng_); }
    // The remainder runs from 0 to 999, so a rate of 0 never hits, 1000 always does and 100 hits
    // about one time in ten. A draw is used up even at rate 0.
    bool chance(unsigned per_thousand) { return next() % 1000 < per_thousand; }
    std::uint32_t interesting() { return kInteresting[next() % std::size(kInteresting)]; }

    // Returns whether the PDU was changed.
    bool mutate(Bytes &pdu)
    {
        if (!chance(rate_))
            return false;
        // Eight equally likely outcomes, with 7 falling to default. Cases 0 to 3 overwrite one of
        // the four header words, at offsets 0, 4, 8 and 12.
        switch (next() % 8) {
        case 0: put_le32(pdu, 8, interesting()); break;  // Length
        case 1: put_le32(pdu, 12, interesting()); break; // Segment (chunk count)
        case 2: put_le32(pdu, 4, interesting()); break;  // Sequence
        case 3: put_le32(pdu, 0, static_cast<std::uint32_t>(next())); break; // magic
        case 4:                                                              // a word of the body
            // The offset can be any byte from 16 to the last, not just a word boundary. In a PDU
            // of 24 bytes it lies between 16 and 23, and at 22 only the two low bytes of the value
            // are written.
            if (pdu.size() > 20)
                put_le32(pdu, 16 + next() % (pdu.size() - 16), interesting());
            break;
        // The new size runs from 0 to the full size, so the PDU may vanish altogether or keep its
        // length.
        case 5: pdu.resize(next() % (pdu.size() + 1)); break; // cut short
        case 6:                                               // flip bytes
            // Flips one bit up to four times; the same bit drawn twice is restored. The test for
            // an empty PDU keeps the remainder from dividing by zero.
            for (int i = 0; i < 4 && !pdu.empty(); ++i)
                pdu[next() % pdu.size()] ^= static_cast<std::uint8_t>(1U << (next() % 8));
            break;
        default: // splice a PDU seen before
            // The candidates can include this very PDU, since main calls remember before mutate.
            if (!seen_.empty())
                pdu = seen_[next() % seen_.size()];
            break;
        }
        // True means that a case was drawn, even if it left the bytes as they were, as case 4 does
        // with a PDU of 20 bytes or fewer.
        return true;
    }

    // Keeps the latest 64 PDUs of at most 4096 bytes each, which bounds the store at 256 KiB of
    // PDU data. main calls it before mutate, so what gets spliced in later is an undamaged PDU,
    // possibly from another connection.
    void remember(const Bytes &pdu)
    {
        if (pdu.size() > 4096)
            return;
        seen_.push_back(pdu);
        if (seen_.size() > 64)
            seen_.pop_front();
    }

private:
    // Writes the low byte first and stops at the end of the buffer, so it never makes a PDU longer
    // and does nothing to an empty one.
    static void put_le32(Bytes &b, std::size_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4 && at + i < b.size(); ++i)
            b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }

    std::uint64_t rng_;
    unsigned rate_;
    std::deque<Bytes> seen_;
};

// Sends the segments of one direction of a damaged connection: some lost,
// repeated, held back behind the next one, or sent again overlapping.
class DamagedSender {
public:
    // Keeps references only, so the connection and the Mutator must outlive the sender and stay
    // where they are in memory.
    DamagedSender(TcpConnection &tcp, Mutator &m) : tcp_(tcp), m_(m) {}

    void send(Side from, const Bytes &segment)
    {
        Held &held = held_[from == Side::Client ? 0 : 1];
        // Read before anything is sent or lost, because the repeat, the held segment and the
        // overlap all need the place where this segment starts.
        const std::uint32_t seq = tcp_.next_sequence(from);
        if (m_.chance(m_.rate())) {
            switch (m_.next() % 4) {
            // Returns before the flush at the end, so a segment already held back stays held past
            // this one.
            case 0: tcp_.lose(from, segment.size()); return;
            case 1: // sent twice
                tcp_.send(from, segment);
                tcp_.send_at(from, seq, segment);
                break;
            case 2: // held back behind the next segment
                // There is one slot per direction. Whatever it still holds must go out first, or
                // storing the new segment would overwrite it.
                flush(from);
                held.seq = seq;
                held.bytes = segment;
                tcp_.lose(from, segment.size());
                return;
            default: // the last bytes of the previous segment again, with these
                if (!last_[from == Side::Client ? 0 : 1].empty()) {
                    Bytes overlap = last_[from == Side::Client ? 0 : 1];
                    // Between 1 and all of the previous segment's bytes are repeated. If that
                    // segment had 100 bytes, keep is 30 and the new one has 50 bytes at sequence
                    // 1100, then 80 bytes go out at 1070.
                    const std::size_t keep = 1 + m_.next() % overlap.size();
                    overlap.erase(overlap.begin(),
                                  overlap.end() - static_cast<std::ptrdiff_t>(keep));
                    append(overlap, segment);
                    // An overlap too large for one segment is dropped, and the segment goes out
                    // plainly below, as it does when there is no previous segment.
                    if (overlap.size() <= kMaxSegmentPayload) {
                        tcp_.send_at(from, seq - static_cast<std::uint32_t>(keep), overlap);
                        last_[from == Side::Client ? 0 : 1] = segment;
                        flush(from);
                        return;
                    }
                }
                tcp_.send(from, segment);
                break;
            }
        } else {
            tcp_.send(from, segment);
        }
        last_[from == Side::Client ? 0 : 1] = segment;
        // Sending the held segment after the one just sent is what puts the two out of order.
        flush(from);
    }

    // Does nothing when the slot is empty, so it can be called at any time. main calls it for both
    // sides before closing a connection; otherwise a segment held at the end would be lost.
    void flush(Side from)
    {
        Held &held = held_[from == Side::Client ? 0 : 1];
        if (!held.bytes.empty())
            tcp_.send_at(from, held.seq, held.bytes);
        held.bytes.clear();
    }

private:
    // A segment waiting to be sent late, with the sequence number it was due at; empty bytes mean
    // that the slot is free.
    struct Held {
        std::uint32_t seq = 0;
        Bytes bytes;
    };
    TcpConnection &tcp_;
    Mutator &m_;
    // Both arrays are indexed by direction: 0 for the client, 1 for the service.
    Held held_[2];
    Bytes last_[2];
};

} // namespace

int main(int argc, char **argv)
{
    std::string output;
    std::string shape = "single";
    std::uint64_t seed = 1;
    unsigned rate = 100;   // per thousand PDUs
    unsigned tcp_rate = 0; // per thousand segments
    try {
        Arguments a(argc, argv);
        while (a.next()) {
            if (a.is_help()) {
                std::fputs(kUsage, stdout);
                return 0;
            }
            if (a.is({"--output"})) {
                output = a.value();
            } else if (a.is({"--shape"})) {
                shape = a.value();
                // Checked here so that a wrong name is a usage error with status 2, before any
                // file is created.
                if (std::find(std::begin(kShapes), std::end(kShapes), shape) == std::end(kShapes))
                    throw UsageError("--shape is one of single, many, flags, chunks, errors, not " +
                                     shape);
            } else if (a.is({"--seed"})) {
                seed = a.number(0, ~0ULL);
            } else if (a.is({"--rate"})) {
                rate = static_cast<unsigned>(a.number(0, 1000));
            } else if (a.is({"--tcp-damage"})) {
                tcp_rate = static_cast<unsigned>(a.number(0, 1000));
            } else {
                a.reject();
            }
        }
        // Comes after the loop so that the options may stand in any order; --help has already
        // returned by then.
        if (output.empty())
            throw UsageError("--output FILE is required");
    } catch (const UsageError &e) {
        return usage_error("kestrom_mutate", kUsage, e.what());
    }
    try {
        const SessionOptions options = shape_options(shape, seed);
        // The session's course, and each connection's segment sizes, have
        // generators of their own, so that damage leaves the connections it
        // spares exactly as they were.
        std::uint64_t course = seed;
        std::vector<std::uint64_t> cuts;
        Mutator content(seed ^ 0x5EED, rate);
        Mutator transport(seed ^ 0x7C9, tcp_rate);
        PcapFile file(output);
        // These are deques because each sender refers to an element of tcp: emplace_back on a
        // deque leaves references to existing elements valid, where a growing vector would move
        // them.
        std::deque<TcpConnection> tcp;
        std::deque<DamagedSender> senders;
        std::vector<SessionScript> scripts;
        // The numbers of the connections whose scripts have not ended yet.
        std::vector<unsigned> open;
        std::string whole_ports;
        for (unsigned c = 0; c < options.connections; ++c) {
            tcp.emplace_back(file, client_endpoint(c + 1), service_endpoint());
            senders.emplace_back(tcp.back(), transport);
            scripts.emplace_back(options, c);
            cuts.push_back(seed * 7919 + c);
            // A damaged connection may begin before the capture does.
            const bool damaged = c % 2 == 0;
            // A whole connection always opens, and makes no draw. With TCP damage on, a damaged
            // one skips its opening about one time in five.
            if (!damaged || tcp_rate == 0 || !transport.chance(200))
                tcp.back().open();
            if (!damaged)
                whole_ports += " " + std::to_string(client_endpoint(c + 1).port);
            open.push_back(c);
        }
        std::size_t pdus = 0;
        std::size_t changed = 0;
        SessionWrite write;
        while (!open.empty()) {
            // Picks one of the unfinished connections for each write, which interleaves them in
            // the capture. One draw is made per round and the scripts alone decide the number of
            // rounds, so damage does not alter the order.
            const std::size_t pick = splitmix64(course) % open.size();
            const unsigned c = open[pick];
            const bool damaged = c % 2 == 0;
            if (!scripts[c].next(write)) {
                if (damaged) {
                    senders[c].flush(Side::Client);
                    senders[c].flush(Side::Service);
                }
                tcp[c].close();
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
                continue;
            }
            // Cut the write into its PDUs, damage some, and send the result
            // in segments of random sizes.
            Bytes stream;
            std::size_t at = 0;
            // The PDUs lie back to back in write.bytes, each a header followed by its payload, so
            // at moves on by the undamaged size whatever mutate does to the copy.
            for (const SessionPdu &p : write.pdus) {
                const std::size_t size = kHeaderSize + p.payload;
                Bytes pdu(write.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          write.bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
                at += size;
                if (damaged) {
                    content.remember(pdu);
                    changed += content.mutate(pdu) ? 1 : 0;
                }
                append(stream, pdu);
                ++pdus;
            }
            // chance(20) does not depend on the rate, so the test of rate() is what keeps a run
            // with --rate 0 free of garbage.
            if (damaged && content.rate() > 0 && content.chance(20)) // garbage between PDUs
                for (int i = 0; i < 1 + static_cast<int>(content.next() % 40); ++i)
                    stream.push_back(static_cast<std::uint8_t>(content.next()));
            // Cutting short can leave nothing of a write, and then there is no segment to send.
            if (stream.empty())
                continue;
            // Segments ignore PDU boundaries: one may end inside a header or hold several PDUs.
            // Each takes 1 to 3000 bytes, limited by what is left, so 5000 bytes with draws giving
            // 3000 and 2501 become segments of 3000 and 2000.
            for (std::size_t start = 0; start < stream.size();) {
                const std::size_t size =
                    std::min(stream.size() - start,
                             1 + static_cast<std::size_t>(splitmix64(cuts[c]) % 3000));
                const Bytes segment(stream.begin() + static_cast<std::ptrdiff_t>(start),
                                    stream.begin() + static_cast<std::ptrdiff_t>(start + size));
                if (damaged)
                    senders[c].send(write.from, segment);
                else
                    tcp[c].send(write.from, segment);
                start += size;
            }
        }
        file.close();
        // Each port in whole_ports brings its own leading space, so the line ends cleanly after
        // the two counts when there are none.
        std::printf("%zu %zu%s\n", pdus, changed, whole_ports.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrom_mutate: %s\n", e.what());
        return 1;
    }
    return 0;
}
