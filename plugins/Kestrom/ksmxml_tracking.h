// SPDX-License-Identifier: GPL-2.0-or-later
/* Transfer tracking and the Info column: what each PDU is within its
 * connection, decided once on the first pass and replayed after. */
#ifndef KSMXML_TRACKING_H
#define KSMXML_TRACKING_H

#include <epan/packet.h>

#include "packet-ksmxml.h"

/* What tracking keeps of one TCP connection. */
struct ksmxml_connection;

/* Where a run of bytes lies in its direction's TCP stream. */
struct ksmxml_position {
    gboolean known; /* the host gave the segment's sequence number */
    guint32 seq;    /* the run's first byte */
    guint32 end;    /* the byte after it */
};

void ksmxml_tracking_register(void);

/* Whether the host's TCP joins PDUs that span segments (its preference
 * tcp.desegment_tcp_streams), as it stood when the file was opened. */
gboolean ksmxml_tcp_reassembles(void);

/* Packet-scope bookkeeping of the frame being decoded, which the host may
 * hand us in more than one call. */
struct ksmxml_frame;

ksmxml_frame *ksmxml_frame_of(packet_info *pinfo);

/* The position of the next PDU within its frame, claimed before anything of
 * the PDU is read, so that every pass numbers the PDUs of a frame alike. */
guint32 ksmxml_claim_pdu_index(ksmxml_frame *frame);

/* The connection of the segment being decoded; made on the first pass. */
ksmxml_connection *ksmxml_connection_of(packet_info *pinfo);

/* A header with the magic that the framing read at `where`, before its
 * PDU is complete: if the PDU never comes, what was lost began there. */
void ksmxml_track_header(packet_info *pinfo, ksmxml_connection *conn, const ksmxml_position *where,
                         guint16 segments);

/* Bytes that could not be followed as PDUs: whatever comes next in their
 * direction comes after a loss. */
void ksmxml_track_lost(packet_info *pinfo, ksmxml_connection *conn, const ksmxml_position *run);

/* Start of a PDU with the magic, from what the driver read of it: fills
 * pdu->decision (deciding it on the first pass, replaying it after) and
 * pdu->from_service, and sets the Info column. */
void ksmxml_track_start(packet_info *pinfo, ksmxml_frame *frame, ksmxml_connection *conn,
                        const ksmxml_position *where, ksmxml_pdu *pdu);

/* End of a PDU: closes a transfer after its last chunk, and takes note of
 * what an SvcInit announced. */
void ksmxml_track_end(packet_info *pinfo, ksmxml_connection *conn, const ksmxml_pdu *pdu);

/* The PDU's name as the Info column gives it, for the root item; the
 * buffer holds a chunk's text. NULL when the Info column stays empty. */
const char *ksmxml_pdu_summary(const ksmxml_pdu *pdu, char *buffer, gsize size);

#endif /* KSMXML_TRACKING_H */
