// SPDX-License-Identifier: GPL-2.0-or-later
/* The protocol's tap and its statistics tree. */
#ifndef KSMXML_STATS_H
#define KSMXML_STATS_H

#include <epan/packet.h>

#include "packet-ksmxml.h"

/* Called from the register routine: the tap and the statistics tree, with
 * the statistics over bodies that the message table gives (kept, not
 * copied), each a topic of the tree. */
void ksmxml_stats_register_tap(const ksmxml_statistic *const *body_statistics, gsize count);

/* Whether the tap has listeners: then ksmxml_stats_publish hands them the
 * PDU's record, which must live in the packet's pool. */
gboolean ksmxml_stats_wanted(void);

/* Hands what the decode of a PDU found to the tap's listeners, if any. */
void ksmxml_stats_publish(packet_info *pinfo, const ksmxml_pdu *pdu);

#endif /* KSMXML_STATS_H */
