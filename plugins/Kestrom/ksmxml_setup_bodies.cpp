/* The connection set-up bodies of SvcInit and CltInit. */
#include "ksmxml_dissection.h"
#include "ksmxml_registration.h"
#include "ksmxml_wire.h"

/* A 32-bit byte count, then that many bytes of text; returns the offset
 * after them. The count comes from the wire, so it is checked against the
 * PDU as a count: a huge one must not reach the host as "to the end". */
static int add_counted_text(tvbuff_t *tvb, proto_tree *tree, int offset, int hf_length, int hf_text)
{
    const guint32 length = tvb_get_letohl(tvb, offset);
    proto_tree_add_item(tree, hf_length, tvb, offset, KSMXML_TEXT_LEN_LEN, ENC_LITTLE_ENDIAN);
    offset += KSMXML_TEXT_LEN_LEN;
    if (length > 0) {
        tvb_ensure_bytes_exist64(tvb, offset, length);
        proto_tree_add_item(tree, hf_text, tvb, offset, (gint)length, ENC_ASCII);
        offset += (gint)length;
    }
    return offset;
}

void dissect_svc_init(tvbuff_t *tvb, proto_tree *tree, int offset)
{
    static int *const connection_flags[] = {
        &hf_ksmxml_crd_rd,  &hf_ksmxml_crd_wr,  &hf_ksmxml_svc_cnf,
        &hf_ksmxml_msg_enc, &hf_ksmxml_msg_cmp,
    };

    const guint32 flags = tvb_get_letohl(tvb, offset);
    proto_item *flags_item = proto_tree_add_item(tree, hf_ksmxml_cnx_inf, tvb, offset,
                                                 KSMXML_SVC_FLAGS_LEN, ENC_LITTLE_ENDIAN);
    proto_tree *flags_tree = proto_item_add_subtree(flags_item, ett_cnx_inf);
    for (int *const hf : connection_flags)
        proto_tree_add_boolean(flags_tree, *hf, tvb, offset, KSMXML_SVC_FLAGS_LEN, flags);
    offset += KSMXML_SVC_FLAGS_LEN;

    proto_tree_add_item(tree, hf_ksmxml_sft_maj, tvb, offset++, 1, ENC_NA);
    proto_tree_add_item(tree, hf_ksmxml_sft_min, tvb, offset++, 1, ENC_NA);
    proto_tree_add_item(tree, hf_ksmxml_prt_maj, tvb, offset++, 1, ENC_NA);
    proto_tree_add_item(tree, hf_ksmxml_prt_min, tvb, offset++, 1, ENC_NA);
    proto_tree_add_item(tree, hf_ksmxml_bld_id, tvb, offset, 4, ENC_LITTLE_ENDIAN);
    offset += 4;

    offset = add_counted_text(tvb, tree, offset, hf_ksmxml_dat_len, hf_ksmxml_dat_val);
    offset = add_counted_text(tvb, tree, offset, hf_ksmxml_tim_len, hf_ksmxml_tim_val);
    offset = add_counted_text(tvb, tree, offset, hf_ksmxml_sft_len, hf_ksmxml_sft_nam);
    add_counted_text(tvb, tree, offset, hf_ksmxml_crd_len, hf_ksmxml_crd_nam);
}

void dissect_clt_init(tvbuff_t *tvb, proto_tree *tree, int offset)
{
    offset = add_counted_text(tvb, tree, offset, hf_ksmxml_usr_len, hf_ksmxml_usr_nam);
    offset = add_counted_text(tvb, tree, offset, hf_ksmxml_pwd_len, hf_ksmxml_pwd_nam);

    /* The fixed part after the two texts. The build number is little-endian;
     * the four XML values after it are big-endian. */
    static const struct {
        int *hf;
        int offset;
        int length;
        guint encoding;
    } fixed_part[] = {
        {&hf_ksmxml_sft_maj, KSMXML_CLT_OFF_SOFT_MAJ, 1, ENC_NA},
        {&hf_ksmxml_sft_min, KSMXML_CLT_OFF_SOFT_MIN, 1, ENC_NA},
        {&hf_ksmxml_bld_id, KSMXML_CLT_OFF_BUILD, 4, ENC_LITTLE_ENDIAN},
        {&hf_ksmxml_xml_hdr, KSMXML_CLT_OFF_XML_HEADER, 1, ENC_NA},
        {&hf_ksmxml_xml_ind, KSMXML_CLT_OFF_XML_INDENT, 1, ENC_NA},
        {&hf_ksmxml_xml_enc, KSMXML_CLT_OFF_XML_CHARS, 4, ENC_BIG_ENDIAN},
        {&hf_ksmxml_xml_eol, KSMXML_CLT_OFF_XML_EOL, 4, ENC_BIG_ENDIAN},
        {&hf_ksmxml_xml_maj, KSMXML_CLT_OFF_XML_MAJ, 2, ENC_BIG_ENDIAN},
        {&hf_ksmxml_xml_min, KSMXML_CLT_OFF_XML_MIN, 2, ENC_BIG_ENDIAN},
    };
    for (const auto &item : fixed_part)
        proto_tree_add_item(tree, *item.hf, tvb, offset + item.offset, item.length, item.encoding);
}
