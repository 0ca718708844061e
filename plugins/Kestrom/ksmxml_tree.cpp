/* The protocol tree of one PDU, with the Error and data bodies. */
#include <epan/expert.h>

#include "ksmxml_dissection.h"
#include "ksmxml_registration.h"
#include "ksmxml_wire.h"

/* Error ID, Abstract and Description; returns the offset after them. */
static int dissect_error_body(tvbuff_t *tvb, proto_tree *tree, int offset)
{
    proto_tree_add_item(tree, hf_ksmxml_err_num, tvb, offset, KSMXML_ERR_ID_LEN, ENC_BIG_ENDIAN);
    offset += KSMXML_ERR_ID_LEN;
    proto_tree_add_item(tree, hf_ksmxml_err_abs, tvb, offset, KSMXML_ERR_ABSTRACT_LEN, ENC_ASCII);
    offset += KSMXML_ERR_ABSTRACT_LEN;
    proto_tree_add_item(tree, hf_ksmxml_err_des, tvb, offset, KSMXML_ERR_DESCRIPTION_LEN,
                        ENC_ASCII);
    return offset + KSMXML_ERR_DESCRIPTION_LEN;
}

/* The rest of the PDU, as text. Encrypted or compressed data is flagged, never
 * decrypted or decompressed. */
static void dissect_data_body(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, int offset,
                              const ksmxml_pdu *pdu)
{
    if (pdu->encrypted)
        proto_tree_add_expert(tree, pinfo, &ei_ksmxml_cast_encrypted, tvb, 0, -1);
    if (pdu->compressed)
        proto_tree_add_expert(tree, pinfo, &ei_ksmxml_zip_compressed, tvb, 0, -1);
    /* An Error body can fill its PDU exactly: then the data is empty, which
     * is no fault of the PDU (a rest-of-buffer item there would be one). */
    const gint length = tvb_reported_length_remaining(tvb, offset) == 0 ? 0 : -1;
    proto_tree_add_item(tree, hf_ksmxml_data_text, tvb, offset, length, ENC_ASCII);
}

proto_tree *ksmxml_build_tree(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree,
                              const ksmxml_pdu *pdu)
{
    proto_item *root = proto_tree_add_item(tree, proto_ksmxml, tvb, 0, -1, ENC_NA);
    proto_tree *ksmxml_tree = proto_item_add_subtree(root, ett_ksmxml);

    proto_item *header =
        proto_tree_add_item(ksmxml_tree, hf_ksmxml_pdu, tvb, 0, KSMXML_HEADER_LEN, ENC_NA);
    proto_tree *header_tree = proto_item_add_subtree(header, ett_pdu);
    proto_tree_add_item(header_tree, hf_ksmxml_pdu_typ, tvb, KSMXML_OFF_TYPE, 4, ENC_LITTLE_ENDIAN);
    proto_tree_add_item(header_tree, hf_ksmxml_pdu_seq, tvb, KSMXML_OFF_SEQUENCE, 4,
                        ENC_LITTLE_ENDIAN);
    proto_tree_add_item(header_tree, hf_ksmxml_pdu_len, tvb, KSMXML_OFF_LENGTH, 4,
                        ENC_LITTLE_ENDIAN);
    proto_tree_add_item(header_tree, hf_ksmxml_pdu_seg, tvb, KSMXML_OFF_SEGMENT, 4,
                        ENC_LITTLE_ENDIAN);

    /* A keep-alive or an empty chunk has no payload. */
    if (pdu->length == 0)
        return ksmxml_tree;

    proto_item *msg =
        proto_tree_add_item(ksmxml_tree, hf_ksmxml_msg, tvb, KSMXML_OFF_CODE, -1, ENC_NA);
    proto_tree *msg_tree = proto_item_add_subtree(msg, ett_msg);

    int offset = KSMXML_OFF_CODE;
    int remaining = pdu->length;
    /* A payload shorter than a code (the tail of a chunked message) is data. */
    if (remaining >= KSMXML_CODE_LEN &&
        ksmxml_is_message_code(tvb_get_letohl(tvb, KSMXML_OFF_CODE))) {
        proto_tree_add_item(msg_tree, hf_ksmxml_msg_code, tvb, KSMXML_OFF_CODE, KSMXML_CODE_LEN,
                            ENC_LITTLE_ENDIAN);
        offset += KSMXML_CODE_LEN;
        remaining -= KSMXML_CODE_LEN;
    }
    if (remaining == 0)
        return ksmxml_tree;

    proto_item *data = proto_tree_add_item(msg_tree, hf_ksmxml_msg_data, tvb, offset, -1, ENC_NA);
    proto_tree *data_tree = proto_item_add_subtree(data, ett_msg_data);

    /* The body follows the code tracking chose, so that a continuation chunk
     * is decoded as part of its transfer's message. */
    switch (pdu->governing_code) {
    case KSMXML_SVC_INIT: dissect_svc_init(tvb, data_tree, offset); return ksmxml_tree;
    case KSMXML_CLT_INIT: dissect_clt_init(tvb, data_tree, offset); return ksmxml_tree;
    case KSMXML_ERROR: offset = dissect_error_body(tvb, data_tree, offset); break;
    default: break;
    }
    dissect_data_body(tvb, pinfo, data_tree, offset, pdu);
    return ksmxml_tree;
}
