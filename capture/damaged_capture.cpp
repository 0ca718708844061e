// SPDX-License-Identifier: GPL-2.0-or-later
#include "damaged_capture.h"

#include <algorithm>
#include <stdexcept>

namespace kestrom::capture {

// Builds TCP traffic as frames in memory, then lets a caller drop, reorder or cut them and works
// out which PDUs survive. Sending fills frames_ and, in step with it, frame_info_ and order_, and
// records which frames carry each named PDU. A frame's index never changes; damage edits order_
// alone, which decides what write() puts out and in what sequence. whole() then checks each PDU's
// frames against order_ and the snap length.
std::string xml_of(std::uint32_t id, std::size_t size)
{
    std::string xml = "<m id=\"" + std::to_string(id) + "\">";
    const std::string close = "</m>";
    // The filler makes up what the tags leave: id 7 and size 20 give 14 bytes of tags and 6 of
    // 'v'. The size must cover both tags, or the unsigned subtraction wraps.
    xml.append(size - xml.size() - close.size(), 'v');
    return xml + close;
}

std::string document_of(std::size_t size)
{
    std::string doc = "<?xml version=\"1.0\"?>\n<catalogue>\n";
    for (unsigned i = 1; doc.size() + 60 < size; ++i)
        doc += "  <card serial=\"KX" + std::to_string(100000 + i) + "\">record</card>\n";
    doc += "</catalogue>\n";
    doc.resize(size, ' ');
    // A transfer puts a 4-byte message code before the body, so the second chunk starts at body
    // offset 32764 and the third at 65532. Overwriting in place keeps the size, though it can
    // blank part of a record.
    for (std::size_t at = kFullChunk - 4; at + 4 < size; at += kFullChunk)
        doc.replace(at, 4, "    ");
    return doc;
}

TcpConnection &DamagedCapture::connection(unsigned n, bool v6, std::uint32_t initial_sequence,
                                          std::uint16_t service_port)
{
    // A deque leaves its elements in place when it grows at the end. The returned reference and
    // the address in streams_ both depend on that.
    connections_.emplace_back(
        frames_, v6 ? client_endpoint_v6(n) : client_endpoint(n),
        v6 ? service_endpoint_v6(service_port) : service_endpoint(service_port), initial_sequence);
    TcpConnection &tcp = connections_.back();
    const std::size_t stream = stream_of(tcp, Side::Client);
    tcp.open();
    // Handshake frames of both sides are filed under the client's stream; being marked as no data,
    // they do not count in whole()'s order check.
    mark_new_frames(stream, false);
    return tcp;
}

std::size_t DamagedCapture::stream_of(const TcpConnection &tcp, Side side)
{
    for (std::size_t i = 0; i < streams_.size(); ++i)
        if (streams_[i].tcp == &tcp && streams_[i].side == side)
            return i;
    streams_.push_back({&tcp, side, 0});
    return streams_.size() - 1;
}

void DamagedCapture::mark_new_frames(std::size_t stream, bool data)
{
    // Must run after each send and before the next, or frames are filed under the wrong stream.
    // The index goes into order_ while frame_info_.size() still equals it.
    while (frame_info_.size() < frames_.frames.size()) {
        order_.push_back(frame_info_.size());
        frame_info_.push_back({stream, data, 0, 0});
    }
}

std::vector<std::size_t> cuts_every(const std::vector<Bytes> &pdus, std::size_t mss)
{
    std::size_t total = 0;
    for (const Bytes &p : pdus)
        total += p.size();
    std::vector<std::size_t> cuts;
    // 3000 bytes at an mss of 1460 give the cuts 1460 and 2920; the end itself is left for
    // send_named to add. An mss of zero would never advance.
    for (std::size_t at = mss; at < total; at += mss)
        cuts.push_back(at);
    return cuts;
}

void DamagedCapture::send(TcpConnection &tcp, Side from, const std::vector<Bytes> &pdus,
                          std::size_t mss)
{
    send_split(tcp, from, pdus, cuts_every(pdus, mss));
}

void DamagedCapture::send_split(TcpConnection &tcp, Side from, const std::vector<Bytes> &pdus,
                                const std::vector<std::size_t> &cuts)
{
    std::vector<NamedPdu> named;
    for (const Bytes &p : pdus) {
        if (p.size() < 8)
            throw std::invalid_argument("a PDU needs its header");
        // The Sequence is little-endian and follows the 4-byte magic. The top byte is widened
        // before its shift to keep it out of int's sign bit.
        const std::uint32_t sequence = static_cast<std::uint32_t>(p[4] | p[5] << 8 | p[6] << 16) |
                                       static_cast<std::uint32_t>(p[7]) << 24;
        // A keep-alive's Sequence is its code: it goes unnamed.
        named.push_back(
            {p, sequence <= keepalive::kIdle - 1 ? std::optional(sequence) : std::nullopt});
    }
    send_named(tcp, from, named, cuts);
}

void DamagedCapture::send_named(TcpConnection &tcp, Side from, const std::vector<NamedPdu> &pdus,
                                const std::vector<std::size_t> &cuts)
{
    const std::size_t stream = stream_of(tcp, from);
    Bytes bytes;
    const std::size_t first_pdu = pdus_.size();
    for (const NamedPdu &p : pdus) {
        if (p.name) {
            for (const PduInfo &known : pdus_)
                if (known.name == *p.name)
                    throw std::invalid_argument("two PDUs share a name");
            pdus_.push_back(
                {*p.name, stream, streams_[stream].bytes + bytes.size(), p.bytes.size(), {}});
        }
        append(bytes, p.bytes);
    }
    std::vector<std::size_t> bounds = cuts;
    // The end closes the last segment, so callers must not list it as a cut. With no bytes at all
    // this bound is 0 and the check below throws.
    bounds.push_back(bytes.size());
    std::size_t start = 0;
    for (std::size_t end : bounds) {
        if (end <= start || end > bytes.size())
            throw std::invalid_argument("cuts must ascend inside the bytes");
        tcp.send(from, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                             bytes.begin() + static_cast<std::ptrdiff_t>(end)));
        const std::size_t frame = frames_.frames.size() - 1;
        const std::size_t from_byte = streams_[stream].bytes + start;
        const std::size_t to_byte = streams_[stream].bytes + end;
        for (std::size_t k = first_pdu; k < pdus_.size(); ++k) {
            PduInfo &p = pdus_[k];
            // Both ranges are half-open: a PDU at bytes 1000 to 2000 lies in segments 0 to 1460
            // and 1460 to 2920, but one starting at 1460 is not in the first.
            if (p.first_byte < to_byte && p.first_byte + p.size > from_byte)
                p.frames.push_back(frame);
        }
        mark_new_frames(stream, true);
        frame_info_.back().first_byte = from_byte;
        frame_info_.back().end_byte = to_byte;
        start = end;
    }
    // Advanced only now, because the offsets above count from the stream's length before this
    // call.
    streams_[stream].bytes += bytes.size();
}

std::size_t DamagedCapture::resend(TcpConnection &tcp, Side from, std::uint32_t name,
                                   std::size_t byte, const Bytes &bytes)
{
    const std::size_t stream = stream_of(tcp, from);
    for (const PduInfo &p : pdus_) {
        if (p.name != name || p.stream != stream)
            continue;
        if (byte + bytes.size() > p.size)
            throw std::invalid_argument("a resend must lie inside its PDU");
        // With 3000 bytes sent, byte 100 of a PDU that starts at 1000 lies 1900 back. The
        // subtraction below wraps as TCP sequence numbers do.
        const std::size_t back = streams_[stream].bytes - (p.first_byte + byte);
        tcp.send_at(from, tcp.next_sequence(from) - static_cast<std::uint32_t>(back), bytes);
        // Not a data frame of the stream: it puts nothing out of order.
        mark_new_frames(stream, false);
        return frames_.frames.size() - 1;
    }
    throw std::invalid_argument("no such PDU in that direction");
}

std::size_t DamagedCapture::frame_of(std::uint32_t name, std::size_t byte) const
{
    for (const PduInfo &p : pdus_) {
        if (p.name != name)
            continue;
        const std::size_t at = p.first_byte + byte;
        for (std::size_t f : p.frames)
            if (frame_info_[f].first_byte <= at && at < frame_info_[f].end_byte)
                return f;
    }
    throw std::invalid_argument("no such PDU byte");
}

void DamagedCapture::drop(std::size_t frame)
{
    // Only order_ loses the frame; its bytes and record stay, so other indices keep their meaning.
    order_.erase(std::remove(order_.begin(), order_.end(), frame), order_.end());
}

void DamagedCapture::drop_before(std::size_t frame)
{
    // Compares indices, not positions: frame 2 moved behind frame 7 still goes when the capture
    // starts at 5.
    order_.erase(
        std::remove_if(order_.begin(), order_.end(), [frame](std::size_t f) { return f < frame; }),
        order_.end());
}

void DamagedCapture::move_after(std::size_t frame, std::size_t after)
{
    // Taken out first so that it cannot appear twice. The search then fails if `after` was dropped
    // or is the frame itself.
    drop(frame);
    const auto at = std::find(order_.begin(), order_.end(), after);
    if (at == order_.end())
        throw std::invalid_argument("no such frame to move after");
    order_.insert(at + 1, frame);
}

void DamagedCapture::write(const std::string &path, std::size_t snap_length)
{
    // Kept for whole(), so ask for whole or damaged PDUs after this call.
    snap_length_ = snap_length;
    PcapFile file(path, snap_length);
    for (std::size_t f : order_)
        file.write(frames_.frames[f]);
    file.close();
}

bool DamagedCapture::whole(const PduInfo &pdu) const
{
    for (std::size_t f : pdu.frames) {
        const auto at = std::find(order_.begin(), order_.end(), f);
        if (at == order_.end())
            return false;
        // The snap length cuts the frame: the host joins no cut frame to
        // another, and shows of a PDU in one frame only what was kept.
        const FrameInfo &info = frame_info_[f];
        const std::size_t size = frames_.frames[f].size();
        if (snap_length_ > 0 && size > snap_length_) {
            // What is not stream data counts as headers. A 1514-byte frame with 1460 data bytes
            // has 54, so a snap length of 200 keeps 146 data bytes, and a PDU held by that frame
            // alone must end within them.
            const std::size_t headers = size - (info.end_byte - info.first_byte);
            const std::size_t kept_end =
                info.first_byte + (snap_length_ > headers ? snap_length_ - headers : 0);
            if (pdu.frames.size() > 1 || pdu.first_byte + pdu.size > kept_end)
                return false;
        }
        // A frame of the same direction made after it but written before it
        // puts it out of order, which the host does not put back.
        for (auto before = order_.begin(); before != at; ++before)
            if (*before > f && frame_info_[*before].stream == pdu.stream &&
                frame_info_[*before].data)
                return false;
    }
    return true;
}

std::vector<std::uint32_t> DamagedCapture::whole_pdus() const
{
    std::vector<std::uint32_t> out;
    for (const PduInfo &p : pdus_)
        if (whole(p))
            out.push_back(p.name);
    return out;
}

std::vector<std::uint32_t> DamagedCapture::damaged_pdus() const
{
    std::vector<std::uint32_t> out;
    for (const PduInfo &p : pdus_)
        if (!whole(p))
            out.push_back(p.name);
    return out;
}

} // namespace kestrom::capture
