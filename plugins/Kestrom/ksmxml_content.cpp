// SPDX-License-Identifier: GPL-2.0-or-later
/* The XML the protocol carries. A chunked transfer's bodies are reassembled
 * in first-pass order into one document, numbered across the capture; the
 * PDU that ends the transfer holds it. A transfer that tracking found
 * damaged, or too large, gives its document up. Whole documents and data
 * bodies of whole messages that look like XML go to the host's XML
 * dissector and to Export Objects, unless their connection announced
 * encryption or compression: those are never handed on. The XML tree of a
 * frame must stay within the host's limit on tree items; a document whose
 * tree might not is exported all the same, with a note instead. */
#include "ksmxml_content.h"

#include <epan/exceptions.h>
#include <epan/expert.h>
#include <epan/export_object.h>
#include <epan/prefs.h>
#include <epan/proto_data.h>
#include <epan/tap.h>
// These two headers of the host declare C functions without saying so.
extern "C" {
#include <epan/reassemble.h>
#include <epan/show_exception.h>
}

#include "ksmxml_host_compat.h"
#include "ksmxml_host_internals.h"
#include "ksmxml_wire.h"

#include <cstring>

static reassembly_table ksmxml_reassembly;
static dissector_handle_t xml_handle;
static protocol_t *xml_protocol;
static int proto_xml = -1;
/* The hand-off of documents to the XML dissector is the one entry of a
 * heuristic list of our own, so that it can be switched off on its own in
 * Enabled Protocols ("ksmxml_xml"): documents are then still reassembled and
 * exported, and the XML dissector stays on for every other protocol. The
 * entry is called directly, as the only one of its list, which keeps our
 * protocol from appearing twice among the frame's layers. */
static heur_dtbl_entry_t *xml_entry;
static int ksmxml_eo_tap = -1;
/* The host's expert tap, which -z expert listens to; registered after the
 * hand-offs, so looked up on first use. */
static int expert_tap = -1;
static expert_field ei_ksmxml_xml_too_large = EI_INIT;

/* Per frame, in the packet's own pool: the tree items the XML of the
 * frame's earlier documents may take. Key 0 is the tracking's. */
static const guint32 KSMXML_FRAME_XML_ITEMS = 1;

static int hf_ksmxml_fragments = -1;
static int hf_ksmxml_fragment = -1;
static int hf_ksmxml_fragment_overlap = -1;
static int hf_ksmxml_fragment_overlap_conflicts = -1;
static int hf_ksmxml_fragment_multiple_tails = -1;
static int hf_ksmxml_fragment_too_long_fragment = -1;
static int hf_ksmxml_fragment_error = -1;
static int hf_ksmxml_fragment_count = -1;
static int hf_ksmxml_reassembled_in = -1;
static int hf_ksmxml_reassembled_length = -1;
static int hf_ksmxml_reassembled_data = -1;
static gint ett_ksmxml_fragment = -1;
static gint ett_ksmxml_fragments = -1;

static const fragment_items ksmxml_fragment_items = {
    &ett_ksmxml_fragment,
    &ett_ksmxml_fragments,
    &hf_ksmxml_fragments,
    &hf_ksmxml_fragment,
    &hf_ksmxml_fragment_overlap,
    &hf_ksmxml_fragment_overlap_conflicts,
    &hf_ksmxml_fragment_multiple_tails,
    &hf_ksmxml_fragment_too_long_fragment,
    &hf_ksmxml_fragment_error,
    &hf_ksmxml_fragment_count,
    &hf_ksmxml_reassembled_in,
    &hf_ksmxml_reassembled_length,
    &hf_ksmxml_reassembled_data,
    "Chunks",
};

/* What Export Objects gets for one document. */
struct ksmxml_document {
    ksmxml_ends ends;
    const char *direction; /* "to-client" or "to-service" */
    guint32 code;
    tvbuff_t *body;
};

static tap_packet_status ksmxml_eo_packet(void *tapdata, packet_info *pinfo,
                                          epan_dissect_t *edt _U_, const void *data,
                                          tap_flags_t flags _U_)
{
    auto *objects = static_cast<export_object_list_t *>(tapdata);
    const auto *doc = static_cast<const ksmxml_document *>(data);
    auto *entry = g_new0(export_object_entry_t, 1);
    entry->pkt_num = pinfo->num;
    entry->hostname = g_strdup_printf("%s, %s", doc->ends.label, doc->direction);
    entry->content_type = g_strdup("application/xml");
    /* client_port-service_port-direction-frame-code, in characters that
     * every file system takes (an IPv6 address's colons become '_'). */
    entry->filename = g_strdup_printf(
        "%s_%u-%s_%u-%s-frame%u-%08x.xml", doc->ends.client, doc->ends.client_port,
        doc->ends.service, doc->ends.service_port, doc->direction, pinfo->num, doc->code);
    g_strdelimit(entry->filename, ":", '_');
    entry->payload_len = tvb_captured_length(doc->body);
    entry->payload_data = static_cast<guint8 *>(tvb_memdup(NULL, doc->body, 0, -1));
    objects->add_entry(objects->gui_data, entry);
    return TAP_PACKET_REDRAW;
}

void ksmxml_content_register(void)
{
    static hf_register_info hf[] = {
        {&hf_ksmxml_fragments,
         {"Chunks", "kestrom.fragments", FT_NONE, BASE_NONE, NULL, 0x0, NULL, HFILL}},
        {&hf_ksmxml_fragment,
         {"Chunk", "kestrom.fragment", FT_FRAMENUM, BASE_NONE, NULL, 0x0, NULL, HFILL}},
        {&hf_ksmxml_fragment_overlap,
         {"Chunk overlap", "kestrom.fragment.overlap", FT_BOOLEAN, BASE_NONE, NULL, 0x0, NULL,
          HFILL}},
        {&hf_ksmxml_fragment_overlap_conflicts,
         {"Chunk overlapping with conflicting data", "kestrom.fragment.overlap.conflicts",
          FT_BOOLEAN, BASE_NONE, NULL, 0x0, NULL, HFILL}},
        {&hf_ksmxml_fragment_multiple_tails,
         {"Message has multiple tail chunks", "kestrom.fragment.multiple_tails", FT_BOOLEAN,
          BASE_NONE, NULL, 0x0, NULL, HFILL}},
        {&hf_ksmxml_fragment_too_long_fragment,
         {"Chunk too long", "kestrom.fragment.too_long_fragment", FT_BOOLEAN, BASE_NONE, NULL, 0x0,
          NULL, HFILL}},
        {&hf_ksmxml_fragment_error,
         {"Reassembly error", "kestrom.fragment.error", FT_FRAMENUM, BASE_NONE, NULL, 0x0, NULL,
          HFILL}},
        {&hf_ksmxml_fragment_count,
         {"Chunk count", "kestrom.fragment.count", FT_UINT32, BASE_DEC, NULL, 0x0, NULL, HFILL}},
        {&hf_ksmxml_reassembled_in,
         {"Reassembled in", "kestrom.reassembled.in", FT_FRAMENUM, BASE_NONE, NULL, 0x0, NULL,
          HFILL}},
        {&hf_ksmxml_reassembled_length,
         {"Reassembled length", "kestrom.reassembled.length", FT_UINT32, BASE_DEC, NULL, 0x0, NULL,
          HFILL}},
        {&hf_ksmxml_reassembled_data,
         {"Reassembled data", "kestrom.reassembled.data", FT_BYTES, BASE_NONE, NULL, 0x0, NULL,
          HFILL}},
    };
    static gint *ett[] = {&ett_ksmxml_fragment, &ett_ksmxml_fragments};
    static ei_register_info ei[] = {
        {&ei_ksmxml_xml_too_large,
         {"kestrom.note.xml_tree", PI_UNDECODED, PI_NOTE,
          "Document too large for the XML tree: File > Export Objects > KESTROM_XML saves it",
          EXPFILL}},
    };

    proto_register_field_array(proto_ksmxml, hf, array_length(hf));
    proto_register_subtree_array(ett, array_length(ett));
    expert_register_field_array(expert_register_protocol(proto_ksmxml), ei, array_length(ei));
    reassembly_table_register(&ksmxml_reassembly, &addresses_ports_reassembly_table_functions);
    register_heur_dissector_list("ksmxml", proto_ksmxml);
    ksmxml_eo_tap = register_export_object(proto_ksmxml, ksmxml_eo_packet, NULL);
}

/* A document, to the host's XML dissector. */
static ksmxml_heur_result dissect_document_xml(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree,
                                               void *data _U_)
{
    call_dissector_only(xml_handle, tvb, pinfo, tree, NULL);
    return TRUE;
}

void ksmxml_content_handoff(void)
{
    xml_handle = find_dissector_add_dependency("xml", proto_ksmxml);
    proto_xml = proto_get_id_by_filter_name("xml");
    xml_protocol = proto_xml != -1 ? find_protocol_by_id(proto_xml) : NULL;
    heur_dissector_add("ksmxml", dissect_document_xml, "XML documents of Kestrom Protocol XML",
                       "ksmxml_xml", proto_ksmxml, HEURISTIC_ENABLE);
    xml_entry = find_heur_dissector_by_unique_short_name("ksmxml_xml");
}

/* Whether documents go to the XML dissector at all: it and our entry for
 * it are enabled. The same in every view. */
static gboolean xml_hand_off_on(void)
{
    return xml_handle && xml_protocol && proto_is_protocol_enabled(xml_protocol) && xml_entry &&
           xml_entry->enabled;
}

/* Optional byte-order mark and white space, then '<'. */
static gboolean looks_like_xml(tvbuff_t *tvb)
{
    const gint length = static_cast<gint>(tvb_captured_length(tvb));
    gint at = 0;
    if (length >= 3 && tvb_get_ntoh24(tvb, 0) == 0xEFBBBF)
        at = 3;
    while (at < length) {
        const guint8 c = ksmxml_get_byte(tvb, at);
        if (c == '<')
            return TRUE;
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return FALSE;
        ++at;
    }
    return FALSE;
}

/* What the XML tree of one frame may take: the host's limit on tree items
 * (gui.max_tree_items, read on every call, so that the bound follows it)
 * less a tenth, and at least 1000 items, for the rest of the frame: its
 * headers, our PDUs and the list of a document's chunks (513 at 16 MiB). */
static guint64 xml_tree_budget(void)
{
    const guint64 limit = prefs.gui_max_tree_items;
    const guint64 rest = MAX(limit / 10, 1000);
    return limit > rest ? limit - rest : 0;
}

/* Whether the host reads the body's characters as bytes of ASCII: no
 * declared encoding in the first 100 bytes (where the host looks), or one
 * of these. Any other could turn bytes of ours into markup. */
static gboolean ascii_markup(tvbuff_t *body)
{
    static const char *const ascii_supersets[] = {"utf-8", "us-ascii", "iso-8859-", "windows-125"};
    const gint head = MIN((gint)tvb_captured_length(body), 100);
    const char *text = reinterpret_cast<const char *>(tvb_get_ptr(body, 0, head));
    const char *end = text + head;
    const char *at = g_strstr_len(text, head, "encoding");
    if (!at)
        return TRUE;
    for (at += 8; at < end && (*at == ' ' || *at == '=' || *at == '"' || *at == '\'');)
        ++at;
    for (const char *name : ascii_supersets) {
        const gsize n = strlen(name);
        if ((gsize)(end - at) >= n && g_ascii_strncasecmp(at, name, n) == 0)
            return TRUE;
    }
    return FALSE;
}

/* The most items the host's XML dissector can add for a body, malformed or
 * not, without parsing it. By size: 4 a character (a run of "]>" outside
 * any element, 8 items each: its text and the host's note on it, which has
 * a subtree of its own), and a few at the end. By markup: 9 for each '<' (a
 * closing tag that closes nothing, the note on it, and a text before it),
 * 1 for each '=' (an attribute), 8 for each "]>", and 2 for the root and a
 * text at the end. */
static guint64 markup_items_at_most(const guint8 *bytes, guint length)
{
    guint64 opens = 0, attributes = 0, dtd_closes = 0;
    for (guint i = 0; i < length; ++i) {
        if (bytes[i] == '<')
            ++opens;
        else if (bytes[i] == '=')
            ++attributes;
        else if (bytes[i] == ']' && i + 1 < length && bytes[i + 1] == '>')
            ++dtd_closes;
    }
    return 2 + 9 * opens + attributes + 8 * dtd_closes;
}

/* Reading a body the way the host's XML dissector reads it, as far as it
 * keeps to the forms whose items are known: elements, attributes in
 * quotes, text, comments, CDATA sections and processing instructions. */
struct xml_reader {
    const guint8 *at;
    const guint8 *end;
};

static gboolean is_xml_space(guint8 c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static void skip_space(xml_reader *r)
{
    while (r->at < r->end && is_xml_space(*r->at))
        ++r->at;
}

static gboolean skip_chars(xml_reader *r, gboolean with_colon)
{
    const guint8 *start = r->at;
    while (r->at < r->end && (g_ascii_isalnum(*r->at) || *r->at == '-' || *r->at == '_' ||
                              (with_colon && *r->at == ':')))
        ++r->at;
    return r->at > start;
}

static gboolean skip_literal(xml_reader *r, const char *text)
{
    const gsize n = strlen(text);
    if ((gsize)(r->end - r->at) < n || memcmp(r->at, text, n) != 0)
        return FALSE;
    r->at += n;
    return TRUE;
}

/* Past the next `text`; FALSE if there is none. */
static gboolean skip_past(xml_reader *r, const char *text)
{
    const guint8 *found =
        static_cast<const guint8 *>(memmem(r->at, (gsize)(r->end - r->at), text, strlen(text)));
    if (!found)
        return FALSE;
    r->at = found + strlen(text);
    return TRUE;
}

/* A name, or a scoped one (a:b). */
static gboolean skip_name(xml_reader *r)
{
    if (!skip_chars(r, FALSE))
        return FALSE;
    if (r->at < r->end && *r->at == ':') {
        ++r->at;
        return skip_chars(r, FALSE);
    }
    return TRUE;
}

/* name="value" or name='value', each an item; a value with the host's
 * escape character in it is left to the bound by markup. */
static gboolean skip_attributes(xml_reader *r, guint64 *items)
{
    for (;;) {
        skip_space(r);
        if (r->at >= r->end || !(g_ascii_isalnum(*r->at) || *r->at == '-' || *r->at == '_'))
            return TRUE;
        skip_chars(r, TRUE);
        skip_space(r);
        if (!skip_literal(r, "="))
            return FALSE;
        skip_space(r);
        if (r->at >= r->end || (*r->at != '"' && *r->at != '\''))
            return FALSE;
        const guint8 quote = *r->at++;
        while (r->at < r->end && *r->at != quote && *r->at != '\\')
            ++r->at;
        if (r->at >= r->end || *r->at != quote)
            return FALSE;
        ++r->at;
        ++*items;
    }
}

/* The items of a body in those forms, as the host makes them: the root;
 * one for each element, attribute, text, comment and CDATA section; one
 * for each closing tag, and 6 more where it closes nothing (the host's note
 * with its subtree); a processing instruction's own, its attributes and its
 * end. FALSE for any other form. */
static gboolean plain_xml_items(const guint8 *bytes, guint length, guint64 *items)
{
    xml_reader r = {bytes, bytes + length};
    guint64 count = 1, depth = 0;
    for (;;) {
        skip_space(&r);
        if (r.at >= r.end)
            break;
        if (*r.at != '<') {
            /* The host reads these two at a text's start as closing tags. */
            if (skip_literal(&r, "]>") || skip_literal(&r, "?>"))
                return FALSE;
            const guint8 *next =
                static_cast<const guint8 *>(memchr(r.at, '<', (gsize)(r.end - r.at)));
            r.at = next ? next : r.end;
            ++count;
        } else if (skip_literal(&r, "<!--")) {
            if (!skip_past(&r, "-->"))
                return FALSE;
            ++count;
        } else if (skip_literal(&r, "<![CDATA[")) {
            if (!skip_past(&r, "]]>"))
                return FALSE;
            ++count;
        } else if (skip_literal(&r, "<?")) {
            guint64 attributes = 0;
            if (!skip_chars(&r, FALSE) || !skip_attributes(&r, &attributes))
                return FALSE;
            skip_space(&r);
            if (!skip_literal(&r, "?>"))
                return FALSE;
            count += 2 + attributes;
        } else if (skip_literal(&r, "</")) {
            if (!skip_name(&r))
                return FALSE;
            skip_space(&r);
            if (!skip_literal(&r, ">"))
                return FALSE;
            count += depth > 0 ? 1 : 7;
            depth -= depth > 0;
        } else {
            ++r.at;
            guint64 attributes = 0;
            if (!skip_name(&r) || !skip_attributes(&r, &attributes))
                return FALSE;
            skip_space(&r);
            if (skip_literal(&r, ">"))
                ++depth;
            else if (!skip_literal(&r, "/>"))
                return FALSE;
            count += 1 + attributes;
        }
    }
    *items = count;
    return TRUE;
}

/* The most items the host's XML dissector can add for a body. Where its
 * size alone (4 items a byte) does not settle it and its markup is in
 * ASCII, the body is read: in the forms whose items are known, their count
 * and an eighth more; in any other, the bound by markup. */
static guint64 xml_items_at_most(tvbuff_t *body, guint64 budget)
{
    const guint length = tvb_captured_length(body);
    const guint64 by_size = 4 * (guint64)length + 8;
    if (by_size <= budget || !ascii_markup(body))
        return by_size;
    const guint8 *bytes = tvb_get_ptr(body, 0, (gint)length);
    guint64 items = 0;
    if (plain_xml_items(bytes, length, &items))
        return MIN(by_size, items + items / 8 + 8);
    return MIN(by_size, markup_items_at_most(bytes, length));
}

/* Whether the XML tree of this body fits beside those of the frame's
 * earlier documents; if so, it is counted. Decided from the bytes and the
 * host's limit alone, so that every view and pass decides alike. */
static gboolean xml_tree_fits(tvbuff_t *body, packet_info *pinfo, guint64 *items)
{
    auto *taken = static_cast<guint64 *>(
        p_get_proto_data(pinfo->pool, pinfo, proto_ksmxml, KSMXML_FRAME_XML_ITEMS));
    if (!taken) {
        taken = wmem_new0(pinfo->pool, guint64);
        p_add_proto_data(pinfo->pool, pinfo, proto_ksmxml, KSMXML_FRAME_XML_ITEMS, taken);
    }
    const guint64 budget = xml_tree_budget();
    const guint64 left = budget > *taken ? budget - *taken : 0;
    *items = *taken + xml_items_at_most(body, left);
    if (*items > budget)
        return FALSE;
    *taken = *items;
    return TRUE;
}

/* Where the XML tree, or the note that takes its place, can be seen: in a
 * tree someone looks at; in a tree kept for a filter, a column or a tap,
 * where they ask for xml fields, the note or expert information; or where
 * the host reads expert information without a tree (-z expert's tap, an
 * Expert column). Elsewhere the hand-off shows nothing, and its bound is
 * not worked out. The host says a field is asked for in a tree it shows. */
static gboolean xml_may_be_seen(packet_info *pinfo, proto_tree *tree)
{
    if (tree && (proto_field_is_referenced(tree, ei_ksmxml_xml_too_large.hf) ||
                 proto_field_is_referenced(tree, proto_expert) ||
                 (proto_xml != -1 && proto_field_is_referenced(tree, proto_xml))))
        return TRUE;
    if (expert_tap == -1)
        expert_tap = find_tap_id("expert");
    return have_tap_listener(expert_tap) || col_get_text(pinfo->cinfo, COL_EXPERT) != NULL;
}

/* shown: the XML tree or its note can be seen (xml_may_be_seen) and the
 * hand-off is on. */
static void hand_on(tvbuff_t *body, packet_info *pinfo, proto_tree *tree, proto_tree *ksmxml_tree,
                    const ksmxml_pdu *pdu, gboolean shown)
{
    if (!looks_like_xml(body))
        return;

    if (have_tap_listener(ksmxml_eo_tap)) {
        auto *doc = wmem_new0(pinfo->pool, ksmxml_document);
        doc->ends = ksmxml_ends_of(pinfo, pdu->from_service);
        doc->direction = pdu->from_service ? "to-client" : "to-service";
        doc->code = pdu->decision.code;
        doc->body = body;
        tap_queue_packet(ksmxml_eo_tap, pinfo, doc);
    }

    if (!shown)
        return;
    guint64 items = 0;
    if (!xml_tree_fits(body, pinfo, &items)) {
        proto_tree_add_expert_format(
            ksmxml_tree, pinfo, &ei_ksmxml_xml_too_large, body, 0, -1,
            "Document too large for the XML tree (the frame's XML up to %" G_GUINT64_FORMAT
            " items; gui.max_tree_items %u leaves %" G_GUINT64_FORMAT
            "): File > Export Objects > KESTROM_XML saves it",
            items, prefs.gui_max_tree_items, xml_tree_budget());
        return;
    }
    /* Parsing every document for nobody would double the cost of a decode:
     * only when the tree is shown, or a filter names an xml field. */
    if (!proto_field_is_referenced(tree, proto_xml))
        return;
    /* The XML dissector would name itself in the columns, which are ours. A
     * fault in the XML is its own; it must not mark our PDU. */
    col_set_writable(pinfo->cinfo, -1, FALSE);
    TRY
    {
        dissect_document_xml(body, pinfo, tree, NULL);
    }
    CATCH_NONFATAL_ERRORS
    {
        show_exception(body, pinfo, tree, EXCEPT_CODE, GET_MESSAGE);
    }
    ENDTRY;
    col_set_writable(pinfo->cinfo, -1, TRUE);
}

void ksmxml_dissect_content(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree,
                            proto_tree *ksmxml_tree, const ksmxml_pdu *pdu)
{
    const ksmxml_layout *layout = &pdu->layout;
    /* A document given up (chunks lost, cut or too many) frees what it held. */
    if (pdu->decision.discarded != 0 && !PINFO_FD_VISITED(pinfo)) {
        if (tvbuff_t *whole =
                fragment_delete(&ksmxml_reassembly, pinfo, pdu->decision.discarded, NULL))
            tvb_free(whole);
    }

    /* Encrypted or compressed data is never handed on, nor what the capture
     * or the host's TCP gives only part of. */
    const gboolean plain = !(pdu->decision.flags &
                             (KSMXML_ENCRYPTED | KSMXML_COMPRESSED | KSMXML_CUT | KSMXML_IN_PART));

    if (pdu->kind == KSMXML_MESSAGE) {
        if (!plain || layout->data < 0 || layout->data >= (int)tvb_captured_length(tvb))
            return;
        /* The data body is made a buffer of its own only for someone who
         * takes it: Export Objects, or the XML tree where it can be seen. */
        const gboolean shown = xml_may_be_seen(pinfo, tree) && xml_hand_off_on();
        if (shown || have_tap_listener(ksmxml_eo_tap))
            hand_on(tvb_new_subset_remaining(tvb, layout->data), pinfo, tree, ksmxml_tree, pdu,
                    shown);
        return;
    }
    if (pdu->kind != KSMXML_CHUNK || pdu->decision.document == 0)
        return;

    const gboolean last = (pdu->decision.flags & KSMXML_ENDS) != 0;
    if (last && (pdu->decision.flags & KSMXML_OPENS)) {
        /* A transfer of one chunk: its document is its body, which the
         * host's reassembly would show as it is, with no list of chunks;
         * its table is spared an entry that nothing reads again. */
        if (plain)
            hand_on(ksmxml_internal_one_chunk_document(tvb, layout->body), pinfo, tree, ksmxml_tree,
                    pdu, xml_may_be_seen(pinfo, tree) && xml_hand_off_on());
        return;
    }
    const guint32 length = KSMXML_HEADER_LEN + pdu->length - (guint32)layout->body;
    const gboolean save_fragmented = pinfo->fragmented;
    pinfo->fragmented = TRUE;
    fragment_head *head = fragment_add_seq_next(&ksmxml_reassembly, tvb, layout->body, pinfo,
                                                pdu->decision.document, NULL, length, !last);
    tvbuff_t *document = NULL;
    const gboolean here = head && head->reassembled_in == pinfo->num;
    if (here && last) {
        /* The host looks for the document at the layer number it was made
         * at, which XML handed on earlier in the frame moves on a pass with
         * a tree; the chunk that ends the transfer is where it was made. */
        document =
            ksmxml_internal_reassembled_here(tvb, layout->body, pinfo, "Reassembled document", head,
                                             &ksmxml_fragment_items, ksmxml_tree);
    } else if (head && !here) {
        /* On a later pass, a chunk before the last links to the document's
         * frame; one in that frame itself would be taken for the last. */
        process_reassembled_data(tvb, layout->body, pinfo, "Reassembled document", head,
                                 &ksmxml_fragment_items, NULL, ksmxml_tree);
    }
    pinfo->fragmented = save_fragmented;
    if (document && plain)
        hand_on(document, pinfo, tree, ksmxml_tree, pdu,
                xml_may_be_seen(pinfo, tree) && xml_hand_off_on());
}
