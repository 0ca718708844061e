/* Framing of the TCP stream into PDUs, and the per-PDU driver. */
#include "ksmxml_framing.h"

#include <epan/dissectors/packet-tcp.h>

#include "ksmxml_content.h"
#include "ksmxml_dissection.h"
#include "ksmxml_wire.h"

/* Whole PDU length: the header plus the low 16 bits of Length. */
static guint get_ksmxml_pdu_len(packet_info *pinfo _U_, tvbuff_t *tvb, int offset, void *data _U_)
{
    return KSMXML_HEADER_LEN + tvb_get_letohs(tvb, offset + KSMXML_OFF_LENGTH);
}

/* One complete PDU; offsets count from its first byte. The steps run in a
 * fixed order: what one step leaves behind is what the next one reads. */
static int dissect_ksmxml_pdu(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *data _U_)
{
    const guint32 type = tvb_get_letohl(tvb, KSMXML_OFF_TYPE);

    /* Every PDU on the port names the protocol, whether its magic is right or not. */
    col_set_str(pinfo->cinfo, COL_PROTOCOL, "KSM XML");
    if (type != KSMXML_MAGIC)
        return static_cast<int>(tvb_reported_length(tvb));

    ksmxml_pdu pdu = {};
    pdu.length = tvb_get_letohs(tvb, KSMXML_OFF_LENGTH);
    pdu.segments = tvb_get_letohs(tvb, KSMXML_OFF_SEGMENT);

    ksmxml_track_start(pinfo, tvb, &pdu);
    proto_tree *ksmxml_tree = nullptr;
    if (tree)
        ksmxml_tree = ksmxml_build_tree(tvb, pinfo, tree, &pdu);
    ksmxml_track_end(&pdu);

    /* After the PDU's own steps: its XML, and what it tells the tap. */
    ksmxml_dissect_content(tvb, pinfo, tree, ksmxml_tree, &pdu);
    ksmxml_publish(pinfo, tvb, &pdu);

    return static_cast<int>(tvb_reported_length(tvb));
}

int dissect_ksmxml(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *data)
{
    tcp_dissect_pdus(tvb, pinfo, tree, TRUE, KSMXML_FIXED_PART, get_ksmxml_pdu_len,
                     dissect_ksmxml_pdu, data);
    return static_cast<int>(tvb_captured_length(tvb));
}
