// SPDX-License-Identifier: GPL-2.0-or-later
/* The protocol's tap and its statistics tree (Statistics > Kestrom Protocol
 * XML, tshark -z ksmxml,tree): messages, chunks, transfers, keep-alives,
 * errors, PDUs and payload bytes per connection, what the services
 * announced and the user names.
 *
 * The tap is fed on every decode with what the first pass found, so that
 * the host can retap a file and get the same figures. */
#include "ksmxml_stats.h"

#include <epan/stats_tree.h>
#include <epan/tap.h>
#include <wsutil/wmem/wmem.h>

#include <initializer_list>

#include "ksmxml_host_internals.h"
#include "ksmxml_wire.h"

/* What the decode of one PDU found, for the tap's listeners: the PDU's
 * record, which holds everything counted, and its connection's name. */
struct ksmxml_tap_info {
    const ksmxml_pdu *pdu;
    const char *connection; /* "TCP stream N: client address:port - service address:port" */
};

static int ksmxml_tap = -1;

/* The statistics over bodies, from the message table. */
static const ksmxml_statistic *const *body_statistics;
static gsize body_statistic_count;

gboolean ksmxml_stats_wanted(void)
{
    return have_tap_listener(ksmxml_tap);
}

void ksmxml_stats_publish(packet_info *pinfo, const ksmxml_pdu *pdu)
{
    if (!have_tap_listener(ksmxml_tap) || (pdu->decision.flags & KSMXML_REPEATED))
        return;

    auto *info = wmem_new0(pinfo->pool, ksmxml_tap_info);
    info->pdu = pdu;
    /* The host's TCP stream index numbers connections as they first
     * appear; right-aligned in a name, it sorts them in that order. */
    info->connection =
        wmem_strdup_printf(pinfo->pool, "TCP stream %10u: %s", ksmxml_internal_tcp_stream(pinfo),
                           ksmxml_ends_of(pinfo, pdu->from_service).label);
    tap_queue_packet(ksmxml_tap, pinfo, info);
}

/* The topics are the top level of the tree, which tshark prints in the
 * order made: what was said (messages), the documents (chunks, transfers),
 * the link (keep-alives), what went wrong (errors), who spoke (connections),
 * how their data travels and who logged in; errors and user names are the
 * statistics over bodies that the message table gives, made at the places
 * they ask for. Below the top, tshark sorts every level by name, from A to
 * Z, so the names are made to sort in their natural order: codes and
 * numbers come first, right-aligned, and the keep-alives' names are chosen
 * to sort as their codes do (a test sends one of each and holds the order
 * to the codes'). Every count sits under a count that it is a part of, its
 * siblings never counting the same thing twice, so each percentage is a
 * share of its parent; byte figures are averages, minima and maxima per
 * PDU. */
static const char st_messages[] = "Messages";
static const char st_from_client[] = "From the client";
static const char st_from_service[] = "From the service";
static const char st_no_code[] = "Too short for a code";
static const char st_chunks[] = "Chunks";
static const char st_unnumbered[] = "Not numbered (after a loss)";
static const char st_transfers[] = "Transfers";
static const char st_completed[] = "Completed";
static const char st_cut_short[] = "Cut short";
static const char st_lost[] = "Lost chunks";
static const char st_too_large[] = "Not kept (over " KSMXML_DOCUMENT_LIMIT_TEXT ")";
static const char st_resegmented[] = "Not numbered (after a changed Segment)";
static const char st_unproven[] = "Not numbered (start not shown)";
static const char st_keepalives[] = "Keep-alives";
static const char st_not_keepalive[] = "Without a keep-alive code";
static const char st_connections[] = "PDUs by connection";
static const char st_to_client[] = "to the client";
static const char st_to_service[] = "to the service";
static const char st_announced[] = "Announced in SvcInit";
static const char st_plain[] = "Neither encrypted nor compressed";
static const char st_cast[] = "CAST encrypted";
static const char st_zip[] = "ZIP compressed";
static const char st_cast_zip[] = "CAST encrypted and ZIP compressed";

static int st_node_messages = -1;
static int st_node_chunks = -1;
static int st_node_transfers = -1;

/* What each tree has counted of its transfers, for "Cut short": the
 * transfers that no other outcome was counted for. Kept per tree, since
 * several may count at once, each with its own filter; made by the tree's
 * init callback, dropped by its cleanup. The host resets a tree without
 * telling it (to count a file again); a pass counts the PDUs in order of
 * frame and place in it, so a PDU not after the last one counted begins a
 * new pass. */
struct tree_transfers {
    gboolean counting;
    guint32 last_frame;
    guint32 last_place;
    int begun;
    int settled; /* counted as completed, lost or too large */
};

static wmem_map_t *transfers_by_tree = NULL;

/* Outlives a capture file: the host frees trees when it likes, so these
 * are in no scope of its, and freed with their tree. */
static tree_transfers *transfers_of(stats_tree *st)
{
    if (transfers_by_tree == NULL)
        transfers_by_tree = wmem_map_new(NULL, g_direct_hash, g_direct_equal);
    auto *counted = static_cast<tree_transfers *>(wmem_map_lookup(transfers_by_tree, st));
    if (counted == NULL) {
        counted = wmem_new0(NULL, tree_transfers);
        wmem_map_insert(transfers_by_tree, st, counted);
    }
    return counted;
}

static void ksmxml_stats_cleanup(stats_tree *st)
{
    if (transfers_by_tree != NULL)
        wmem_free(NULL, wmem_map_remove(transfers_by_tree, st));
}

/* Starts the tree's count again when this PDU begins a new pass. */
static tree_transfers *transfers_counting(stats_tree *st, const packet_info *pinfo,
                                          const ksmxml_pdu *pdu)
{
    tree_transfers *counted = transfers_of(st);
    if (counted->counting &&
        (pinfo->num < counted->last_frame ||
         (pinfo->num == counted->last_frame && pdu->place <= counted->last_place)))
        *counted = tree_transfers{};
    counted->counting = TRUE;
    counted->last_frame = pinfo->num;
    counted->last_place = pdu->place;
    return counted;
}

static void create_body_topics(stats_tree *st, ksmxml_topic_place place)
{
    for (gsize i = 0; i < body_statistic_count; ++i)
        if (body_statistics[i]->place == place)
            stats_tree_create_node(st, body_statistics[i]->topic, 0, STAT_DT_INT, TRUE);
}

/* What a body gave its statistic, under the statistic's topic: a value with
 * a number is named by it (right-aligned, so that the numbers sort by
 * value as names) and its text; one without, by its text alone. */
static void count_body(stats_tree *st, const ksmxml_counted *counted)
{
    const ksmxml_statistic *statistic = counted->statistic;
    if (!statistic)
        return;
    char numbered[128];
    const char *item = counted->text;
    if (statistic->label) {
        if (!counted->has_number)
            return;
        snprintf(numbered, sizeof numbered, "%s %10u: %s", statistic->label, counted->number,
                 counted->text ? counted->text : "");
        item = numbered;
    }
    if (item)
        tick_stat_node(st, item, tick_stat_node(st, statistic->topic, 0, TRUE), FALSE);
}

static void ksmxml_stats_init(stats_tree *st)
{
    /* Made again when the host remakes the tree. */
    *transfers_of(st) = tree_transfers{};
    st_node_messages = stats_tree_create_node(st, st_messages, 0, STAT_DT_INT, TRUE);
    for (const char *side : {st_from_client, st_from_service})
        stats_tree_create_node(st, side, st_node_messages, STAT_DT_INT, TRUE);
    st_node_chunks = stats_tree_create_node(st, st_chunks, 0, STAT_DT_INT, TRUE);
    st_node_transfers = stats_tree_create_node(st, st_transfers, 0, STAT_DT_INT, TRUE);
    for (const char *outcome : {st_completed, st_cut_short, st_lost, st_too_large})
        stats_tree_create_node(st, outcome, st_node_transfers, STAT_DT_INT, FALSE);
    stats_tree_create_node(st, st_keepalives, 0, STAT_DT_INT, TRUE);
    create_body_topics(st, KSMXML_TOPIC_AFTER_KEEPALIVES);
    for (const char *topic : {st_connections, st_announced})
        stats_tree_create_node(st, topic, 0, STAT_DT_INT, TRUE);
    create_body_topics(st, KSMXML_TOPIC_LAST);
}

/* What a service announced for its connection's data: one of four, so that
 * the shares add up. */
static const char *announcement(guint32 flags)
{
    const gboolean cast = (flags & KSMXML_FLAG_ENCRYPTED) != 0;
    const gboolean zip = (flags & KSMXML_FLAG_COMPRESSED) != 0;
    return cast && zip ? st_cast_zip : cast ? st_cast : zip ? st_zip : st_plain;
}

/* Each transfer begun is counted once, by what became of its document
 * first: kept to its last chunk, outgrown, lost with chunks that never
 * reached the capture, or (the rest) cut short by a whole message, a
 * keep-alive, the snapshot length or the end of the capture. */
static void count_chunk(stats_tree *st, tree_transfers *counted, const ksmxml_pdu *pdu)
{
    const ksmxml_decision &decision = pdu->decision;
    avg_stat_node_add_value_int(st, st_chunks, 0, TRUE, pdu->length);
    if (decision.chunk_number == 0)
        tick_stat_node(st,
                       (decision.flags & KSMXML_RESEGMENTED)      ? st_resegmented
                       : (decision.flags & KSMXML_START_UNPROVEN) ? st_unproven
                                                                  : st_unnumbered,
                       st_node_chunks, FALSE);
    /* A transfer first seen after its beginning was lost is one too, and
     * lost its first chunks. */
    if (decision.flags & (KSMXML_OPENS | KSMXML_BEGUN_UNSEEN)) {
        tick_stat_node(st, st_transfers, 0, TRUE);
        ++counted->begun;
    }
    const char *outcome = NULL;
    /* With TCP reassembly off no document is made, yet the headers tell
     * what became of the transfer. */
    const gboolean unjoined = (decision.flags & KSMXML_UNJOINED) != 0;
    if ((decision.flags & KSMXML_COMPLETE) && (decision.document != 0 || unjoined))
        outcome = st_completed;
    else if (decision.flags & KSMXML_TOO_LARGE)
        outcome = st_too_large;
    /* Its first chunks never reached the capture, or its document lived
     * until this loss. */
    else if ((decision.flags & KSMXML_BEGUN_UNSEEN) ||
             ((decision.flags & KSMXML_AFTER_LOSS) && (decision.discarded != 0 || unjoined)))
        outcome = st_lost;
    if (outcome) {
        tick_stat_node(st, outcome, st_node_transfers, FALSE);
        ++counted->settled;
    }
    set_stat_node(st, st_cut_short, st_node_transfers, FALSE, counted->begun - counted->settled);
}

static tap_packet_status ksmxml_stats_packet(stats_tree *st, packet_info *pinfo,
                                             epan_dissect_t *edt _U_, const void *data,
                                             tap_flags_t flags _U_)
{
    const auto *info = static_cast<const ksmxml_tap_info *>(data);
    const ksmxml_pdu *pdu = info->pdu;
    const int length = pdu->length;
    tree_transfers *counted = transfers_counting(st, pinfo, pdu);

    /* Every PDU, by its connection and direction, with its payload size. */
    const int connections = avg_stat_node_add_value_int(st, st_connections, 0, TRUE, length);
    const int connection =
        avg_stat_node_add_value_int(st, info->connection, connections, TRUE, length);
    avg_stat_node_add_value_int(st, pdu->from_service ? st_to_client : st_to_service, connection,
                                FALSE, length);

    switch (pdu->kind) {
    case KSMXML_MESSAGE: {
        tick_stat_node(st, st_messages, 0, TRUE);
        const char *side = pdu->from_service ? st_from_service : st_from_client;
        const int side_node = tick_stat_node(st, side, st_node_messages, TRUE);
        char name[64];
        if (pdu->word_held)
            snprintf(name, sizeof name, "0x%08x %s", pdu->decision.code, pdu->name);
        tick_stat_node(st, pdu->word_held ? name : st_no_code, side_node, FALSE);
        if (pdu->announces) {
            const int announced = tick_stat_node(st, st_announced, 0, TRUE);
            tick_stat_node(st, info->connection,
                           tick_stat_node(st, announcement(pdu->announcement), announced, TRUE),
                           FALSE);
        }
        count_body(st, &pdu->counted);
        break;
    }
    case KSMXML_KEEPALIVE: {
        const int keepalives = tick_stat_node(st, st_keepalives, 0, TRUE);
        tick_stat_node(st, pdu->name ? pdu->name : st_not_keepalive, keepalives, FALSE);
        break;
    }
    case KSMXML_CHUNK: count_chunk(st, counted, pdu); break;
    }
    return TAP_PACKET_REDRAW;
}

/* The tree is registered with the protocol, as the host's own dissectors
 * register theirs: a tap plugin's registration runs in tshark and Wireshark
 * only, and sharkd would not list the tree. Registered as a plugin's, it
 * keeps its own entry in Wireshark's Statistics menu. */
void ksmxml_stats_register_tap(const ksmxml_statistic *const *statistics, gsize count)
{
    body_statistics = statistics;
    body_statistic_count = count;
    ksmxml_tap = register_tap("ksmxml");
    stats_tree_register_plugin("ksmxml", "ksmxml", "Kestrom Protocol XML",
                               ST_SORT_COL_NAME << ST_FLG_SRTCOL_SHIFT, ksmxml_stats_packet,
                               ksmxml_stats_init, ksmxml_stats_cleanup);
}
