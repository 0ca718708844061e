// SPDX-License-Identifier: GPL-2.0-or-later
// Plays Kestrom sessions over real TCP sockets on the loopback interface: a
// small service and client, so that the traffic can be watched live with
// `tshark -i lo -f "tcp port 33234"`. See --help.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "command_line.h"
#include "kestrom_session.h"

using namespace kestrom::capture;
using kestrom::tools::Arguments;
using kestrom::tools::usage_error;
using kestrom::tools::UsageError;

namespace {

// main turns the options into a SessionOptions, and play runs the connections one after another,
// holding both ends of each in this one process. The main thread does all the sending, in the
// order the SessionScript gives, while two drain threads per connection only read and count. The
// atomic counters are all that passes between them: after each write, play waits in wait_for until
// the receiving side's counter has caught up. A bad command line ends with status 2, a failure
// while playing with status 1.
const char kUsage[] = R"(usage: kestrom_live [options]

Plays Kestrom sessions between a service listening on 127.0.0.1 and a client,
over real sockets, one connection after another: set-up, XML requests and
responses, a chunked XML document, keep-alives, an error and the close. Each
side waits until the other has received a write before the next one, so the
order on the wire is the order of the session.

      --port N             service port (33234)
  -c, --connections N      connections, one after another (1)
  -m, --messages N         XML data messages per connection (8)
      --document BYTES     size of the chunked XML document; 0 for none (100000)
      --mss N              MSS the client asks for; 0 leaves the kernel's (0)
      --seed N             seed of the random choices (1)
  -h, --help               this text
)";

// Owns one descriptor and closes it exactly once, which is why it cannot be copied. play relies on
// this to release its sockets when an exception leaves it.
class Socket {
public:
    // Takes the result of socket() or accept() directly, so that a negative one becomes an
    // exception while errno still belongs to that call.
    explicit Socket(int fd) : fd_(fd)
    {
        if (fd_ < 0)
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// For calls that return a negative number and set errno; nothing that could change errno may come
// between the call and this.
void check(int result, const char *what)
{
    if (result < 0)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// send may accept only part of the buffer, so the loop goes on from done until everything is
// handed over. MSG_NOSIGNAL turns a write to a closed connection into an error that check throws,
// where SIGPIPE would by default end the process.
void write_all(int fd, const Bytes &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        check(static_cast<int>(n), "send");
        done += static_cast<std::size_t>(n);
    }
}

// Reads a socket until the peer closes, counting what arrives.
void drain(int fd, std::atomic<std::size_t> &received)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is the peer's end of stream. An error other than EINTR also ends the thread,
        // without a report; a write still waiting for this counter then runs into the deadline in
        // wait_for.
        if (n > 0)
            received += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EINTR)
            return;
    }
}

// Polls until the counter reaches total, which is the sum of all writes to that side so far on
// this connection and not the size of the last one. The 30 seconds start afresh with each call.
void wait_for(const std::atomic<std::size_t> &received, std::size_t total)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received.load() < total) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the peer stopped reading");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void play(const SessionOptions &options, int mss)
{
    Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
    const int on = 1;
    // Without this, bind could fail on a second run while connections of the first are still in
    // TIME_WAIT on the same port.
    check(setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), "setsockopt");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(bind(listener.fd(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), "bind");
    check(listen(listener.fd(), 4), "listen");

    for (unsigned c = 0; c < options.connections; ++c) {
        Socket client(::socket(AF_INET, SOCK_STREAM, 0));
        // Has to come before connect, because the MSS is announced in the SYN.
        if (mss > 0)
            check(setsockopt(client.fd(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss), "TCP_MAXSEG");
        // The kernel completes the handshake from the listen backlog, so connect returns before
        // accept is called and one thread can do both.
        check(connect(client.fd(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), "connect");
        Socket service(::accept(listener.fd(), nullptr, nullptr));
        // With Nagle's algorithm on, a small write could be held until the previous one is
        // acknowledged, which would distort the timing.
        for (int fd : {client.fd(), service.fd()})
            check(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), "TCP_NODELAY");

        // The reader threads hold references to these counters, so both must be joined before this
        // scope ends.
        std::atomic<std::size_t> at_service{0};
        std::atomic<std::size_t> at_client{0};
        std::thread service_reader(drain, service.fd(), std::ref(at_service));
        std::thread client_reader(drain, client.fd(), std::ref(at_client));
        std::size_t to_service = 0;
        std::size_t to_client = 0;
        try {
            SessionScript script(options, c);
            SessionWrite write;
            while (script.next(write)) {
                const bool from_client = write.from == Side::Client;
                write_all(from_client ? client.fd() : service.fd(), write.bytes);
                std::size_t &total = from_client ? to_service : to_client;
                total += write.bytes.size();
                wait_for(from_client ? at_service : at_client, total);
            }
        } catch (...) {
            // Shutting both directions wakes readers blocked in recv. The joins must come before
            // the rethrow, since destroying a joinable std::thread terminates the program.
            shutdown(client.fd(), SHUT_RDWR);
            shutdown(service.fd(), SHUT_RDWR);
            service_reader.join();
            client_reader.join();
            throw;
        }
        // Each side ends only its sending direction, so the data already written still arrives;
        // the other side's drain then reads zero and returns, which lets the joins finish.
        shutdown(client.fd(), SHUT_WR);
        shutdown(service.fd(), SHUT_WR);
        service_reader.join();
        client_reader.join();
        std::fprintf(stderr,
                     "kestrom_live: connection %u: %zu bytes to the service, %zu to the client\n",
                     c + 1, to_service, to_client);
    }
}

} // namespace

int main(int argc, char **argv)
{
    SessionOptions options;
    int mss = 0;
    try {
        Arguments a(argc, argv);
        while (a.next()) {
            if (a.is_help()) {
                std::fputs(kUsage, stdout);
                return 0;
            }
            // An option given twice keeps its last value.
            if (a.is({"--port"}))
                options.port = static_cast<std::uint16_t>(a.number(1, 65535));
            else if (a.is({"-c", "--connections"}))
                options.connections = static_cast<unsigned>(a.number(1, 1000));
            else if (a.is({"-m", "--messages"}))
                options.messages = static_cast<unsigned>(a.number(0, 1000000));
            else if (a.is({"--document"}))
                options.document_size = a.number(0, 2000000);
            else if (a.is({"--mss"}))
                mss = static_cast<int>(a.number(0, 65495));
            else if (a.is({"--seed"}))
                options.seed = a.number(0, ~0ULL);
            else
                a.reject();
        }
    } catch (const UsageError &e) {
        return usage_error("kestrom_live", kUsage, e.what());
    }
    try {
        play(options, mss);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrom_live: %s\n", e.what());
        return 1;
    }
    return 0;
}
