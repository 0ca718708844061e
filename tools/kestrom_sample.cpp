// Writes a short Kestrom session to a capture file: set-up in both
// directions, a few XML messages, a chunked document, an error, keep-alives
// and the close. Usage: kestrom_sample OUTPUT.pcap
#include <cstdio>
#include <exception>
#include <string>

#include "kestrom_pdu.h"
#include "tcp_connection.h"

using namespace kestrom::capture;

namespace {

// Builds one fixed session and writes it to the file named on the command line, with no random
// choices. write_session drives a single TcpConnection through set-up, messages, a chunked
// document made by xml_document, an error and the close, and main turns an exception into status
// 1. The order of the calls is the order of the session.
Bytes xml_document(std::size_t size)
{
    std::string doc = "<?xml version=\"1.0\"?>\r\n<catalogue>\r\n";
    // Stops early enough for one more item line (38 bytes with a four-digit id) and the closing
    // tag (14 bytes) to fit in the 64 bytes of slack. The resize below then pads the 70000-byte
    // document with spaces instead of cutting it.
    for (int item = 1; doc.size() + 64 < size; ++item)
        doc += "  <item id=\"" + std::to_string(item) + "\">card record</item>\r\n";
    doc += "</catalogue>\r\n";
    doc.resize(size, ' ');
    return bytes_of(doc);
}

void write_session(const std::string &path)
{
    PcapFile file(path);
    TcpConnection tcp(file, client_endpoint(1), service_endpoint());
    tcp.open();

    // One counter serves both sides: each message takes the next number whoever sends it, while
    // keep-alives take none.
    std::uint32_t seq = 1;
    tcp.send(Side::Service, message(seq++, code::kSvcWait));
    SvcInit svc;
    svc.flags = flag::kCanReadCard | flag::kCanWriteCard | flag::kServerConfig;
    tcp.send(Side::Service, message(seq++, code::kSvcInit, svc_init_body(svc)));
    tcp.send(Side::Client, message(seq++, code::kCltInit, clt_init_body(CltInit{})));
    tcp.send(Side::Client, message(seq++, code::kCltReady));

    // A request and its answer, then two small messages in one segment.
    tcp.send(Side::Client, message(seq++, code::kData, bytes_of("<order id=\"42\"/>")));
    tcp.send(Side::Service, message(seq++, code::kData, bytes_of("<ack order=\"42\"/>")));
    Bytes both = message(seq++, code::kData, bytes_of("<status/>"));
    append(both, keepalive_pdu(keepalive::kIdle));
    tcp.send(Side::Client, both);

    // A 70000-byte document in three chunks, segmented at 1460 bytes.
    const Bytes doc = xml_document(70000);
    Bytes stream;
    // The first chunk holds 4 bytes less of the document than the second, as its payload is built
    // from the message code as well.
    const std::size_t first = kFullChunk - 4;
    // The count of 3 is written out by hand in each chunk. It fits only while the document is
    // longer than first + kFullChunk and the rest fills no more than one chunk.
    append(
        stream,
        chunk(seq, 3, first_chunk_payload(code::kData, Bytes(doc.begin(), doc.begin() + first))));
    append(stream, chunk(seq, 3, Bytes(doc.begin() + first, doc.begin() + first + kFullChunk)));
    append(stream, chunk(seq, 3, Bytes(doc.begin() + first + kFullChunk, doc.end())));
    // All three chunks carry the same number, so it advances once, after the last.
    ++seq;
    tcp.send_mss(Side::Service, stream, 1460);

    tcp.send(Side::Service, message(seq++, code::kError,
                                    error_body(4711, "Card not present",
                                               "The card reader reports no card in slot 2.")));
    tcp.send(Side::Client, keepalive_pdu(keepalive::kWdog));
    tcp.send(Side::Client, message(seq++, code::kCltDone));
    tcp.send(Side::Service, message(seq++, code::kSvcDone));
    tcp.send(Side::Service, keepalive_pdu(keepalive::kQuit));
    tcp.close();
    file.close();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.pcap\n", argv[0]);
        return 2;
    }
    try {
        write_session(argv[1]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
