// SPDX-License-Identifier: GPL-2.0-or-later
/* What the plugin takes from the host beyond its public dissector API, in
 * named functions. Each says in ksmxml_host_internals.cpp why it is needed,
 * which host versions were checked and what to look at on a new one;
 * docs/DEVELOPING.md ("New host version") lists them. No other file of the
 * plugin includes a host-private header or reads another dissector's
 * private structures (a test holds it). */
#ifndef KSMXML_HOST_INTERNALS_H
#define KSMXML_HOST_INTERNALS_H

#include <epan/conversation.h>
#include <epan/packet.h>
#include <epan/stats_tree.h>
#include <epan/tap.h>
// This header of the host declares C functions without saying so.
extern "C" {
#include <epan/reassemble.h>
}

#include "ksmxml_host_compat.h"

/* A statistics tree of the registered abbreviation, counting with the
 * given filter as a -z tree of that name would; NULL when no tree of that
 * abbreviation is registered. */
stats_tree *ksmxml_internal_tree_new(const char *abbr, const char *filter);

/* Registers a tap listener for the tree's tap with the tree's filter and
 * flags, whose callbacks are the caller's (they hand on to the two below),
 * then makes the tree's first nodes. NULL, or the host's error. */
GString *ksmxml_internal_tree_listen(stats_tree *st, void *tapdata, tap_reset_cb reset,
                                     tap_packet_cb packet, tap_draw_cb draw);

/* The tree's own reset and packet callbacks. */
void ksmxml_internal_tree_reset(stats_tree *st);
tap_packet_status ksmxml_internal_tree_packet(stats_tree *st, packet_info *pinfo,
                                              epan_dissect_t *edt, const void *data,
                                              tap_flags_t flags);

/* One node of a tree, with its raw figures. */
struct ksmxml_internal_node {
    const char *name;
    unsigned depth; /* 0 for the root */
    gint counter;
    gint64 total; /* of the values given to an average node */
    gint min;
    gint max;
    gboolean average; /* its counter grew by values */
};

/* Every node of the tree, the root first, each before its children, the
 * children in the order they were made. */
void ksmxml_internal_tree_visit(const stats_tree *st,
                                void (*visit)(const ksmxml_internal_node *node, void *data),
                                void *data);

/* TCP's preference desegment_tcp_streams as it stands now; TRUE when the
 * host has no such preference. */
gboolean ksmxml_internal_tcp_desegments(void);

/* TCP's preference relative_sequence_numbers as it stands now; TRUE when
 * the host has no such preference. */
gboolean ksmxml_internal_tcp_relative_sequence(void);

/* The port the host's TCP saw a SYN go to in the conversation (NULL: the
 * packet's); 0 when it saw none or has no record of it. */
guint16 ksmxml_internal_tcp_server_port(conversation_t *conv, packet_info *pinfo);

/* Whether find_or_create_conversation(pinfo) would return conv, a
 * conversation it returned for an earlier packet of the same addresses and
 * ports: FALSE where that cannot be told without asking it. */
gboolean ksmxml_internal_conversation_still(const conversation_t *conv, const packet_info *pinfo);

/* The host's TCP stream index of the packet's connection; 0 when it has no
 * record of it. */
guint32 ksmxml_internal_tcp_stream(packet_info *pinfo);

/* Whether the host's TCP took the base sequence number of the packet's
 * direction from a SYN or SYN-ACK it saw; if so, *syn_seq is the sequence
 * number that SYN carried. */
gboolean ksmxml_internal_tcp_base_from_syn(packet_info *pinfo, guint32 *syn_seq);

/* Where the bytes the host's TCP hands on at `seq` begin in the stream when
 * it skipped the rest of a PDU that began before `seq` (without
 * reassembly); `seq` when it skipped nothing. */
guint32 ksmxml_internal_tcp_after_skipped_pdu(packet_info *pinfo, guint32 seq);

/* process_reassembled_data, with the reassembly taken as completed at the
 * current layer of the frame. */
tvbuff_t *ksmxml_internal_reassembled_here(tvbuff_t *tvb, const int offset, packet_info *pinfo,
                                           const char *name, fragment_head *head,
                                           const fragment_items *items, proto_tree *tree);

/* What process_reassembled_data gives for a reassembly by
 * fragment_add_seq_next whose first fragment, at offset in tvb, was also
 * its last, without adding it to the host's tables. */
tvbuff_t *ksmxml_internal_one_chunk_document(tvbuff_t *tvb, int offset);

#if KSMXML_HOST_ESCAPES_WHOLE_STRINGS
/* The buffer of an item's own label (ITEM_LABEL_LENGTH bytes), new, for a
 * label the caller writes, NUL included: the host shows it in place of
 * the one it would make from the item's value. */
char *ksmxml_internal_item_label(proto_item *item);
#endif

#endif /* KSMXML_HOST_INTERNALS_H */
