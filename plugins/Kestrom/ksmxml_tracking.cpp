// SPDX-License-Identifier: GPL-2.0-or-later
/* Transfer tracking and the Info column.
 *
 * The host decodes a PDU again whenever it is selected, refiltered or shown
 * on a second pass, in any order, and may even number the frames anew. So
 * tracking runs only on the first, in-order pass, and its decision is
 * replayed after that from what the PDU itself holds plus a small record:
 *  - a whole message or keep-alive is decided by its own bytes, and keeps a
 *    record only when something else played a part (an announcement of
 *    encryption or compression before it, or bytes already decoded once);
 *  - a chunk always keeps one: its number, its transfer's code, its document.
 *
 * Tracking follows each direction of each connection in the TCP stream: a
 * PDU that does not begin where the last one ended, or bytes that could not
 * be followed, mean that something is missing. A document is made only of
 * chunks that each begin where the one before ended, from a first chunk
 * that is known to be one: it begins where its direction began, or where a
 * PDU decoded whole ended, or its transfer shows every chunk it announced.
 * Any other transfer is never shown as whole: its document is given up and
 * its chunks are shown without numbers, until it ends.
 */
#include "ksmxml_tracking.h"

#include <epan/conversation.h>
#include <epan/prefs.h>
#include <epan/proto_data.h>
#include <epan/wmem_scopes.h>

#include <initializer_list>

#include "ksmxml_host_internals.h"
#include "ksmxml_wire.h"

/* Documents are numbered across the whole capture, so that no two ever
 * share a reassembly, whatever the ports. */
static guint32 documents_begun;

/* One direction of a connection. Its flags are bits, beside the numbers
 * whose range leaves room: a capture holds many connections, each kept
 * for the whole file. */
struct ksmxml_direction {
    guint32 next_seq; /* in the host's TCP sequence numbers */
    /* The last header the framing read, and whether its PDU reached us: one
     * that never did tells what the bytes lost after it began. */
    guint32 announced_seq;
    guint32 chunk_count; /* chunks of the transfer so far */
    guint32 code;        /* the transfer's message code */
    guint32 document;    /* the document its bodies make; 0 for none */
    /* At most KSMXML_DOCUMENT_LIMIT (2^24): 25 bits. */
    unsigned document_bytes : 25;
    unsigned started : 1;       /* a PDU was seen in this direction */
    unsigned seq_known : 1;     /* next_seq holds where the next PDU should begin */
    unsigned lost : 1;          /* bytes lost or not followed since the last PDU */
    unsigned start_checked : 1; /* the host was asked where the direction begins */
    unsigned announced : 1;     /* announced_seq holds a header's place */
    unsigned announced_chunk : 1;
    unsigned announced_decoded : 1;
    unsigned segments : 16;           /* the Segment its chunks carry */
    unsigned chunk_never_decoded : 1; /* a chunk's header was read, its PDU never came */
    unsigned in_transfer : 1;
    unsigned numbered : 1;    /* the transfer's chunk numbers are known */
    unsigned whole : 1;       /* every chunk of the transfer so far was seen whole */
    unsigned resegmented : 1; /* its numbers were given up because its Segment changed */
    /* The open transfer's document was dropped only for TCP reassembly off. */
    unsigned unjoined : 1;
    /* A PDU is known to begin at next_seq: the direction began there, or a
     * PDU decoded whole ended there, and nothing was lost since. */
    unsigned boundary : 1;
    /* The open transfer's first chunk was not shown to begin it: its chunks
     * are counted, and its document kept, only until it shows all it
     * announced. */
    unsigned unproven : 1;
    /* The change of the open transfer's Segment was told. */
    unsigned segments_told : 1;
};
static_assert(KSMXML_DOCUMENT_LIMIT < (1U << 25), "document_bytes holds the limit");

/* No copy of an address is kept: the host's conversation of a TCP
 * connection has exactly its two ends, so their ports tell them apart, or,
 * when both ends use the same port, which of the two addresses is the
 * lower. */
struct ksmxml_connection {
    ksmxml_direction direction[2];
    /* Direction 0 is what the end of this port sends, or, when the ports
     * are the same, the end whose address compares so (-1, 0 or 1) with the
     * other's: 0 only for a connection of an end with itself. */
    guint32 first_sender_port;
    guint16 server_port; /* the port the connection was opened to, 0 if not seen */
    signed first_sender_order : 2;
    unsigned service_direction : 1; /* the direction the service sends */
    unsigned opened_in_capture : 1; /* the host saw the connection being opened */
    unsigned service_known : 1;
    /* Announced by the service for both directions; only ever set. */
    unsigned encrypted : 1;
    unsigned compressed : 1;
    unsigned told_unreassembled : 1; /* a PDU of it said that TCP reassembly is off */
};
/* What docs/PERFORMANCE.md counts for each connection. */
static_assert(sizeof(ksmxml_connection) <= 64, "a connection's record stays within 64 bytes");

struct ksmxml_frame {
    guint32 pdus_seen;
    gboolean info_written;
    /* The Info text as this frame's PDUs last left it, which the host's
     * column points to: appending here spares the host a scan of the whole
     * column for every PDU. NULL until a second PDU appends. */
    char *info;
    gsize info_length;
    gboolean info_full; /* it holds all the host's column can: nothing changes it */
};

/* The connections last found, by their ports (either way round): the
 * host's lookup hashes the addresses and ports twice for every segment,
 * and the host can tell more cheaply whether what it found before still
 * holds. */
struct ksmxml_recent_connection {
    conversation_t *conv;
    ksmxml_connection *conn;
};
static ksmxml_recent_connection recent_connections[64];

/* Read once per file, so that every pass over it decides alike. */
static gboolean tcp_reassembles = TRUE;

gboolean ksmxml_tcp_reassembles(void)
{
    return tcp_reassembles;
}

static void tracking_init(void)
{
    documents_begun = 0;
    /* The conversations of the file before are gone. */
    for (ksmxml_recent_connection &recent : recent_connections)
        recent = {NULL, NULL};
    tcp_reassembles = ksmxml_internal_tcp_desegments();
}

void ksmxml_tracking_register(void)
{
    register_init_routine(tracking_init);
}

ksmxml_frame *ksmxml_frame_of(packet_info *pinfo)
{
    auto *frame =
        static_cast<ksmxml_frame *>(p_get_proto_data(pinfo->pool, pinfo, proto_ksmxml, 0));
    if (!frame) {
        frame = wmem_new0(pinfo->pool, ksmxml_frame);
        p_add_proto_data(pinfo->pool, pinfo, proto_ksmxml, 0, frame);
    }
    return frame;
}

guint32 ksmxml_claim_pdu_index(ksmxml_frame *frame)
{
    return frame->pdus_seen++;
}

static ksmxml_recent_connection *recent_connection_of(const packet_info *pinfo)
{
    return &recent_connections[(pinfo->srcport ^ pinfo->destport) %
                               array_length(recent_connections)];
}

/* -1, 0 or 1 as a compares with b. */
static int order_of(const address *a, const address *b)
{
    const int order = cmp_address(a, b);
    return (order > 0) - (order < 0);
}

ksmxml_connection *ksmxml_connection_of(packet_info *pinfo)
{
    ksmxml_recent_connection *recent = recent_connection_of(pinfo);
    if (recent->conv && ksmxml_internal_conversation_still(recent->conv, pinfo))
        return recent->conn;
    conversation_t *conv = find_or_create_conversation(pinfo);
    auto *conn = static_cast<ksmxml_connection *>(conversation_get_proto_data(conv, proto_ksmxml));
    if (!conn) {
        conn = wmem_new0(wmem_file_scope(), ksmxml_connection);
        conn->first_sender_port = pinfo->srcport;
        if (pinfo->srcport == pinfo->destport)
            conn->first_sender_order = order_of(&pinfo->src, &pinfo->dst);
        /* The host remembers the port a SYN went to: the service's. */
        conn->server_port = ksmxml_internal_tcp_server_port(conv, pinfo);
        conn->opened_in_capture = conn->server_port != 0;
        conversation_add_proto_data(conv, proto_ksmxml, conn);
    }
    recent->conv = conv;
    recent->conn = conn;
    return conn;
}

/* The direction of what `from` sends to `to`, the connection's two ends. */
static guint direction_from(const ksmxml_connection *conn, const address *from, guint32 from_port,
                            const address *to, guint32 to_port)
{
    if (from_port != to_port)
        return from_port == conn->first_sender_port ? 0 : 1;
    return order_of(from, to) == conn->first_sender_order ? 0 : 1;
}

/* The direction of the packet being decoded. */
static guint direction_index(const ksmxml_connection *conn, const packet_info *pinfo)
{
    return direction_from(conn, &pinfo->src, pinfo->srcport, &pinfo->dst, pinfo->destport);
}

static ksmxml_direction *direction_of(ksmxml_connection *conn, const packet_info *pinfo)
{
    return &conn->direction[direction_index(conn, pinfo)];
}

static gboolean ksmxml_sent_by_service(const ksmxml_connection *conn, const packet_info *pinfo)
{
    return conn->service_known && direction_index(conn, pinfo) == conn->service_direction;
}

static void set_service(ksmxml_connection *conn, const packet_info *pinfo, gboolean sender)
{
    conn->service_direction =
        sender ? direction_index(conn, pinfo)
               : direction_from(conn, &pinfo->dst, pinfo->destport, &pinfo->src, pinfo->srcport);
    conn->service_known = TRUE;
}

/* Which end is the service, decided once per connection from the best
 * evidence at hand: the port the connection was opened to, then what the
 * first PDU says of its sender, then the protocol's port, then the lower
 * port. */
static void decide_service(ksmxml_connection *conn, const packet_info *pinfo, const ksmxml_pdu *pdu)
{
    if (conn->server_port != 0 && pinfo->srcport != pinfo->destport &&
        (pinfo->srcport == conn->server_port || pinfo->destport == conn->server_port))
        set_service(conn, pinfo, pinfo->srcport == conn->server_port);
    else if (pdu->kind == KSMXML_MESSAGE && pdu->sender != KSMXML_SENT_BY_EITHER)
        set_service(conn, pinfo, pdu->sender == KSMXML_SENT_BY_SERVICE);
    else if (pinfo->srcport == KSMXML_TCP_PORT || pinfo->destport == KSMXML_TCP_PORT)
        set_service(conn, pinfo, pinfo->srcport == KSMXML_TCP_PORT);
    else
        set_service(conn, pinfo, pinfo->srcport < pinfo->destport);
}

/* Appends ", text" to the frame's Info text as the host would, cut at
 * the host's limit, and points the host's column at it. The host's own
 * append scans the column twice and its fence once more, for every PDU:
 * with thousands of PDUs in a frame that made the column the cost. */
static void info_append(packet_info *pinfo, ksmxml_frame *frame, const char *text)
{
    if (frame->info_full || !col_get_writable(pinfo->cinfo, COL_INFO))
        return;
    const char *shown = col_get_text(pinfo->cinfo, COL_INFO);
    if (!shown)
        return; /* no Info column */
    gboolean changed = FALSE;
    if (shown != frame->info) {
        /* Our first append in the frame, or the host wrote to the column
         * since (a malformed PDU's note, another call of ours): start from
         * what it shows. */
        if (!frame->info)
            frame->info = static_cast<char *>(wmem_alloc(pinfo->pool, COL_MAX_INFO_LEN));
        frame->info_length = g_strlcpy(frame->info, shown, COL_MAX_INFO_LEN);
        changed = TRUE;
    }
    const gsize room = COL_MAX_INFO_LEN - 1;
    if (frame->info_length < room) {
        /* The host puts the separator only after text. */
        for (const char *part : {frame->info_length != 0 ? ", " : "", text})
            for (; *part && frame->info_length < room; ++part)
                frame->info[frame->info_length++] = *part;
        frame->info[frame->info_length] = '\0';
        changed = TRUE;
    }
    /* Once full, what anyone appends is cut away, and anything else the
     * host writes goes after its fence, at the end. */
    frame->info_full = frame->info_length == room;
    if (!changed)
        return;
    /* Without a fence the host takes the text as it is, with no copy; the
     * fence then goes back to the end, where the host's append leaves it. */
    col_clear_fence(pinfo->cinfo, COL_INFO);
    col_set_str(pinfo->cinfo, COL_INFO, frame->info);
    col_set_fence(pinfo->cinfo, COL_INFO);
}

/* The first PDU of a frame replaces the host's Info text; each further PDU
 * of the frame adds its own after it. */
static void info_put(packet_info *pinfo, ksmxml_frame *frame, const char *text, gboolean copy)
{
    if (!frame->info_written) {
        col_clear(pinfo->cinfo, COL_INFO);
        if (text && copy)
            col_add_str(pinfo->cinfo, COL_INFO, text);
        else if (text)
            col_set_str(pinfo->cinfo, COL_INFO, text);
        frame->info_written = TRUE;
        col_set_fence(pinfo->cinfo, COL_INFO);
    } else if (text) {
        info_append(pinfo, frame, text);
    } else {
        col_set_fence(pinfo->cinfo, COL_INFO);
    }
}

/* A number in decimal, with leading zeros to at least `width` digits. */
static char *put_number(char *at, guint32 value, int width)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n < width)
        digits[n++] = '0';
    while (n > 0)
        *at++ = digits[--n];
    return at;
}

static char *put_text(char *at, const char *text)
{
    while (*text)
        *at++ = *text++;
    return at;
}

/* Written out by hand: the host's printf took more than the rest of a
 * small chunk's decode. */
static void chunk_text(const ksmxml_pdu *pdu, gboolean with_length, char *buffer, gsize size)
{
    char text[64];
    char *at = put_text(text, "Data (chunk ");
    at = pdu->decision.chunk_number != 0 ? put_number(at, pdu->decision.chunk_number, 1)
                                         : put_text(at, "?");
    *at++ = '/';
    at = put_number(at, pdu->segments, 1);
    if (with_length) {
        at = put_text(at, " [");
        at = put_number(at, pdu->length, 5);
        *at++ = ']';
    }
    *at++ = ')';
    *at = '\0';
    g_strlcpy(buffer, text, size);
}

/* A whole message or keep-alive is decided by its own bytes, and so is
 * whether the capture holds all of a PDU. */
static void decide_by_bytes(ksmxml_pdu *pdu)
{
    if (pdu->in_part)
        pdu->decision.flags |= KSMXML_IN_PART;
    else if (pdu->cut)
        pdu->decision.flags |= KSMXML_CUT;
    if (pdu->kind == KSMXML_KEEPALIVE)
        pdu->decision.code = pdu->sequence;
    else if (pdu->kind == KSMXML_MESSAGE && pdu->word_held)
        pdu->decision.code = pdu->word;
    else
        pdu->decision.code = KSMXML_DATA_MESSAGE;
}

static void store_decision(packet_info *pinfo, const ksmxml_pdu *pdu)
{
    auto *record = wmem_new(wmem_file_scope(), ksmxml_decision);
    *record = pdu->decision;
    p_add_proto_data(wmem_file_scope(), pinfo, proto_ksmxml, pdu->place, record);
}

/* Gives up the direction's document, if it has one. */
static void give_up_document(ksmxml_direction *d, ksmxml_pdu *pdu)
{
    if (d->document != 0)
        pdu->decision.discarded = d->document;
    d->document = 0;
}

static void end_transfer(ksmxml_direction *d)
{
    d->in_transfer = FALSE;
    d->numbered = FALSE;
    d->whole = FALSE;
    d->resegmented = FALSE;
    d->segments_told = FALSE;
    d->unproven = FALSE;
    d->chunk_count = 0;
    d->document = 0;
    d->document_bytes = 0;
    d->unjoined = FALSE;
}

/* lost: bytes of the direction are missing right before this chunk;
 * chunk_lost: among them the start of a chunk, whose header the framing
 * read but whose PDU never came; at_start: the chunk begins where a PDU is
 * known to begin (see ksmxml_direction::boundary). */
static void decide_chunk(ksmxml_direction *d, gboolean lost, gboolean chunk_lost,
                         gboolean start_unknown, gboolean at_start, ksmxml_pdu *pdu)
{
    ksmxml_decision &decision = pdu->decision;
    const guint32 first = pdu->word_held ? pdu->word : 0;
    const gboolean begins_with_code = pdu->word_is_code;

    if (!d->in_transfer) {
        /* What was lost began a chunk: this one continues that chunk's
         * transfer, whatever its bytes. So, after a loss or at the start of
         * the capture, does a chunk that does not begin with a code. */
        if (chunk_lost || ((lost || start_unknown) && !begins_with_code)) {
            /* A chunk of a transfer whose beginning is not in the capture. */
            d->in_transfer = TRUE;
            d->segments = pdu->segments;
            d->code = KSMXML_DATA_MESSAGE;
            decision.flags |= KSMXML_AFTER_LOSS | KSMXML_BEGUN_UNSEEN;
        } else if (pdu->length != 0) {
            /* A first chunk whose code is not a data code carries a plain
             * data message. One that is not known to begin its transfer may
             * be a later chunk of one whose start was lost: only a transfer
             * that then shows every chunk it announced proves it. */
            d->in_transfer = TRUE;
            d->numbered = at_start;
            d->unproven = !at_start;
            d->whole = TRUE;
            d->segments = pdu->segments;
            d->code = ksmxml_is_data_code(first) ? first : KSMXML_DATA_MESSAGE;
            d->document = ++documents_begun;
            d->unjoined = FALSE;
            decision.flags |= KSMXML_OPENS;
        }
    } else if (lost) {
        give_up_document(d, pdu);
        /* Told once: what became of the transfer is this loss. */
        if (d->unjoined)
            decision.flags |= KSMXML_UNJOINED;
        d->unjoined = FALSE;
        d->numbered = FALSE;
        d->unproven = FALSE;
        d->whole = FALSE;
        d->resegmented = FALSE;
        decision.flags |= KSMXML_AFTER_LOSS;
    }

    /* A chunk that contradicts its transfer's Segment breaks the transfer:
     * it and the rest of it are body bytes without numbers, and it ends only
     * with a short chunk. A new transfer cannot begin here, or a
     * continuation's bytes would be read as a code. Told once per transfer,
     * whatever the Segments of its later chunks. */
    if (d->in_transfer && !(decision.flags & KSMXML_BEGUN_UNSEEN) && !d->segments_told &&
        pdu->segments != d->segments) {
        give_up_document(d, pdu);
        d->numbered = FALSE;
        d->unproven = FALSE;
        d->whole = FALSE;
        d->resegmented = !(decision.flags & KSMXML_AFTER_LOSS);
        d->segments_told = TRUE;
        d->unjoined = FALSE; /* cut short by its Segment, whatever TCP joined */
        d->segments = pdu->segments;
        decision.flags |= KSMXML_SEGMENT_CHANGED;
    }
    if (d->in_transfer && !d->numbered && d->resegmented)
        decision.flags |= KSMXML_RESEGMENTED;

    if (!d->in_transfer)
        decision.chunk_number = 1; /* an empty chunk on its own opens nothing */
    else if (d->numbered)
        decision.chunk_number = ++d->chunk_count;
    else if (d->unproven)
        ++d->chunk_count;
    if (d->unproven)
        decision.flags |= KSMXML_START_UNPROVEN;
    decision.code = d->in_transfer ? d->code : KSMXML_DATA_MESSAGE;

    if (decision.flags & KSMXML_CUT) {
        give_up_document(d, pdu);
        d->whole = FALSE;
        d->unjoined = FALSE;
    }
    /* The host never joins its bytes, so neither is a document made; yet
     * every chunk is there, and the headers still tell the transfer. */
    if (decision.flags & KSMXML_IN_PART) {
        give_up_document(d, pdu);
        if (d->in_transfer && d->whole)
            d->unjoined = TRUE;
    }
    if (d->document != 0) {
        const guint32 body =
            pdu->length -
            ((decision.flags & KSMXML_OPENS) && begins_with_code ? KSMXML_CODE_LEN : 0);
        if (body > KSMXML_DOCUMENT_LIMIT - d->document_bytes) {
            give_up_document(d, pdu);
            decision.flags |= KSMXML_TOO_LARGE;
        } else {
            d->document_bytes += body;
        }
    }

    /* A transfer ends with its announced last chunk, or with the first chunk
     * shorter than a full one; without a count, only the latter tells. */
    const gboolean counted = d->numbered || d->unproven;
    if (d->in_transfer &&
        ((counted && d->chunk_count == pdu->segments) || pdu->length < KSMXML_FULL_CHUNK)) {
        decision.flags |= KSMXML_ENDS;
        /* Every chunk it announced, back to back, from the first: whole. */
        const gboolean all_shown = d->unproven && d->chunk_count == pdu->segments;
        if (d->whole && (d->numbered || all_shown))
            decision.flags |= KSMXML_COMPLETE;
        else if (d->unproven)
            give_up_document(d, pdu);
        if (!d->whole || (!d->numbered && !all_shown))
            d->unjoined = FALSE; /* nothing proves what TCP did not join */
    }
    decision.document = d->document;
    if (d->unjoined)
        decision.flags |= KSMXML_UNJOINED;
}

/* Where the direction's first byte lies, when the capture holds the SYN
 * that opened it: then a gap before its first PDU is a loss like any
 * other. Without it the first PDU seen sets the position. */
static void learn_direction_start(packet_info *pinfo, ksmxml_direction *d)
{
    if (d->start_checked)
        return;
    d->start_checked = TRUE;
    guint32 syn_seq = 0;
    if (!ksmxml_internal_tcp_base_from_syn(pinfo, &syn_seq))
        return;
    /* The SYN takes one sequence number; the data begin after it. Whether
     * the host hands them on relative to the SYN's is its preference,
     * which may change. */
    d->next_seq = ksmxml_internal_tcp_relative_sequence() ? 1 : syn_seq + 1;
    d->seq_known = TRUE;
    d->boundary = TRUE;
}

/* One sequence number between two PDUs holds no PDU, which takes at least
 * a header: it is a FIN's (the host's TCP tells us of no segment without
 * payload), and nothing of the stream was lost. */
constexpr gint32 KSMXML_FIN_SEQUENCE = 1;

static void decide(packet_info *pinfo, ksmxml_connection *conn, const ksmxml_position *where,
                   ksmxml_pdu *pdu)
{
    ksmxml_direction *d = direction_of(conn, pinfo);
    gboolean lost = d->lost != 0;
    gboolean repeated = FALSE;
    d->lost = FALSE;
    const gboolean start_unknown = !d->started && !conn->opened_in_capture;
    d->started = TRUE;
    const gboolean chunk_lost = d->chunk_never_decoded != 0;
    d->chunk_never_decoded = FALSE;
    gboolean at_start = FALSE;

    if (where->known) {
        if (d->announced && d->announced_seq == where->seq)
            d->announced_decoded = TRUE;
        if (!d->seq_known)
            learn_direction_start(pinfo, d);
        if (d->seq_known) {
            /* Bytes in between that never reached us, or an overlap with what
             * came before, mean the stream is not whole; a PDU that lies
             * wholly before where the stream has got to was decoded once. */
            const gint32 ahead = (gint32)(where->seq - d->next_seq);
            const gboolean behind = (gint32)(where->end - d->next_seq) <= 0;
            if (ahead < 0 && behind)
                repeated = TRUE;
            else if (ahead != 0 && ahead != KSMXML_FIN_SEQUENCE)
                lost = TRUE;
        }
        at_start = d->boundary && d->seq_known && !lost && !chunk_lost && !repeated;
        if (!repeated) {
            d->next_seq = where->end;
            d->seq_known = TRUE;
            /* Its Length frames it, whether or not the capture holds it all. */
            d->boundary = TRUE;
        }
    } else {
        d->boundary = FALSE;
    }

    decide_by_bytes(pdu);
    if ((pdu->decision.flags & KSMXML_IN_PART) && !conn->told_unreassembled) {
        pdu->decision.flags |= KSMXML_SAYS_UNREASSEMBLED;
        conn->told_unreassembled = TRUE;
    }
    if (conn->encrypted)
        pdu->decision.flags |= KSMXML_ENCRYPTED;
    if (conn->compressed)
        pdu->decision.flags |= KSMXML_COMPRESSED;
    if (!conn->service_known)
        decide_service(conn, pinfo, pdu);
    pdu->from_service = ksmxml_sent_by_service(conn, pinfo);

    if (repeated) {
        /* A copy changes nothing: its chunk number is not known here. */
        d->chunk_never_decoded = chunk_lost;
        pdu->decision.flags |= KSMXML_REPEATED;
        if (pdu->kind == KSMXML_CHUNK)
            pdu->decision.code = KSMXML_DATA_MESSAGE;
    } else if (pdu->kind == KSMXML_CHUNK) {
        decide_chunk(d, lost, chunk_lost, start_unknown, at_start, pdu);
    } else if (d->in_transfer) {
        /* A whole message or a keep-alive ends a transfer under way. */
        give_up_document(d, pdu);
        end_transfer(d);
    }

    if (pdu->kind == KSMXML_CHUNK || pdu->decision.flags != 0)
        store_decision(pinfo, pdu);
}

void ksmxml_track_header(packet_info *pinfo, ksmxml_connection *conn, const ksmxml_position *where,
                         guint16 segments)
{
    if (PINFO_FD_VISITED(pinfo) || !where->known)
        return;
    ksmxml_direction *d = direction_of(conn, pinfo);
    if (d->announced && d->announced_seq == where->seq)
        return; /* the same header read again */
    if (d->announced && !d->announced_decoded && d->announced_chunk &&
        (!d->seq_known || (gint32)(d->announced_seq - d->next_seq) >= 0))
        d->chunk_never_decoded = TRUE;
    d->announced = TRUE;
    d->announced_seq = where->seq;
    d->announced_chunk = segments != KSMXML_SEGMENT_WHOLE;
    d->announced_decoded = FALSE;
}

void ksmxml_track_lost(packet_info *pinfo, ksmxml_connection *conn, const ksmxml_position *run)
{
    if (PINFO_FD_VISITED(pinfo))
        return;
    ksmxml_direction *d = direction_of(conn, pinfo);
    d->lost = TRUE;
    d->boundary = FALSE;
    if (run->known && (!d->seq_known || (gint32)(run->end - d->next_seq) > 0)) {
        d->next_seq = run->end;
        d->seq_known = TRUE;
    }
}

void ksmxml_track_start(packet_info *pinfo, ksmxml_frame *frame, ksmxml_connection *conn,
                        const ksmxml_position *where, ksmxml_pdu *pdu)
{
    pdu->decision = {};
    if (!PINFO_FD_VISITED(pinfo)) {
        decide(pinfo, conn, where, pdu);
    } else {
        pdu->from_service = ksmxml_sent_by_service(conn, pinfo);
        const auto *record = static_cast<const ksmxml_decision *>(
            p_get_proto_data(wmem_file_scope(), pinfo, proto_ksmxml, pdu->place));
        if (record)
            pdu->decision = *record;
        else
            decide_by_bytes(pdu);
    }

    char text[64];
    switch (pdu->kind) {
    case KSMXML_CHUNK:
        chunk_text(pdu, TRUE, text, sizeof text);
        info_put(pinfo, frame, text, TRUE);
        break;
    case KSMXML_KEEPALIVE: info_put(pinfo, frame, pdu->name, FALSE); break;
    case KSMXML_MESSAGE:
        if (pdu->name)
            info_put(pinfo, frame, pdu->name, FALSE);
        break;
    }
}

void ksmxml_track_end(packet_info *pinfo, ksmxml_connection *conn, const ksmxml_pdu *pdu)
{
    if (PINFO_FD_VISITED(pinfo) || (pdu->decision.flags & KSMXML_REPEATED))
        return;
    if (pdu->kind == KSMXML_CHUNK && (pdu->decision.flags & KSMXML_ENDS))
        end_transfer(direction_of(conn, pinfo));

    /* An SvcInit announces for the PDUs after it; a clear bit clears nothing. */
    if (pdu->announces) {
        if (pdu->announcement & KSMXML_FLAG_ENCRYPTED)
            conn->encrypted = 1;
        if (pdu->announcement & KSMXML_FLAG_COMPRESSED)
            conn->compressed = 1;
    }
}

const char *ksmxml_pdu_summary(const ksmxml_pdu *pdu, char *buffer, gsize size)
{
    if (pdu->kind != KSMXML_CHUNK)
        return pdu->name;
    chunk_text(pdu, FALSE, buffer, size);
    return buffer;
}
