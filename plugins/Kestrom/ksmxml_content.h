// SPDX-License-Identifier: GPL-2.0-or-later
/* The XML the protocol carries: whole documents from chunked transfers, the
 * host's XML dissector on them, and Export Objects. */
#ifndef KSMXML_CONTENT_H
#define KSMXML_CONTENT_H

#include <epan/packet.h>

#include "packet-ksmxml.h"

void ksmxml_content_register(void);
void ksmxml_content_handoff(void);

/* After the other steps of a PDU: adds a chunk's body to its document, and
 * hands a whole document, or a whole message's data, that looks like XML
 * to the host's XML dissector (under tree) and to Export Objects. The
 * reassembly items go under ksmxml_tree, our protocol's subtree. */
void ksmxml_dissect_content(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree,
                            proto_tree *ksmxml_tree, const ksmxml_pdu *pdu);

#endif /* KSMXML_CONTENT_H */
