/* Registration identifiers of the protocol, assigned by the host at start-up,
 * and the register and hand-off routines that assign them. */
#ifndef KSMXML_REGISTRATION_H
#define KSMXML_REGISTRATION_H

#include <epan/expert.h>
#include <epan/packet.h>

extern int proto_ksmxml;

/* Fields, in registration order. */
extern int hf_ksmxml_pdu;
extern int hf_ksmxml_pdu_typ;
extern int hf_ksmxml_pdu_seq;
extern int hf_ksmxml_pdu_len;
extern int hf_ksmxml_pdu_seg;
extern int hf_ksmxml_msg;
extern int hf_ksmxml_msg_code;
extern int hf_ksmxml_msg_data;
extern int hf_ksmxml_cnx_inf;
extern int hf_ksmxml_sft_maj;
extern int hf_ksmxml_sft_min;
extern int hf_ksmxml_prt_maj;
extern int hf_ksmxml_prt_min;
extern int hf_ksmxml_bld_id;
extern int hf_ksmxml_dat_len;
extern int hf_ksmxml_dat_val;
extern int hf_ksmxml_tim_len;
extern int hf_ksmxml_tim_val;
extern int hf_ksmxml_sft_len;
extern int hf_ksmxml_sft_nam;
extern int hf_ksmxml_crd_len;
extern int hf_ksmxml_crd_nam;
extern int hf_ksmxml_usr_len;
extern int hf_ksmxml_usr_nam;
extern int hf_ksmxml_pwd_len;
extern int hf_ksmxml_pwd_nam;
extern int hf_ksmxml_xml_hdr;
extern int hf_ksmxml_xml_ind;
extern int hf_ksmxml_xml_enc;
extern int hf_ksmxml_xml_eol;
extern int hf_ksmxml_xml_maj;
extern int hf_ksmxml_xml_min;
extern int hf_ksmxml_crd_rd;
extern int hf_ksmxml_crd_wr;
extern int hf_ksmxml_svc_cnf;
extern int hf_ksmxml_msg_enc;
extern int hf_ksmxml_msg_cmp;
extern int hf_ksmxml_err_num;
extern int hf_ksmxml_err_abs;
extern int hf_ksmxml_err_des;
extern int hf_ksmxml_data_bytes;
extern int hf_ksmxml_data_text;

/* Subtrees. */
extern gint ett_ksmxml;
extern gint ett_pdu;
extern gint ett_msg;
extern gint ett_msg_data;
extern gint ett_cnx_inf;

/* The two warnings on data bodies that the plugin cannot decode. */
extern expert_field ei_ksmxml_cast_encrypted;
extern expert_field ei_ksmxml_zip_compressed;

void proto_register_ksmxml(void);
void proto_reg_handoff_ksmxml(void);

#endif /* KSMXML_REGISTRATION_H */
