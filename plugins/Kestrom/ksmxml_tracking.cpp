/* Transfer tracking and the Info column.
 *
 * The host decodes a PDU again whenever it is selected, refiltered or shown
 * on a second pass, in any order. So tracking runs only on the first,
 * in-order pass, and its outcome is replayed after that:
 *  - a whole message or keep-alive names itself from its own bytes;
 *  - a chunk keeps a small record (its number and its transfer's code);
 *  - an announcement of encryption or compression is kept as the position
 *    of the announcing PDU, so that exactly the PDUs after it carry it.
 * Tracking is kept per direction of each connection, in file scope.
 */
#include <epan/conversation.h>
#include <epan/proto_data.h>
#include <epan/wmem_scopes.h>

#include "ksmxml_dissection.h"
#include "ksmxml_registration.h"
#include "ksmxml_wire.h"

/* A PDU's place in the first pass: frame number, then place in the frame. */
struct ksmxml_position {
    guint32 frame; /* 0: never */
    guint32 index;
};

struct ksmxml_conversation {
    address first_sender; /* direction 0 is what this address and port send */
    guint32 first_sender_port;
    ksmxml_transfer direction[2];
    ksmxml_position encrypted_since;
    ksmxml_position compressed_since;
};

/* Replayed on every later decode of a chunk. */
struct ksmxml_chunk_record {
    guint32 current_code;
    gint32 chunk_count;
};

/* Packet-scope bookkeeping of the frame being decoded. */
struct ksmxml_frame_scratch {
    guint32 pdus_seen;
    gboolean info_written;
};

static ksmxml_frame_scratch *frame_scratch(packet_info *pinfo)
{
    auto *scratch =
        static_cast<ksmxml_frame_scratch *>(p_get_proto_data(pinfo->pool, pinfo, proto_ksmxml, 0));
    if (!scratch) {
        scratch = wmem_new0(pinfo->pool, ksmxml_frame_scratch);
        p_add_proto_data(pinfo->pool, pinfo, proto_ksmxml, 0, scratch);
    }
    return scratch;
}

static ksmxml_conversation *conversation_of(packet_info *pinfo, gboolean create)
{
    conversation_t *conv =
        create ? find_or_create_conversation(pinfo) : find_conversation_pinfo(pinfo, 0);
    if (!conv)
        return NULL;
    auto *ksm = static_cast<ksmxml_conversation *>(conversation_get_proto_data(conv, proto_ksmxml));
    if (!ksm && create) {
        ksm = wmem_new0(wmem_file_scope(), ksmxml_conversation);
        copy_address_wmem(wmem_file_scope(), &ksm->first_sender, &pinfo->src);
        ksm->first_sender_port = pinfo->srcport;
        conversation_add_proto_data(conv, proto_ksmxml, ksm);
    }
    return ksm;
}

static ksmxml_transfer *sender_transfer(packet_info *pinfo, ksmxml_conversation *ksm)
{
    const gboolean first = pinfo->srcport == ksm->first_sender_port &&
                           addresses_equal(&pinfo->src, &ksm->first_sender);
    return &ksm->direction[first ? 0 : 1];
}

static gboolean after(const ksmxml_position *since, packet_info *pinfo, const ksmxml_pdu *pdu)
{
    if (since->frame == 0)
        return FALSE;
    return pinfo->num > since->frame || (pinfo->num == since->frame && pdu->index > since->index);
}

gboolean ksmxml_pdu_encrypted(packet_info *pinfo, const ksmxml_pdu *pdu)
{
    const ksmxml_conversation *ksm = conversation_of(pinfo, FALSE);
    return ksm && after(&ksm->encrypted_since, pinfo, pdu);
}

gboolean ksmxml_pdu_compressed(packet_info *pinfo, const ksmxml_pdu *pdu)
{
    const ksmxml_conversation *ksm = conversation_of(pinfo, FALSE);
    return ksm && after(&ksm->compressed_since, pinfo, pdu);
}

/* Flags are only ever set: a later announcement without a bit clears nothing. */
static void note_announcement(packet_info *pinfo, tvbuff_t *tvb, const ksmxml_pdu *pdu,
                              ksmxml_conversation *ksm)
{
    if (pdu->length < KSMXML_CODE_LEN + KSMXML_SVC_FLAGS_LEN ||
        !tvb_bytes_exist(tvb, KSMXML_OFF_BODY, KSMXML_SVC_FLAGS_LEN))
        return;
    const guint32 flags = tvb_get_letohl(tvb, KSMXML_OFF_BODY);
    const ksmxml_position here = {pinfo->num, pdu->index};
    if ((flags & KSMXML_FLAG_ENCRYPTED) && ksm->encrypted_since.frame == 0)
        ksm->encrypted_since = here;
    if ((flags & KSMXML_FLAG_COMPRESSED) && ksm->compressed_since.frame == 0)
        ksm->compressed_since = here;
}

/* The first PDU of a frame replaces the host's Info text; each further PDU
 * of the frame adds its own after it. */
static void info_put(packet_info *pinfo, const char *text, gboolean copy)
{
    ksmxml_frame_scratch *scratch = frame_scratch(pinfo);
    if (!scratch->info_written) {
        col_clear(pinfo->cinfo, COL_INFO);
        if (text && copy)
            col_add_str(pinfo->cinfo, COL_INFO, text);
        else if (text)
            col_set_str(pinfo->cinfo, COL_INFO, text);
        scratch->info_written = TRUE;
    } else if (text) {
        col_append_sep_str(pinfo->cinfo, COL_INFO, ", ", text);
    }
    col_set_fence(pinfo->cinfo, COL_INFO);
}

static void ksmxml_info_for_code(packet_info *pinfo, guint32 code)
{
    const char *text;
    switch (code) {
    case KSMXML_SVC_WAIT: text = "SvcWait"; break;
    case KSMXML_SVC_INIT: text = "SvcInit"; break;
    case KSMXML_SVC_DONE: text = "SvcDone"; break;
    case KSMXML_ERROR: text = "ERROR"; break;
    case KSMXML_CLT_INIT: text = "CltInit"; break;
    case KSMXML_CLT_DONE: text = "CltDone"; break;
    case KSMXML_CLT_READY: text = "CltReady"; break;
    default: text = ksmxml_is_data_code(code) ? "DATA" : "Unknown command"; break;
    }
    info_put(pinfo, text, FALSE);
}

static void ksmxml_info_for_keepalive(packet_info *pinfo, gint32 code)
{
    const char *text = NULL;
    switch (code) {
    case KSMXML_KEEPALIVE_IDLE: text = "IDLE"; break;
    case KSMXML_KEEPALIVE_QUIT: text = "QUIT"; break;
    case KSMXML_KEEPALIVE_WDOG: text = "WDOG"; break;
    default: break; /* other codes leave the column empty */
    }
    info_put(pinfo, text, FALSE);
}

static void ksmxml_info_for_chunk(packet_info *pinfo, const ksmxml_chunk_record *chunk,
                                  const ksmxml_pdu *pdu)
{
    char text[256];
    g_snprintf(text, sizeof text, "Data (chunk %0d/%d [%05d])", chunk->chunk_count,
               pdu->segments, pdu->length);
    info_put(pinfo, text, TRUE);
}

/* A message carried whole, or a keep-alive: both end an open transfer. */
static void track_whole(packet_info *pinfo, tvbuff_t *tvb, ksmxml_pdu *pdu)
{
    if (pdu->length != 0) {
        /* A payload of 1 to 3 bytes throws here, before anything changes. */
        const guint32 code = tvb_get_letohl(tvb, KSMXML_OFF_CODE);
        pdu->governing_code = code;
        ksmxml_info_for_code(pinfo, code);
        if (pdu->transfer) {
            pdu->transfer->current_code = code;
            if (code == KSMXML_SVC_INIT)
                note_announcement(pinfo, tvb, pdu, conversation_of(pinfo, TRUE));
        }
    } else {
        ksmxml_info_for_keepalive(pinfo, (gint32)tvb_get_letohl(tvb, KSMXML_OFF_SEQUENCE));
    }
    if (pdu->transfer) {
        pdu->transfer->in_transfer = 0;
        pdu->transfer->chunk_count = 0;
    }
}

static void track_chunk(packet_info *pinfo, tvbuff_t *tvb, ksmxml_pdu *pdu)
{
    ksmxml_chunk_record *chunk;
    ksmxml_transfer *transfer = pdu->transfer;

    if (transfer) {
        if (!transfer->in_transfer && pdu->length != 0) {
            /* A first chunk too short for a code opens a plain data message. */
            const guint32 first = pdu->length >= KSMXML_CODE_LEN
                                      ? tvb_get_letohl(tvb, KSMXML_OFF_CODE)
                                      : 0;
            transfer->current_code = ksmxml_is_data_code(first) ? first : KSMXML_DATA_MESSAGE;
            transfer->in_transfer = 1;
            transfer->chunk_count = 0;
        }
        transfer->chunk_count++;
        chunk = wmem_new(wmem_file_scope(), ksmxml_chunk_record);
        chunk->current_code = transfer->current_code;
        chunk->chunk_count = transfer->chunk_count;
        p_add_proto_data(wmem_file_scope(), pinfo, proto_ksmxml, pdu->index, chunk);
    } else {
        chunk = static_cast<ksmxml_chunk_record *>(
            p_get_proto_data(wmem_file_scope(), pinfo, proto_ksmxml, pdu->index));
        if (!chunk)
            return; /* the first pass never got this far into the PDU */
    }
    pdu->governing_code = chunk->current_code;
    ksmxml_info_for_chunk(pinfo, chunk, pdu);
}

void ksmxml_track_start(packet_info *pinfo, tvbuff_t *tvb, ksmxml_pdu *pdu)
{
    /* Claimed before any read can throw, so that every pass numbers the
     * PDUs of a frame alike. */
    pdu->index = frame_scratch(pinfo)->pdus_seen++;
    pdu->governing_code = KSMXML_DATA_MESSAGE;
    pdu->transfer = NULL;
    if (!PINFO_FD_VISITED(pinfo))
        pdu->transfer = sender_transfer(pinfo, conversation_of(pinfo, TRUE));

    if (pdu->segments == KSMXML_SEGMENT_WHOLE)
        track_whole(pinfo, tvb, pdu);
    else
        track_chunk(pinfo, tvb, pdu);
}

void ksmxml_track_end(const ksmxml_pdu *pdu)
{
    ksmxml_transfer *transfer = pdu->transfer;
    if (!transfer || pdu->segments == KSMXML_SEGMENT_WHOLE)
        return;
    if (transfer->chunk_count == (gint32)pdu->segments || pdu->length < KSMXML_FULL_CHUNK) {
        transfer->in_transfer = 0;
        transfer->chunk_count = 0;
    }
}
