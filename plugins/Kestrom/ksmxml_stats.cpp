// SPDX-License-Identifier: GPL-2.0-or-later
/* The protocol's tap and its statistics tree (Statistics > Kestrom Protocol
 * XML, tshark -z ksmxml,tree): messages, keep-alives, transfers, errors,
 * payload bytes per connection, announcements and user names.
 *
 * The tap is fed on every decode with what the first pass found, so that
 * the host can retap a file and get the same figures. */
#include "ksmxml_stats.h"

#include <epan/stats_tree.h>
#include <epan/tap.h>
#include <epan/to_str.h>

#include <initializer_list>

#include "ksmxml_wire.h"

/* What the decode of one PDU found, for the tap's listeners. */
struct ksmxml_tap_info {
    const ksmxml_pdu *pdu;
    gboolean announces; /* an SvcInit whose flags word is present */
    guint32 flags;      /* its flags */
    gboolean has_error; /* an Error whose ID is present */
    guint32 error_id;
    const char *abstract;   /* NULL if absent */
    const char *user;       /* a CltInit's user name, NULL if absent */
    gboolean has_code;      /* a whole message whose code the capture holds */
    const char *connection; /* "client address:port - service address:port" */
};

static int ksmxml_tap = -1;

void ksmxml_stats_register_tap(void)
{
    ksmxml_tap = register_tap("ksmxml");
}

/* A counted text at offset, or NULL when it is not all there. */
static const char *counted_text(packet_info *pinfo, tvbuff_t *tvb, int offset)
{
    if (!tvb_bytes_exist(tvb, offset, KSMXML_TEXT_LEN_LEN))
        return NULL;
    const guint32 length = tvb_get_letohl(tvb, offset);
    if (length > G_MAXUINT16 || !tvb_bytes_exist(tvb, offset + KSMXML_TEXT_LEN_LEN, (gint)length))
        return NULL;
    return reinterpret_cast<const char *>(tvb_get_string_enc(
        pinfo->pool, tvb, offset + KSMXML_TEXT_LEN_LEN, (gint)length, ENC_ASCII));
}

void ksmxml_stats_publish(packet_info *pinfo, tvbuff_t *tvb, const ksmxml_pdu *pdu,
                          const ksmxml_layout *layout)
{
    if (!have_tap_listener(ksmxml_tap) || (pdu->decision.flags & KSMXML_REPEATED))
        return;

    auto *info = wmem_new0(pinfo->pool, ksmxml_tap_info);
    info->pdu = pdu;
    const gboolean from_service = pdu->from_service;
    const address *client = from_service ? &pinfo->dst : &pinfo->src;
    const address *service = from_service ? &pinfo->src : &pinfo->dst;
    info->connection = wmem_strdup_printf(
        pinfo->pool, "%s:%u - %s:%u", address_to_str(pinfo->pool, client),
        from_service ? pinfo->destport : pinfo->srcport, address_to_str(pinfo->pool, service),
        from_service ? pinfo->srcport : pinfo->destport);

    info->has_code = ksmxml_code_captured(tvb, pdu);
    const int body = layout->body;
    switch (layout->kind) {
    case KSMXML_BODY_SVC_INIT:
        if (tvb_bytes_exist(tvb, body, KSMXML_SVC_FLAGS_LEN)) {
            info->announces = TRUE;
            info->flags = tvb_get_letohl(tvb, body);
        }
        break;
    case KSMXML_BODY_ERROR:
        if (tvb_bytes_exist(tvb, body, KSMXML_ERR_ID_LEN)) {
            info->has_error = TRUE;
            info->error_id = tvb_get_ntohl(tvb, body);
            const int abstract = body + KSMXML_ERR_ID_LEN;
            if (tvb_bytes_exist(tvb, abstract, KSMXML_ERR_ABSTRACT_LEN))
                info->abstract = reinterpret_cast<const char *>(tvb_get_string_enc(
                    pinfo->pool, tvb, abstract, KSMXML_ERR_ABSTRACT_LEN, ENC_ASCII));
        }
        break;
    case KSMXML_BODY_CLT_INIT: info->user = counted_text(pinfo, tvb, body); break;
    default: break;
    }
    tap_queue_packet(ksmxml_tap, pinfo, info);
}

/* The tree is sorted by name, from Z to A, in tshark as in Wireshark's
 * window, which opens so whatever the tree asks for (tshark leaves the top
 * level in the order made: there is one node there). Every count sits
 * under a count it is part of, so that each percentage means something;
 * byte figures are averages, minima and maxima per PDU. */
static const char st_pdus[] = "Kestrom PDUs";
static const char st_announced[] = "Announced by the service";
static const char st_cast[] = "CAST encrypted";
static const char st_zip[] = "ZIP compressed";
static const char st_connections[] = "By connection";
static const char st_chunks[] = "Chunks";
static const char st_transfers[] = "Begin a transfer";
static const char st_completed[] = "Completed";
static const char st_cut_short[] = "Cut short";
static const char st_too_large[] = "Not kept (over 16 MiB)";
static const char st_unnumbered[] = "After a loss (not numbered)";
static const char st_resegmented[] = "After a changed Segment (not numbered)";
static const char st_errors[] = "Errors";
static const char st_keepalives[] = "Keep-alives";
static const char st_messages[] = "Messages";
static const char st_from_service[] = "From service";
static const char st_from_client[] = "From client";
static const char st_no_code[] = "Too short for a code";
static const char st_users[] = "User names";

static int st_node_pdus = -1;
static int st_node_announced = -1;
static int st_node_connections = -1;
static int st_node_chunks = -1;
static int st_node_transfers = -1;
static int st_node_errors = -1;
static int st_node_keepalives = -1;
static int st_node_messages = -1;
static int st_node_users = -1;

/* Transfers begun and completed in this statistics run. */
static int st_opened;
static int st_completed_count;

static void ksmxml_stats_init(stats_tree *st)
{
    st_node_pdus = stats_tree_create_node(st, st_pdus, 0, STAT_DT_INT, TRUE);
    st_node_announced = stats_tree_create_node(st, st_announced, st_node_pdus, STAT_DT_INT, TRUE);
    st_node_connections =
        stats_tree_create_node(st, st_connections, st_node_pdus, STAT_DT_INT, TRUE);
    st_node_chunks = stats_tree_create_node(st, st_chunks, st_node_pdus, STAT_DT_INT, TRUE);
    st_node_transfers = stats_tree_create_node(st, st_transfers, st_node_chunks, STAT_DT_INT, TRUE);
    for (const char *name : {st_completed, st_cut_short})
        stats_tree_create_node(st, name, st_node_transfers, STAT_DT_INT, FALSE);
    st_node_errors = stats_tree_create_node(st, st_errors, st_node_pdus, STAT_DT_INT, TRUE);
    st_node_keepalives = stats_tree_create_node(st, st_keepalives, st_node_pdus, STAT_DT_INT, TRUE);
    st_node_messages = stats_tree_create_node(st, st_messages, st_node_pdus, STAT_DT_INT, TRUE);
    st_node_users = stats_tree_create_node(st, st_users, st_node_pdus, STAT_DT_INT, TRUE);
    st_opened = 0;
    st_completed_count = 0;
}

static tap_packet_status ksmxml_stats_packet(stats_tree *st, packet_info *pinfo _U_,
                                             epan_dissect_t *edt _U_, const void *data,
                                             tap_flags_t flags _U_)
{
    const auto *info = static_cast<const ksmxml_tap_info *>(data);
    const ksmxml_pdu *pdu = info->pdu;
    const int length = pdu->length;

    /* Every PDU, and its connection and direction, with its payload size. */
    avg_stat_node_add_value_int(st, st_pdus, 0, TRUE, length);
    avg_stat_node_add_value_int(st, st_connections, st_node_pdus, TRUE, length);
    const int connection =
        avg_stat_node_add_value_int(st, info->connection, st_node_connections, TRUE, length);
    avg_stat_node_add_value_int(st, pdu->from_service ? "to the client" : "to the service",
                                connection, FALSE, length);

    switch (pdu->kind) {
    case KSMXML_MESSAGE: {
        tick_stat_node(st, st_messages, st_node_pdus, TRUE);
        const char *side = pdu->from_service ? st_from_service : st_from_client;
        const int side_node = tick_stat_node(st, side, st_node_messages, TRUE);
        tick_stat_node(st, info->has_code ? ksmxml_message_name(pdu->decision.code) : st_no_code,
                       side_node, FALSE);
        if (info->announces && (info->flags & (KSMXML_FLAG_ENCRYPTED | KSMXML_FLAG_COMPRESSED))) {
            tick_stat_node(st, st_announced, st_node_pdus, TRUE);
            if (info->flags & KSMXML_FLAG_ENCRYPTED)
                tick_stat_node(st, info->connection,
                               tick_stat_node(st, st_cast, st_node_announced, TRUE), FALSE);
            if (info->flags & KSMXML_FLAG_COMPRESSED)
                tick_stat_node(st, info->connection,
                               tick_stat_node(st, st_zip, st_node_announced, TRUE), FALSE);
        }
        if (info->has_error) {
            tick_stat_node(st, st_errors, st_node_pdus, TRUE);
            /* Right-aligned, the IDs sort by number as names. */
            char name[128];
            snprintf(name, sizeof name, "Error ID %10u: %s", info->error_id,
                     info->abstract ? info->abstract : "");
            tick_stat_node(st, name, st_node_errors, FALSE);
        }
        if (info->user) {
            tick_stat_node(st, st_users, st_node_pdus, TRUE);
            tick_stat_node(st, info->user, st_node_users, FALSE);
        }
        break;
    }
    case KSMXML_KEEPALIVE: {
        tick_stat_node(st, st_keepalives, st_node_pdus, TRUE);
        const char *name = ksmxml_keepalive_name(pdu->decision.code);
        tick_stat_node(st, name ? name : "Other", st_node_keepalives, FALSE);
        break;
    }
    case KSMXML_CHUNK:
        avg_stat_node_add_value_int(st, st_chunks, st_node_pdus, TRUE, length);
        if (pdu->decision.chunk_number == 0)
            tick_stat_node(
                st, (pdu->decision.flags & KSMXML_RESEGMENTED) ? st_resegmented : st_unnumbered,
                st_node_chunks, FALSE);
        /* A transfer first seen after its beginning was lost is begun here,
         * and cut short. */
        if (pdu->decision.flags & (KSMXML_OPENS | KSMXML_BEGUN_UNSEEN)) {
            ++st_opened;
            tick_stat_node(st, st_transfers, st_node_chunks, TRUE);
        }
        if (pdu->decision.flags & KSMXML_COMPLETE) {
            ++st_completed_count;
            tick_stat_node(st, st_completed, st_node_transfers, FALSE);
        }
        if (pdu->decision.flags & KSMXML_TOO_LARGE)
            tick_stat_node(st, st_too_large, st_node_transfers, FALSE);
        /* Whatever did not complete was cut short: by a whole message, a
         * keep-alive, lost chunks or the end of the capture. */
        set_stat_node(st, st_cut_short, st_node_transfers, FALSE, st_opened - st_completed_count);
        break;
    }
    return TAP_PACKET_REDRAW;
}

void ksmxml_stats_register(void)
{
    stats_tree_register_plugin("ksmxml", "ksmxml", "Kestrom Protocol XML",
                               ST_SORT_COL_NAME << ST_FLG_SRTCOL_SHIFT | ST_FLG_SORT_DESC,
                               ksmxml_stats_packet, ksmxml_stats_init, NULL);
}
