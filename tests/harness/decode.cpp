// SPDX-License-Identifier: GPL-2.0-or-later
#include "decode.h"

#include <pugixml.hpp>

#include <stdexcept>

namespace kestrom::harness {

namespace {

// Appends matches in pre-order: a field goes in before its own descendants, and the search goes on
// below a match, so nested fields of one name are all reported. It never clears out, which lets
// Frame::fields gather over several protocols. The pointers lead into the parent's tree and last
// only as long as that tree is unchanged.
void collect(const Field &parent, const std::string &name, std::vector<const Field *> &out)
{
    for (const Field &c : parent.children) {
        if (c.name == name)
            out.push_back(&c);
        collect(c, name, out);
    }
}

// Copies one element and, by recursion, everything below it, so the result no longer depends on
// the XML document. An attribute that is absent reads as an empty string.
Field read_field(const pugi::xml_node &node)
{
    Field f;
    f.name = node.attribute("name").value();
    f.show = node.attribute("show").value();
    f.showname = node.attribute("showname").value();
    f.value = node.attribute("value").value();
    // The -1 stands for an absent or empty attribute, which keeps it apart from a real position or
    // size of 0.
    f.pos = node.attribute("pos").as_int(-1);
    f.size = node.attribute("size").as_int(-1);
    f.hidden = std::string(node.attribute("hide").value()) == "yes";
    for (const pugi::xml_node &c : node.children()) {
        const std::string tag = c.name();
        // Other child nodes are passed over together with whatever they contain.
        if (tag == "field" || tag == "proto")
            f.children.push_back(read_field(c));
    }
    return f;
}

// Parses one output of tshark; what is the format's name, used only in the error text. Throws
// std::runtime_error on broken XML, so callers always hold a parsed document.
pugi::xml_document load(const std::string &text, const char *what)
{
    pugi::xml_document doc;
    // tshark writes tabs of values into attributes as they are: keep them,
    // rather than turning them into spaces as XML would.
    const pugi::xml_parse_result parsed = doc.load_buffer(
        text.data(), text.size(), pugi::parse_default & ~pugi::parse_wconv_attribute);
    if (!parsed)
        throw std::runtime_error(std::string("tshark's ") + what +
                                 " is not XML: " + parsed.description());
    return doc;
}

} // namespace

const Field *Field::find(const std::string &field_name) const
{
    // A child's whole subtree is searched before its next sibling, so a deep match under the first
    // child wins over a direct match in the second.
    for (const Field &c : children) {
        if (c.name == field_name)
            return &c;
        if (const Field *f = c.find(field_name))
            return f;
    }
    return nullptr;
}

std::vector<const Field *> Field::find_all(const std::string &field_name) const
{
    std::vector<const Field *> out;
    collect(*this, field_name, out);
    return out;
}

// Looks at the top level only and gives nullptr if the name is not there; field() also descends
// into each protocol.
const Field *Frame::protocol(const std::string &name) const
{
    for (const Field &p : protocols)
        if (p.name == name)
            return &p;
    return nullptr;
}

const Field *Frame::field(const std::string &name) const
{
    for (const Field &p : protocols) {
        if (p.name == name)
            return &p;
        if (const Field *f = p.find(name))
            return f;
    }
    return nullptr;
}

// A protocol's own entry comes before the matches inside it, which gives the same order as
// field(): its result is the first element here, and an empty vector goes with its nullptr.
std::vector<const Field *> Frame::fields(const std::string &name) const
{
    std::vector<const Field *> out;
    for (const Field &p : protocols) {
        if (p.name == name)
            out.push_back(&p);
        collect(p, name, out);
    }
    return out;
}

bool Frame::malformed() const
{
    return field("_ws.malformed") != nullptr;
}

const Frame &Decode::frame(unsigned number) const
{
    // Searches by number rather than by index, since a display filter leaves gaps: with frames 3
    // and 7 shown, frame(7) is the second element.
    for (const Frame &f : frames)
        if (f.number == number)
            return f;
    throw std::out_of_range("frame " + std::to_string(number) + " is not in the decode");
}

std::vector<std::string> Decode::info_columns() const
{
    std::vector<std::string> out;
    for (const Frame &f : frames)
        out.push_back(f.info_column);
    return out;
}

// Builds the frames from the PDML first, then walks the PSML beside them to fill in the two
// columns. Any difference in packet count or numbering throws, so columns are never attached to
// the wrong frame. The diagnostics member is left empty here.
Decode parse_decode(const std::string &pdml, const std::string &psml)
{
    const pugi::xml_document tree = load(pdml, "PDML");
    const pugi::xml_document summary = load(psml, "PSML");
    Decode decode;
    for (const pugi::xml_node &packet : tree.child("pdml").children("packet")) {
        Frame frame;
        for (const pugi::xml_node &proto : packet.children("proto"))
            frame.protocols.push_back(read_field(proto));
        // Without a frame.number field the number stays 0, and the comparison with the summary's
        // number below decides whether the packet is accepted.
        if (const Field *num = frame.field("frame.number"))
            frame.number = static_cast<unsigned>(std::stoul(num->show));
        decode.frames.push_back(std::move(frame));
    }
    // The summary lists the same packets in the same order: number, Protocol, Info.
    std::size_t i = 0;
    for (const pugi::xml_node &packet : summary.child("psml").children("packet")) {
        // Must come before the indexing below, which does no bounds check of its own.
        if (i >= decode.frames.size())
            throw std::runtime_error("PSML lists more packets than PDML");
        std::vector<std::string> sections;
        for (const pugi::xml_node &s : packet.children("section"))
            sections.emplace_back(s.text().get());
        // The size is tested first because sections[0] may not exist. Exactly three columns are
        // required, so the PSML run has to set a matching column format, as the pdml-summary run
        // in decode_every_view does.
        if (sections.size() != 3 || std::stoul(sections[0]) != decode.frames[i].number)
            throw std::runtime_error("PSML and PDML disagree at packet " + std::to_string(i));
        decode.frames[i].protocol_column = sections[1];
        decode.frames[i].info_column = sections[2];
        ++i;
    }
    // The loop only notices surplus packets; this catches a summary that ended early and left
    // frames without columns.
    if (i != decode.frames.size())
        throw std::runtime_error("PSML lists fewer packets than PDML");
    return decode;
}

std::vector<std::string> split_at(const std::string &line, char separator)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = line.find(separator, at);
        // After the last separator end is npos, and substr clips the oversized length to the rest
        // of the line. "a,,b," cut at commas gives "a", "", "b" and ""; an empty line gives one
        // empty cell.
        out.push_back(line.substr(at, end - at));
        if (end == std::string::npos)
            return out;
        at = end + 1;
    }
}

} // namespace kestrom::harness
