// SPDX-License-Identifier: GPL-2.0-or-later
/* What the plugin takes from the host beyond its public dissector API, in
 * one place: each function says why it is needed, which host versions were
 * checked and what to look at on a new one. Checked means read in the
 * headers of Wireshark 4.0.17, 4.4.19 and 4.6.9 (Debian 12, 13 and
 * testing) and run by the whole suite on each.
 *
 * The statistics tree.
 *
 * kestrom_tshark adds up the statistics of the shards of a capture. It
 * needs each node's raw counter, total, minimum and maximum, which the
 * host's text output rounds, so the parts taps (ksmxml_parts.cpp) make a
 * tree of their own and read its nodes. Making a tree outside the host's
 * -z code, feeding it and walking its nodes is done only through the
 * host's stats_tree_priv.h: its functions are exported, its structures
 * are not documented as stable.
 *
 * Checked on 4.0.17, 4.4.19 and 4.6.9: the same fields and functions, only their integer types
 * renamed (gint to int). On a new host version, compare in
 * epan/stats_tree_priv.h: the fields of struct _stat_node read below
 * (name, counter, total.int_total, minvalue.int_min, maxvalue.int_max,
 * st_flags with ST_FLG_AVERAGE, children, next), those of struct
 * _stats_tree (cfg, filter, root) and of struct _stats_tree_cfg (tapname,
 * flags, init), and the signatures of stats_tree_get_cfg_by_abbr,
 * stats_tree_new, stats_tree_reset and stats_tree_packet. The test
 * Parts.TwoInOneDecodeCountApart and kestrom_tshark's merge tests compare
 * what the parts print with what tshark prints for the whole capture. */
#include "ksmxml_host_internals.h"

#include <epan/dissectors/packet-tcp.h>
#include <epan/prefs.h>
#include <epan/stats_tree_priv.h>

/* After prefs.h, whose types it uses. */
#include <epan/prefs-int.h>

stats_tree *ksmxml_internal_tree_new(const char *abbr, const char *filter)
{
    stats_tree_cfg *cfg = stats_tree_get_cfg_by_abbr(abbr);
    return cfg ? stats_tree_new(cfg, NULL, filter) : NULL;
}

GString *ksmxml_internal_tree_listen(stats_tree *st, void *tapdata, tap_reset_cb reset,
                                     tap_packet_cb packet, tap_draw_cb draw)
{
    /* As the host's -z tree does: the tree's own tap, filter and flags,
     * and its first nodes made once the listener is in place. */
    GString *error = register_tap_listener(st->cfg->tapname, tapdata, st->filter, st->cfg->flags,
                                           reset, packet, draw, NULL);
    if (error == NULL && st->cfg->init)
        st->cfg->init(st);
    return error;
}

void ksmxml_internal_tree_reset(stats_tree *st)
{
    stats_tree_reset(st);
}

tap_packet_status ksmxml_internal_tree_packet(stats_tree *st, packet_info *pinfo,
                                              epan_dissect_t *edt, const void *data,
                                              tap_flags_t flags)
{
    return stats_tree_packet(st, pinfo, edt, data, flags);
}

static void visit_node(const stat_node *node, unsigned depth,
                       void (*visit)(const ksmxml_internal_node *node, void *data), void *data)
{
    const ksmxml_internal_node seen = {node->name,
                                       depth,
                                       node->counter,
                                       static_cast<gint64>(node->total.int_total),
                                       node->minvalue.int_min,
                                       node->maxvalue.int_max,
                                       (node->st_flags & ST_FLG_AVERAGE) ? TRUE : FALSE};
    visit(&seen, data);
    for (const stat_node *child = node->children; child; child = child->next)
        visit_node(child, depth + 1, visit, data);
}

void ksmxml_internal_tree_visit(const stats_tree *st,
                                void (*visit)(const ksmxml_internal_node *node, void *data),
                                void *data)
{
    visit_node(&st->root, 0, visit, data);
}

/* TCP's preferences.
 *
 * Finding a preference is public (epan/prefs.h); reading its value takes
 * prefs_get_bool_value, which only the host's private epan/prefs-int.h
 * declares. Tracking needs whether TCP reassembles (what it may expect of
 * a PDU longer than its segment) and whether TCP hands on relative
 * sequence numbers (where a direction's first byte lies). Checked on
 * 4.0.17, 4.4.19 and 4.6.9: the same names and signature, gboolean
 * becoming bool on 4.4. On a new host version, look at the preference
 * names in packet-tcp.c's registration and at prefs_get_bool_value and
 * pref_source_t in epan/prefs-int.h. */

static pref_t *tcp_preference(const char *name)
{
    module_t *tcp = prefs_find_module("tcp");
    return tcp ? prefs_find_preference(tcp, name) : NULL;
}

gboolean ksmxml_internal_tcp_desegments(void)
{
    pref_t *pref = tcp_preference("desegment_tcp_streams");
    return pref ? (gboolean)prefs_get_bool_value(pref, pref_current) : TRUE;
}

gboolean ksmxml_internal_tcp_relative_sequence(void)
{
    static pref_t *relative = NULL;
    static gboolean looked_up = FALSE;
    if (!looked_up) {
        relative = tcp_preference("relative_sequence_numbers");
        looked_up = TRUE;
    }
    return relative ? prefs_get_bool_value(relative, pref_current) : TRUE;
}

/* TCP's conversation record.
 *
 * get_tcp_conversation_data is exported by packet-tcp.h, but the fields of
 * the struct tcp_analysis it returns are TCP's own: server_port (the port a
 * SYN went to, the service's), stream (the stream index, which numbers
 * connections as they first appear) and fwd, the packet's direction, a
 * tcp_flow_t. Checked on 4.0.17, 4.4.19 and 4.6.9: the same fields, their
 * integer types renamed (guint16 to uint16_t, guint32 to uint32_t). On a
 * new host version, look at these fields of struct tcp_analysis and
 * struct tcp_flow_t in epan/dissectors/packet-tcp.h. */

guint16 ksmxml_internal_tcp_server_port(conversation_t *conv, packet_info *pinfo)
{
    const tcp_analysis *tcpd = get_tcp_conversation_data(conv, pinfo);
    return tcpd ? tcpd->server_port : 0;
}

guint32 ksmxml_internal_tcp_stream(packet_info *pinfo)
{
    const tcp_analysis *tcpd = get_tcp_conversation_data(NULL, pinfo);
    return tcpd ? tcpd->stream : 0;
}

/* A conversation's record is public in epan/conversation.h, but which of
 * several conversations of the same addresses and ports a lookup returns
 * is the host's own rule: of a chain of them, the one set up last at or
 * before the frame, and of the two orientations the one made last. The
 * host's TCP looks the conversation up for every segment and makes a new
 * one, in the frame of a SYN, when a connection reuses the ports; a lookup
 * that finds a conversation moves its last_frame on to the frame. So
 * between its setup_frame and its last_frame, a conversation with an
 * exact key of these addresses and ports is what the lookup returns:
 * after a newer one of the same key was made, none finds the older one
 * and its last_frame stays where it was (TCP puts it back when a SYN it
 * found it for starts a new one). Keys with wildcards, endpoints or
 * element lists a dissector set on the packet, and any other key layout,
 * are left to the lookup. Checked on 4.0.17: conversation_lookup_hashtable,
 * find_conversation, find_conversation_pinfo and find_or_create_conversation
 * in epan/conversation.c, and dissect_tcp in packet-tcp.c; the headers of
 * 4.4.19 and 4.6.9 keep the same fields of conversation_t, the element
 * types and the packet_info fields. On a new host version, look at those
 * functions (a lookup that no longer moves last_frame on makes every
 * segment fall back to the lookup, which is only slower), and at
 * anything else that sets last_frame or setup_frame. */
gboolean ksmxml_internal_conversation_still(const conversation_t *conv, const packet_info *pinfo)
{
    if (pinfo->use_conv_addr_port_endpoints || pinfo->conv_elements || pinfo->ptype != PT_TCP)
        return FALSE;
    if (conv->options != 0 || pinfo->num < conv->setup_frame || pinfo->num > conv->last_frame)
        return FALSE;
    /* A key ends with its conversation type: read in this order, no test
     * reads past it. */
    const conversation_element_t *key = conv->key_ptr;
    if (key[0].type != CE_ADDRESS || key[1].type != CE_PORT || key[2].type != CE_ADDRESS ||
        key[3].type != CE_PORT || key[4].type != CE_CONVERSATION_TYPE ||
        key[4].conversation_type_val != CONVERSATION_TCP)
        return FALSE;
    if (key[1].port_val == pinfo->srcport && key[3].port_val == pinfo->destport)
        return addresses_equal(&key[0].addr_val, &pinfo->src) &&
               addresses_equal(&key[2].addr_val, &pinfo->dst);
    if (key[1].port_val == pinfo->destport && key[3].port_val == pinfo->srcport)
        return addresses_equal(&key[0].addr_val, &pinfo->dst) &&
               addresses_equal(&key[2].addr_val, &pinfo->src);
    return FALSE;
}

/* The host's TCP notes in a flow's static flags (bits 0x02 and 0x04, its
 * TCP_S_SAW_SYN and TCP_S_SAW_SYNACK) that the flow's base sequence number
 * is the one its own SYN carried; otherwise it only guessed it. The host
 * defines them in packet-tcp.c, which it does not install, so they are
 * copied here. Checked on 4.0.17, 4.4.19 and 4.6.9: the same bits, and
 * static_flags and base_seq in struct tcp_flow_t. On a new host version,
 * look at TCP_S_SAW_SYN and TCP_S_SAW_SYNACK in its packet-tcp.c; the
 * test TrackingHost.HostTcpFlowFlagsForASeenSyn fails, naming them, when a
 * handshake no longer tells tracking where a direction began. */
constexpr guint8 KSMXML_TCP_BASE_FROM_SYN = 0x06;

gboolean ksmxml_internal_tcp_base_from_syn(packet_info *pinfo, guint32 *syn_seq)
{
    const tcp_analysis *tcpd = get_tcp_conversation_data(NULL, pinfo);
    if (!tcpd || !tcpd->fwd || !(tcpd->fwd->static_flags & KSMXML_TCP_BASE_FROM_SYN))
        return FALSE;
    *syn_seq = tcpd->fwd->base_seq;
    return TRUE;
}

/* Without reassembly the host's TCP skips what is left of a PDU that began
 * in an earlier segment, as far as that PDU's Length reaches, and hands on
 * the bytes after it with the segment's own sequence number; its record of
 * that PDU, in the flow's multisegment_pdus table keyed by the PDU's first
 * sequence number, says where they begin (nxtpdu). Checked on 4.0.17,
 * 4.4.19 and 4.6.9: the same table and the fields seq and nxtpdu of struct
 * tcp_multisegment_pdu. On a new host version, look at these in
 * epan/dissectors/packet-tcp.h, and at how tcp_dissect_pdus and
 * pdu_store_sequencenumber_of_next_pdu in packet-tcp.c fill them. */
guint32 ksmxml_internal_tcp_after_skipped_pdu(packet_info *pinfo, guint32 seq)
{
    tcp_analysis *tcpd = get_tcp_conversation_data(find_or_create_conversation(pinfo), pinfo);
    if (!tcpd || !tcpd->fwd || !tcpd->fwd->multisegment_pdus)
        return seq;
    const auto *pdu = static_cast<const tcp_multisegment_pdu *>(
        wmem_tree_lookup32_le(tcpd->fwd->multisegment_pdus, seq - 1));
    if (pdu && (gint32)(seq - pdu->seq) > 0 && (gint32)(pdu->nxtpdu - seq) > 0)
        return pdu->nxtpdu;
    return seq;
}

/* The host looks for a reassembly at the layer number it was completed
 * at (fragment_head's reas_in_layer_num), which XML handed on earlier in
 * the frame moves on a pass with a tree; the chunk that ends the transfer
 * is where it was made, so the field is set to the current layer for the
 * call and put back after it. Checked on 4.0.17, 4.4.19 and 4.6.9: the
 * same field (guint8, then uint8_t) and the same comparison with
 * pinfo->curr_layer_num in process_reassembled_data. On a new host
 * version, look at the field in epan/reassemble.h and at that comparison
 * in epan/reassemble.c. */
tvbuff_t *ksmxml_internal_reassembled_here(tvbuff_t *tvb, const int offset, packet_info *pinfo,
                                           const char *name, fragment_head *head,
                                           const fragment_items *items, proto_tree *tree)
{
    const auto made_at = head->reas_in_layer_num;
    head->reas_in_layer_num = pinfo->curr_layer_num;
    tvbuff_t *done = process_reassembled_data(tvb, offset, pinfo, name, head, items, NULL, tree);
    head->reas_in_layer_num = made_at;
    return done;
}

/* A reassembly by fragment_add_seq_next (no fragment numbers) whose first
 * fragment is also its last is, to the host, no reassembly: it keeps a
 * head with no fragments in its table of reassembled packets only, found
 * again by frame and id on a later pass, and for such a head
 * process_reassembled_data makes no data source and no item and returns
 * the rest of the buffer from the fragment's offset
 * (tvb_new_subset_remaining), setting pinfo->fragmented to FALSE, which
 * the caller puts back after the call. A transfer of one chunk is such a
 * reassembly, with an id of its own that no other chunk uses and that
 * nothing deletes: the body as the host would give it is all of it, and
 * the host's tables are spared an entry nothing reads. Checked on 4.0.17
 * by what it shows: bench/compare-views.sh finds every view of captures
 * of one-chunk transfers (one or several in a segment, XML or not, in one
 * pass and two, Export Objects) byte-identical to the plugin that called
 * the host's reassembly for them; the headers of 4.4.19 and 4.6.9 keep
 * the fields of fragment_head this rests on (next, reassembled_in).
 * On a new host version, look at the early return of
 * fragment_add_seq_common for a last fragment first seen without a
 * fragment number, and at the branch of process_reassembled_data for a
 * head without fragments (a data source or a list of one chunk would have
 * to be made here), or run bench/compare-views.sh against a build that
 * calls the host for these transfers; the tests OneChunkTransfer.* hold
 * what 4.0.17 shows. */
tvbuff_t *ksmxml_internal_one_chunk_document(tvbuff_t *tvb, int offset)
{
    return tvb_new_subset_remaining(tvb, offset);
}

#if KSMXML_HOST_ESCAPES_WHOLE_STRINGS
/* An item's own label is an item_label_t in its field_info (rep), made in
 * the packet's pool (the host's ITEM_LABEL_NEW) by proto_item_set_text
 * and the *_format functions, which fill it through vsnprintf: for a label
 * of 238 bytes made for every long text of a tree that -T fields or JSON
 * never shows, that costs more than the label. The buffer is made here as
 * the host makes it, and the caller writes the label. Used on 4.0 only,
 * checked on 4.0.17: item_label_t is the label alone, and print, PDML and
 * the GUI show rep where it is set. On a new host version, look at
 * item_label_t in epan/proto.h (4.2 and later add value_pos and value_len,
 * which the host reads) and at proto_tree_set_representation in
 * epan/proto.c. */
char *ksmxml_internal_item_label(proto_item *item)
{
    field_info *fi = PITEM_FINFO(item);
    fi->rep = wmem_new(PNODE_POOL(item), item_label_t);
    return fi->rep->representation;
}
#endif
