/* Message dissection: transfer tracking with the Info column, the protocol
 * tree, and the set-up bodies. The driver calls these for each PDU that
 * carries the magic. */
#ifndef KSMXML_DISSECTION_H
#define KSMXML_DISSECTION_H

#include <epan/packet.h>

/* Transfer tracking of one direction of one connection. */
struct ksmxml_transfer {
    guint32 in_transfer;  /* a chunked transfer is under way */
    gint32 chunk_count;   /* chunks counted in the current transfer */
    guint32 current_code; /* the message code that governs body decoding */
    guint32 transfers;    /* transfers opened so far; the current one's ID */
};

/* What the steps of one PDU hand each other. */
struct ksmxml_pdu {
    guint16 length;         /* L: payload bytes after the header */
    guint16 segments;       /* S: chunks announced; 1 for a whole message */
    guint32 index;          /* position of the PDU within its frame */
    guint32 governing_code; /* the code the body is decoded by */
    guint8 encrypted;       /* announced on the connection before this PDU */
    guint8 compressed;
    gint32 chunk_number;       /* for a chunk: its number in the transfer */
    guint8 opens_transfer;     /* for a chunk: it begins a transfer */
    guint8 ends_transfer;      /* for a chunk: the transfer is complete with it */
    guint32 transfer_id;       /* for a chunk: its transfer (from 1 per direction); 0: none */
    ksmxml_transfer *transfer; /* the sender's tracking, on the first pass only */
    struct ksmxml_pdu_record *record; /* what later decodes replay, if anything */
};

/* Start-of-PDU step: the Info column and the code that governs the body. */
void ksmxml_track_start(packet_info *pinfo, tvbuff_t *tvb, ksmxml_pdu *pdu);

/* End-of-PDU rule: closes a transfer after its last chunk. */
void ksmxml_track_end(ksmxml_pdu *pdu);

/* Hands what the decode of a PDU found to the protocol's tap. */
void ksmxml_publish(packet_info *pinfo, tvbuff_t *tvb, const ksmxml_pdu *pdu);

/* Tree step, run only when the host asks for a tree; returns the subtree of
 * our protocol's root item. */
proto_tree *ksmxml_build_tree(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree,
                              const ksmxml_pdu *pdu);

/* Set-up bodies, decoded under the "Message Data" subtree from offset. */
void dissect_svc_init(tvbuff_t *tvb, proto_tree *tree, int offset);
void dissect_clt_init(tvbuff_t *tvb, proto_tree *tree, int offset);

#endif /* KSMXML_DISSECTION_H */
