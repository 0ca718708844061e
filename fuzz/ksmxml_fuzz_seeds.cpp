// SPDX-License-Identifier: GPL-2.0-or-later
// Writes seed inputs for ksmxml_fuzzer: synthesised sessions of several
// shapes, in the fuzzer's input form (a control byte, then that segment's
// bytes: bit 0 is the direction, the rest the size). Usage: DIR [COUNT]
#include <cstdio>
#include <fstream>
#include <string>

#include "kestrom_session.h"

using namespace kestrom::capture;

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [COUNT]\n", argv[0]);
        return 2;
    }
    const int count = argc > 2 ? std::stoi(argv[2]) : 16;
    for (int n = 0; n < count; ++n) {
        SessionOptions o;
        o.seed = static_cast<std::uint64_t>(n) + 1;
        o.messages = 4 + n % 6;
        o.min_size = 1;
        o.max_size = 300;
        o.document_size = n % 3 == 0 ? 40000 : 0;
        o.flags = n % 4 == 1 ? flag::kEncrypted | flag::kCompressed : flag::kCanReadCard;
        Bytes input;
        SessionScript script(o, 0);
        SessionWrite write;
        while (script.next(write)) {
            for (std::size_t at = 0; at < write.bytes.size();) {
                // Segment sizes are 1 + 12 k; pick the largest that fits, up to 601.
                const std::size_t left = write.bytes.size() - at;
                const std::size_t k = std::min<std::size_t>(50, (left - 1) / 12);
                const std::size_t size = 1 + 12 * k;
                input.push_back(
                    static_cast<std::uint8_t>(k << 1 | (write.from == Side::Client ? 0 : 1)));
                input.insert(input.end(), write.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             write.bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
                at += size;
            }
        }
        std::ofstream(std::string(argv[1]) + "/seed-" + std::to_string(n), std::ios::binary)
            .write(reinterpret_cast<const char *>(input.data()),
                   static_cast<std::streamsize>(input.size()));
    }
    return 0;
}
