// Writes a synthesised session with structure-aware damage, for fuzzing:
// header fields, length prefixes and chunk counts rewritten, PDUs cut short,
// segments split at random places, PDUs spliced in from elsewhere.
// Usage: kestrom_mutate --output FILE --seed N [--shape NAME] [--rate R]
// Prints the number of PDUs written and how many were changed.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <stdexcept>
#include <string>

#include "kestrom_session.h"

using namespace kestrom::capture;

namespace {

// Session shapes that reach different parts of the decoder.
SessionOptions shape_options(const std::string &shape, std::uint64_t seed)
{
    SessionOptions o;
    o.seed = seed;
    o.messages = 400;
    o.document_size = 70000;
    o.document_every = 10;
    if (shape == "single") {
        o.connections = 1;
    } else if (shape == "many") {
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

const std::uint32_t kInteresting[] = {0,          1,          2,          3,          4,
                                      0x7FFF,     0x8000,     0xFFFF,     0x10000,    0x7FFFFFFF,
                                      0x80000000, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF, 0x00100001,
                                      0x00200000, 0x00100003, 0x03000000, 0x27832734};

class Mutator {
public:
    Mutator(std::uint64_t seed, unsigned rate) : rng_(seed), rate_(rate) {}

    std::uint64_t next() { return splitmix64(rng_); }
    bool chance(unsigned per_thousand) { return next() % 1000 < per_thousand; }
    std::uint32_t interesting() { return kInteresting[next() % std::size(kInteresting)]; }

    // Returns whether the PDU was changed.
    bool mutate(Bytes &pdu)
    {
        if (!chance(rate_))
            return false;
        switch (next() % 8) {
        case 0: put_le32(pdu, 8, interesting()); break;  // Length
        case 1: put_le32(pdu, 12, interesting()); break; // Segment (chunk count)
        case 2: put_le32(pdu, 4, interesting()); break;  // Sequence
        case 3: put_le32(pdu, 0, static_cast<std::uint32_t>(next())); break; // magic
        case 4:                                                              // a word of the body
            if (pdu.size() > 20)
                put_le32(pdu, 16 + next() % (pdu.size() - 16), interesting());
            break;
        case 5: pdu.resize(next() % (pdu.size() + 1)); break; // cut short
        case 6:                                               // flip bytes
            for (int i = 0; i < 4 && !pdu.empty(); ++i)
                pdu[next() % pdu.size()] ^= static_cast<std::uint8_t>(1U << (next() % 8));
            break;
        default: // splice a PDU seen before
            if (!seen_.empty())
                pdu = seen_[next() % seen_.size()];
            break;
        }
        return true;
    }

    void remember(const Bytes &pdu)
    {
        if (pdu.size() > 4096)
            return;
        seen_.push_back(pdu);
        if (seen_.size() > 64)
            seen_.pop_front();
    }

private:
    static void put_le32(Bytes &b, std::size_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4 && at + i < b.size(); ++i)
            b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }

    std::uint64_t rng_;
    unsigned rate_;
    std::deque<Bytes> seen_;
};

} // namespace

int main(int argc, char **argv)
{
    std::string output;
    std::string shape = "single";
    std::uint64_t seed = 1;
    unsigned rate = 100; // per thousand PDUs
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--output")
            output = value;
        else if (arg == "--shape")
            shape = value;
        else if (arg == "--seed")
            seed = std::strtoull(value.c_str(), nullptr, 10);
        else if (arg == "--rate")
            rate = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        else {
            std::fprintf(stderr, "kestrom_mutate: unknown option '%s'\n", arg.c_str());
            return 2;
        }
    }
    if (output.empty() || argc % 2 == 0) {
        std::fprintf(stderr, "usage: kestrom_mutate --output FILE [--seed N] [--shape "
                             "single|many|flags|chunks|errors] [--rate PER_THOUSAND]\n");
        return 2;
    }
    try {
        const SessionOptions options = shape_options(shape, seed);
        Mutator m(seed ^ 0x5EED, rate);
        PcapFile file(output);
        std::deque<TcpConnection> tcp;
        std::vector<SessionScript> scripts;
        std::vector<unsigned> open;
        for (unsigned c = 0; c < options.connections; ++c) {
            tcp.emplace_back(file, client_endpoint(c + 1), service_endpoint());
            scripts.emplace_back(options, c);
            tcp.back().open();
            open.push_back(c);
        }
        std::size_t pdus = 0;
        std::size_t changed = 0;
        SessionWrite write;
        while (!open.empty()) {
            const std::size_t pick = m.next() % open.size();
            const unsigned c = open[pick];
            if (!scripts[c].next(write)) {
                tcp[c].close();
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
                continue;
            }
            // Cut the write into its PDUs, damage some, and send the result
            // in segments of random sizes.
            Bytes stream;
            std::size_t at = 0;
            for (const SessionPdu &p : write.pdus) {
                const std::size_t size = kHeaderSize + p.payload;
                Bytes pdu(write.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          write.bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
                at += size;
                m.remember(pdu);
                changed += m.mutate(pdu) ? 1 : 0;
                append(stream, pdu);
                ++pdus;
            }
            if (m.chance(20)) // a little garbage between PDUs
                for (int i = 0; i < 1 + static_cast<int>(m.next() % 40); ++i)
                    stream.push_back(static_cast<std::uint8_t>(m.next()));
            if (stream.empty())
                continue;
            for (std::size_t start = 0; start < stream.size();) {
                const std::size_t size =
                    std::min(stream.size() - start, 1 + static_cast<std::size_t>(m.next() % 3000));
                tcp[c].send(write.from,
                            Bytes(stream.begin() + static_cast<std::ptrdiff_t>(start),
                                  stream.begin() + static_cast<std::ptrdiff_t>(start + size)));
                start += size;
            }
        }
        file.close();
        std::printf("%zu %zu\n", pdus, changed);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrom_mutate: %s\n", e.what());
        return 1;
    }
    return 0;
}
