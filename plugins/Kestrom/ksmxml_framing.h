/* Framing of the TCP stream into PDUs, and the per-PDU driver. */
#ifndef KSMXML_FRAMING_H
#define KSMXML_FRAMING_H

#include <epan/packet.h>

/* The dissector behind the TCP port. */
int dissect_ksmxml(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *data);

#endif /* KSMXML_FRAMING_H */
