// SPDX-License-Identifier: GPL-2.0-or-later
// The session played over real loopback sockets, captured with dumpcap:
// what the kernel's segmentation makes of our framing.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "session_expect.h"
#include "tshark_runner.h"

using namespace kestrom::capture;
using namespace kestrom::harness;

namespace {

// A port that is free now (the kernel's choice).
std::uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 in the zeroed address, which asks the kernel to choose one; getsockname
    // then tells which. The socket is closed again so that the live session can listen on that
    // port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
    close(fd);
    if (!ok)
        throw std::runtime_error("no free port on the loopback interface");
    return ntohs(addr.sin_port);
}

TEST(LiveLoopback, KernelSegmentedSessionDecodesFully)
{
    const std::uint16_t port = free_port();
    const std::string path = scratch_path("live.pcapng");
    // The capture has to be running before the session starts, or its handshakes would be missing.
    // The file name on standard error is taken as the sign that it is.
    Background dumpcap(
        {{"dumpcap", "-i", "lo", "-f", "tcp port " + std::to_string(port), "-w", path}, {}});
    if (!dumpcap.wait_for_stderr("File: ", 20)) {
        // In one line: ctest shows only "Skipped"; scripts/test.sh shows this.
        const std::string &said = dumpcap.stderr_text();
        // Picks the line that begins at dumpcap's own message, or the first line if there is none.
        // Without a newline the rest of the text is taken.
        std::size_t at = said.find("dumpcap: ");
        if (at == std::string::npos)
            at = 0;
        const std::string line = said.substr(at, said.find('\n', at) - at);
        const std::string why =
            "this user may not capture on lo (" + line +
            "): run the tests as root, or let the group wireshark capture "
            "(dpkg-reconfigure wireshark-common), join it (usermod -aG wireshark USER) "
            "and log in again";
        dumpcap.stop(SIGKILL);
        // With CI set a missing right to capture is a failure, so that the test cannot drop out
        // there as skipped.
        if (std::getenv("CI") != nullptr)
            FAIL() << why;
        GTEST_SKIP() << why;
    }

    // These have to match the arguments of the live program below, since the expected texts are
    // worked out from them: two connections of 12 messages on this port.
    SessionOptions options;
    options.connections = 2;
    options.messages = 12;
    options.port = port;
    Command live{
        {KESTROM_LIVE, "--port", std::to_string(port), "-c", "2", "-m", "12", "--mss", "1400"}, {}};
    const Result played = run(live);
    ASSERT_EQ(played.exit_status, 0) << played.err;
    usleep(300000); // let dumpcap write the last packets
    // SIGINT lets dumpcap close its file and exit with 0, where SIGKILL could leave it incomplete.
    EXPECT_EQ(dumpcap.stop(SIGINT), 0) << dumpcap.stderr_text();
    std::filesystem::permissions(path, std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);

    // The expected texts of the same session, connection by connection.
    std::map<unsigned, std::vector<std::string>> expected;
    // Keyed by the connection's number, which is compared with tshark's stream number, so the
    // connections have to appear in the capture in this order.
    for (unsigned c = 0; c < options.connections; ++c) {
        SessionScript script(options, c);
        SessionWrite write;
        while (script.next(write))
            for (const SessionPdu &p : write.pdus)
                expected[c].push_back(expected_info(p));
    }

    for (bool two_pass : {false, true}) {
        DecodeOptions o;
        o.two_pass = two_pass;
        // Names the protocol for the port, so that this test does not rest on the heuristic.
        o.extra_args = {"-d", "tcp.port==" + std::to_string(port) + ",ksmxml"};
        const Decode d = decode(path, o);
        EXPECT_EQ(info_by_stream(d), expected);
        for (const Frame &f : d.frames)
            EXPECT_FALSE(f.malformed()) << "frame " << f.number;
    }
}

} // namespace
