// SPDX-License-Identifier: GPL-2.0-or-later
/* The XML the protocol carries. A chunked transfer's bodies are reassembled
 * in first-pass order into one document, numbered across the capture; the
 * PDU that ends the transfer holds it. A transfer that tracking found
 * damaged, or too large, gives its document up. Whole documents and data
 * bodies of whole messages that look like XML go to the host's XML
 * dissector and to Export Objects, unless their connection announced
 * encryption or compression: those are never handed on. */
#include "ksmxml_content.h"

#include <epan/exceptions.h>
#include <epan/export_object.h>
#include <epan/tap.h>
// These two headers of the host declare C functions without saying so.
extern "C" {
#include <epan/reassemble.h>
#include <epan/show_exception.h>
}
#include <epan/to_str.h>

#include "ksmxml_host_compat.h"
#include "ksmxml_wire.h"

static int proto_ksmxml = -1;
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
    const char *connection; /* "client address:port - service address:port" */
    const char *client;     /* the addresses alone */
    const char *service;
    guint32 client_port;
    guint32 service_port;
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
    entry->hostname = g_strdup_printf("%s, %s", doc->connection, doc->direction);
    entry->content_type = g_strdup("application/xml");
    /* client_port-service_port-direction-frame-code, in characters that
     * every file system takes (an IPv6 address's colons become '_'). */
    entry->filename =
        g_strdup_printf("%s_%u-%s_%u-%s-frame%u-%08x.xml", doc->client, doc->client_port,
                        doc->service, doc->service_port, doc->direction, pinfo->num, doc->code);
    g_strdelimit(entry->filename, ":", '_');
    entry->payload_len = tvb_captured_length(doc->body);
    entry->payload_data = static_cast<guint8 *>(tvb_memdup(NULL, doc->body, 0, -1));
    objects->add_entry(objects->gui_data, entry);
    return TAP_PACKET_REDRAW;
}

void ksmxml_content_register(int proto)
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

    proto_ksmxml = proto;
    proto_register_field_array(proto_ksmxml, hf, array_length(hf));
    proto_register_subtree_array(ett, array_length(ett));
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

/* Whether anyone will see what the XML dissector makes of a body (the tree
 * is shown, or a filter names an xml field) or Export Objects collects it.
 * Parsing every document for nobody would double the cost of a decode. */
static gboolean content_wanted(proto_tree *tree, gboolean *show_xml)
{
    *show_xml = xml_handle && xml_protocol && proto_is_protocol_enabled(xml_protocol) &&
                xml_entry && xml_entry->enabled && proto_field_is_referenced(tree, proto_xml);
    return *show_xml || have_tap_listener(ksmxml_eo_tap);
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

/* Names the document's connection and direction. */
static void name_connection(ksmxml_document *doc, packet_info *pinfo, gboolean from_service)
{
    doc->client = address_to_str(pinfo->pool, from_service ? &pinfo->dst : &pinfo->src);
    doc->service = address_to_str(pinfo->pool, from_service ? &pinfo->src : &pinfo->dst);
    doc->client_port = from_service ? pinfo->destport : pinfo->srcport;
    doc->service_port = from_service ? pinfo->srcport : pinfo->destport;
    doc->connection = wmem_strdup_printf(pinfo->pool, "%s:%u - %s:%u", doc->client,
                                         doc->client_port, doc->service, doc->service_port);
    doc->direction = from_service ? "to-client" : "to-service";
}

static void hand_on(tvbuff_t *body, packet_info *pinfo, proto_tree *tree, const ksmxml_pdu *pdu,
                    gboolean show_xml)
{
    if (!looks_like_xml(body))
        return;

    if (have_tap_listener(ksmxml_eo_tap)) {
        auto *doc = wmem_new0(pinfo->pool, ksmxml_document);
        name_connection(doc, pinfo, pdu->from_service);
        doc->code = pdu->decision.code;
        doc->body = body;
        tap_queue_packet(ksmxml_eo_tap, pinfo, doc);
    }

    if (!show_xml)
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
                            proto_tree *ksmxml_tree, const ksmxml_pdu *pdu,
                            const ksmxml_layout *layout)
{
    /* A document given up (chunks lost, cut or too many) frees what it held. */
    if (pdu->decision.discarded != 0 && !PINFO_FD_VISITED(pinfo)) {
        if (tvbuff_t *whole =
                fragment_delete(&ksmxml_reassembly, pinfo, pdu->decision.discarded, NULL))
            tvb_free(whole);
    }

    /* Encrypted or compressed data is never handed on, nor what the capture
     * or the host's TCP gives only part of. */
    gboolean show_xml = FALSE;
    const gboolean wanted = !(pdu->decision.flags & (KSMXML_ENCRYPTED | KSMXML_COMPRESSED |
                                                     KSMXML_CUT | KSMXML_IN_PART)) &&
                            content_wanted(tree, &show_xml);

    if (pdu->kind == KSMXML_MESSAGE) {
        if (wanted && layout->data >= 0 && layout->data < (int)tvb_captured_length(tvb))
            hand_on(tvb_new_subset_remaining(tvb, layout->data), pinfo, tree, pdu, show_xml);
        return;
    }
    if (pdu->kind != KSMXML_CHUNK || pdu->decision.document == 0)
        return;

    const guint32 length = KSMXML_HEADER_LEN + pdu->length - (guint32)layout->body;
    const gboolean last = (pdu->decision.flags & KSMXML_ENDS) != 0;
    const gboolean save_fragmented = pinfo->fragmented;
    pinfo->fragmented = TRUE;
    fragment_head *head = fragment_add_seq_next(&ksmxml_reassembly, tvb, layout->body, pinfo,
                                                pdu->decision.document, NULL, length, !last);
    tvbuff_t *document = process_reassembled_data(tvb, layout->body, pinfo, "Reassembled document",
                                                  head, &ksmxml_fragment_items, NULL, ksmxml_tree);
    pinfo->fragmented = save_fragmented;
    if (document && wanted)
        hand_on(document, pinfo, tree, pdu, show_xml);
}
