/* Transfer tracking and the Info column.
 *
 * The host decodes a PDU again whenever it is selected, refiltered or shown
 * on a second pass, in any order, and may even number the frames anew. So
 * tracking runs only on the first, in-order pass, and its outcome is
 * replayed after that from what the PDU itself holds plus a small record:
 *  - a whole message or keep-alive names itself from its own bytes, and
 *    keeps a record only when its connection had announced encryption or
 *    compression before it;
 *  - a chunk always keeps one: its number and its transfer's code.
 * Tracking is kept per direction of each connection, in file scope.
 */
#include <epan/conversation.h>
#include <epan/proto_data.h>
#include <epan/wmem_scopes.h>

#include "ksmxml_dissection.h"
#include "ksmxml_registration.h"
#include "ksmxml_wire.h"

struct ksmxml_conversation {
    address first_sender; /* direction 0 is what this address and port send */
    guint32 first_sender_port;
    ksmxml_transfer direction[2];
    /* Announced by the service for both directions; only ever set. */
    guint8 encrypted;
    guint8 compressed;
};

/* What a later decode of a PDU replays. */
struct ksmxml_pdu_record {
    guint32 current_code;
    gint32 chunk_count; /* 0: not a chunk */
    guint8 encrypted;
    guint8 compressed;
    guint8 opens_transfer;
    guint8 ends_transfer;
    guint32 transfer_id;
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

static ksmxml_conversation *conversation_of(packet_info *pinfo)
{
    conversation_t *conv = find_or_create_conversation(pinfo);
    auto *ksm = static_cast<ksmxml_conversation *>(conversation_get_proto_data(conv, proto_ksmxml));
    if (!ksm) {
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

static ksmxml_pdu_record *stored_record(packet_info *pinfo, const ksmxml_pdu *pdu)
{
    return static_cast<ksmxml_pdu_record *>(
        p_get_proto_data(wmem_file_scope(), pinfo, proto_ksmxml, pdu->index));
}

static void store_record(packet_info *pinfo, ksmxml_pdu *pdu)
{
    ksmxml_pdu_record *record = wmem_new(wmem_file_scope(), ksmxml_pdu_record);
    record->current_code = pdu->governing_code;
    record->chunk_count = pdu->chunk_number;
    record->encrypted = pdu->encrypted;
    record->compressed = pdu->compressed;
    record->opens_transfer = pdu->opens_transfer;
    record->ends_transfer = 0; /* known at the end of the PDU */
    record->transfer_id = pdu->transfer_id;
    p_add_proto_data(wmem_file_scope(), pinfo, proto_ksmxml, pdu->index, record);
    pdu->record = record;
}

/* An SvcInit announces for the PDUs after it; a clear bit clears nothing. */
static void note_announcement(tvbuff_t *tvb, const ksmxml_pdu *pdu, ksmxml_conversation *ksm)
{
    if (pdu->length < KSMXML_CODE_LEN + KSMXML_SVC_FLAGS_LEN ||
        !tvb_bytes_exist(tvb, KSMXML_OFF_BODY, KSMXML_SVC_FLAGS_LEN))
        return;
    const guint32 flags = tvb_get_letohl(tvb, KSMXML_OFF_BODY);
    if (flags & KSMXML_FLAG_ENCRYPTED)
        ksm->encrypted = 1;
    if (flags & KSMXML_FLAG_COMPRESSED)
        ksm->compressed = 1;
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
    const char *text = nullptr;
    switch (code) {
    case KSMXML_KEEPALIVE_IDLE: text = "IDLE"; break;
    case KSMXML_KEEPALIVE_QUIT: text = "QUIT"; break;
    case KSMXML_KEEPALIVE_WDOG: text = "WDOG"; break;
    default: break; /* other codes leave the column empty */
    }
    info_put(pinfo, text, FALSE);
}

static void ksmxml_info_for_chunk(packet_info *pinfo, gint32 chunk_count, const ksmxml_pdu *pdu)
{
    char text[256];
    g_snprintf(text, sizeof text, "Data (chunk %0d/%d [%05d])", chunk_count, pdu->segments,
               pdu->length);
    info_put(pinfo, text, TRUE);
}

/* A message carried whole, or a keep-alive: both end an open transfer. */
static void track_whole(packet_info *pinfo, tvbuff_t *tvb, ksmxml_pdu *pdu,
                        ksmxml_conversation *ksm)
{
    if (pdu->length != 0) {
        /* A payload of 1 to 3 bytes throws here, before anything changes. */
        const guint32 code = tvb_get_letohl(tvb, KSMXML_OFF_CODE);
        pdu->governing_code = code;
        ksmxml_info_for_code(pinfo, code);
    } else {
        ksmxml_info_for_keepalive(pinfo, (gint32)tvb_get_letohl(tvb, KSMXML_OFF_SEQUENCE));
    }
    if (!ksm)
        return;

    ksmxml_transfer *transfer = pdu->transfer;
    if (pdu->length != 0)
        transfer->current_code = pdu->governing_code;
    transfer->in_transfer = 0;
    transfer->chunk_count = 0;
    if (pdu->encrypted || pdu->compressed)
        store_record(pinfo, pdu);
    if (pdu->length != 0 && pdu->governing_code == KSMXML_SVC_INIT)
        note_announcement(tvb, pdu, ksm);
}

static void track_chunk(packet_info *pinfo, tvbuff_t *tvb, ksmxml_pdu *pdu,
                        const ksmxml_conversation *ksm)
{
    if (ksm) {
        ksmxml_transfer *transfer = pdu->transfer;
        if (!transfer->in_transfer && pdu->length != 0) {
            /* A first chunk too short for a code opens a plain data message. */
            const guint32 first =
                pdu->length >= KSMXML_CODE_LEN ? tvb_get_letohl(tvb, KSMXML_OFF_CODE) : 0;
            transfer->current_code = ksmxml_is_data_code(first) ? first : KSMXML_DATA_MESSAGE;
            transfer->in_transfer = 1;
            transfer->chunk_count = 0;
            transfer->transfers++;
            pdu->opens_transfer = 1;
        }
        transfer->chunk_count++;
        pdu->transfer_id = transfer->in_transfer ? transfer->transfers : 0;
        pdu->governing_code = transfer->current_code;
        pdu->chunk_number = transfer->chunk_count;
        store_record(pinfo, pdu);
    } else if (!pdu->record) {
        return; /* the first pass never got this far into the PDU */
    }
    ksmxml_info_for_chunk(pinfo, pdu->chunk_number, pdu);
}

void ksmxml_track_start(packet_info *pinfo, tvbuff_t *tvb, ksmxml_pdu *pdu)
{
    /* Claimed before any read can throw, so that every pass numbers the
     * PDUs of a frame alike. */
    pdu->index = frame_scratch(pinfo)->pdus_seen++;
    pdu->governing_code = KSMXML_DATA_MESSAGE;
    pdu->encrypted = 0;
    pdu->compressed = 0;
    pdu->chunk_number = 0;
    pdu->opens_transfer = 0;
    pdu->ends_transfer = 0;
    pdu->transfer_id = 0;
    pdu->transfer = nullptr;
    pdu->record = nullptr;

    ksmxml_conversation *ksm = nullptr;
    if (!PINFO_FD_VISITED(pinfo)) {
        ksm = conversation_of(pinfo);
        pdu->transfer = sender_transfer(pinfo, ksm);
        pdu->encrypted = ksm->encrypted;
        pdu->compressed = ksm->compressed;
    } else if (ksmxml_pdu_record *record = stored_record(pinfo, pdu)) {
        pdu->record = record;
        pdu->governing_code = record->current_code;
        pdu->encrypted = record->encrypted;
        pdu->compressed = record->compressed;
        pdu->chunk_number = record->chunk_count;
        pdu->opens_transfer = record->opens_transfer;
        pdu->ends_transfer = record->ends_transfer;
        pdu->transfer_id = record->transfer_id;
    }

    if (pdu->segments == KSMXML_SEGMENT_WHOLE)
        track_whole(pinfo, tvb, pdu, ksm);
    else
        track_chunk(pinfo, tvb, pdu, ksm);
}

void ksmxml_track_end(ksmxml_pdu *pdu)
{
    ksmxml_transfer *transfer = pdu->transfer;
    if (!transfer || pdu->segments == KSMXML_SEGMENT_WHOLE)
        return;
    if (transfer->chunk_count == (gint32)pdu->segments || pdu->length < KSMXML_FULL_CHUNK) {
        /* Only a transfer that was under way is complete: an empty chunk on
         * its own opens none. */
        pdu->ends_transfer = transfer->in_transfer ? 1 : 0;
        pdu->record->ends_transfer = pdu->ends_transfer;
        transfer->in_transfer = 0;
        transfer->chunk_count = 0;
    }
}
