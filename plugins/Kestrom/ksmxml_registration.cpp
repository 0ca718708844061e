/* Registration of the protocol with the host, and its attachment to TCP. */
#include "ksmxml_registration.h"

#include <epan/prefs.h>

#include "ksmxml_content.h"
#include "ksmxml_framing.h"
#include "ksmxml_statistics.h"
#include "ksmxml_wire.h"

// Registers the protocol with the host in two stages. The first stage gives the protocol, its
// fields, subtrees and warnings their ids, then registers the tap, the content part and the
// dissector's name. The second stage ties dissect_ksmxml to the TCP port and runs the content
// part's own hand-off. The variables that are not static are the shared state: registration writes
// the host's ids into them, and code that builds tree items has to pass those ids back. Both
// stages can be entered more than once and do their work only the first time, one guarded by
// proto_ksmxml and the other by handoff_done.
int proto_ksmxml = -1;

// Field ids hold -1 until proto_register_field_array writes the real id through the pointer in the
// hf table. A field declared here but left out of that table keeps -1, and the host rejects an
// item added with it.
int hf_ksmxml_pdu = -1;
int hf_ksmxml_pdu_typ = -1;
int hf_ksmxml_pdu_seq = -1;
int hf_ksmxml_pdu_len = -1;
int hf_ksmxml_pdu_seg = -1;
int hf_ksmxml_msg = -1;
int hf_ksmxml_msg_code = -1;
int hf_ksmxml_msg_data = -1;
int hf_ksmxml_cnx_inf = -1;
// These four revisions are byte fields, so the host shows their raw bytes as hex digits, while the
// two XML revisions are 16-bit numbers. Code that adds an item has to use a call that suits the
// registered type.
int hf_ksmxml_sft_maj = -1;
int hf_ksmxml_sft_min = -1;
int hf_ksmxml_prt_maj = -1;
int hf_ksmxml_prt_min = -1;
int hf_ksmxml_bld_id = -1;
// From here to the password, a text and its length are separate fields, so each can be filtered on
// by itself. The two error texts have no length field.
int hf_ksmxml_dat_len = -1;
int hf_ksmxml_dat_val = -1;
int hf_ksmxml_tim_len = -1;
int hf_ksmxml_tim_val = -1;
int hf_ksmxml_sft_len = -1;
int hf_ksmxml_sft_nam = -1;
int hf_ksmxml_crd_len = -1;
int hf_ksmxml_crd_nam = -1;
int hf_ksmxml_usr_len = -1;
int hf_ksmxml_usr_nam = -1;
int hf_ksmxml_pwd_len = -1;
int hf_ksmxml_pwd_nam = -1;
int hf_ksmxml_xml_hdr = -1;
int hf_ksmxml_xml_ind = -1;
int hf_ksmxml_xml_enc = -1;
int hf_ksmxml_xml_eol = -1;
int hf_ksmxml_xml_maj = -1;
int hf_ksmxml_xml_min = -1;
int hf_ksmxml_crd_rd = -1;
int hf_ksmxml_crd_wr = -1;
int hf_ksmxml_svc_cnf = -1;
int hf_ksmxml_msg_enc = -1;
int hf_ksmxml_msg_cmp = -1;
int hf_ksmxml_err_num = -1;
int hf_ksmxml_err_abs = -1;
int hf_ksmxml_err_des = -1;
int hf_ksmxml_data_bytes = -1;
int hf_ksmxml_data_text = -1;

// Subtree indexes, filled in through the ett array. The host keeps a subtree's expanded state
// under its index, so subtrees sharing one index open and close together.
gint ett_ksmxml = -1;
gint ett_pdu = -1;
gint ett_msg = -1;
gint ett_msg_data = -1;
gint ett_cnx_inf = -1;

// EI_INIT marks the entry as unregistered; expert_register_field_array fills it in, and it has to
// run before a warning can be raised.
expert_field ei_ksmxml_cast_encrypted = EI_INIT;
expert_field ei_ksmxml_zip_compressed = EI_INIT;

static dissector_handle_t ksmxml_handle;
// Zero until the hand-off has run to its end.
static int handoff_done;

static const value_string type_names[] = {
    {KSMXML_MAGIC, "Header"},
    {0, nullptr},
};

// The host takes the first range that holds the number: 5 gives DATA if KSMXML_SEQUENCE_MAX is at
// least 5, and 4294967294 gives QUIT. The three named singles are the highest values 32 bits can
// hold. A number in no range gets no name from here. The null string ends the table, not the
// zeros, since the first range also starts at 0. The field using it needs BASE_RANGE_STRING beside
// RVALS, or the host would read the rows as plain value strings.
static const range_string sequence_ranges[] = {
    {0, KSMXML_SEQUENCE_MAX, "DATA"},
    {4294967293U, 4294967293U, "IDLE"},
    {4294967294U, 4294967294U, "QUIT"},
    {4294967295U, 4294967295U, "WDOG"},
    {0, 0, nullptr},
};

/* The padding (and the tabs of the two Done names) is the protocol's own. */
static const value_string message_code_names[] = {
    {KSMXML_SVC_WAIT, "SvcWaitForClt   "},
    {KSMXML_SVC_INIT, "SvcIsInitialized"},
    {KSMXML_ERROR, "Error           "},
    {KSMXML_CLT_INIT, "CltIsInitialized"},
    {KSMXML_CLT_READY, "CltIsReady      "},
    {KSMXML_SVC_DONE, "SvcDone\t\t   "},
    {KSMXML_CLT_DONE, "CltDone\t      "},
    {KSMXML_DATA_MESSAGE, "Message         "},
    {0, nullptr},
};

// Zero is a real value here as well as in the closing row; only the null name ends the search.
static const value_string character_set_names[] = {
    {0, "ASCII"}, {1, "UTF-8"}, {2, "UTF-16"}, {3, "UNICODE"}, {0, nullptr},
};

static const value_string end_of_line_names[] = {
    {0, "CR/LF"},
    {1, "CR"},
    {0, nullptr},
};

// The host calls this at start-up, before the hand-off routines.
void proto_register_ksmxml(void)
{
    // Static because the host keeps pointers into this table for as long as it runs. Spaces in the
    // names are displayed: header names are padded to 8 characters and set-up names to 14, so that
    // values line up in a fixed-width font. For the connection flags, 32 is the width of the word
    // the mask applies to, not a number base.
    static hf_register_info hf[] = {
        /* Header */
        {&hf_ksmxml_pdu,
         {"Packet header", "kestrom.pdu", FT_NONE, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_pdu_typ,
         {"Type    ", "kestrom.pdu.typ", FT_UINT32, BASE_HEX, VALS(type_names), 0x0, "", HFILL}},
        {&hf_ksmxml_pdu_seq,
         {"Sequence", "kestrom.pdu.seq", FT_UINT32, BASE_DEC | BASE_RANGE_STRING,
          RVALS(sequence_ranges), 0x0, "", HFILL}},
        {&hf_ksmxml_pdu_len,
         {"Length  ", "kestrom.pdu.len", FT_UINT32, BASE_DEC, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_pdu_seg,
         {"Segment ", "kestrom.pdu.seg", FT_UINT32, BASE_DEC, nullptr, 0x0, "", HFILL}},
        /* Payload */
        {&hf_ksmxml_msg,
         {"Packet data  ", "kestrom.msg", FT_NONE, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_msg_code,
         {"Message Code", "kestrom.msg.code", FT_UINT32, BASE_HEX, VALS(message_code_names), 0x0,
          "", HFILL}},
        {&hf_ksmxml_msg_data,
         {"Message Data", "kestrom.msg.data", FT_NONE, BASE_NONE, nullptr, 0x0, "", HFILL}},
        /* Set-up bodies */
        {&hf_ksmxml_cnx_inf,
         {"Connect. flags", "kestrom.cnx.inf", FT_UINT32, BASE_HEX, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_sft_maj,
         {"Soft maj. rev.", "kestrom.sft.maj", FT_BYTES, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_sft_min,
         {"Soft min. rev.", "kestrom.sft.min", FT_BYTES, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_prt_maj,
         {"Prot maj. rev.", "kestrom.prt.maj", FT_BYTES, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_prt_min,
         {"Prot min. rev.", "kestrom.prt.min", FT_BYTES, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_bld_id,
         {"Server build  ", "kestrom.bld.id", FT_UINT32, BASE_DEC, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_dat_len,
         {"Date      (ln)", "kestrom.dat.len", FT_UINT32, BASE_DEC, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_dat_val,
         {"Date          ", "kestrom.dat.val", FT_STRING, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_tim_len,
         {"Time      (ln)", "kestrom.tim.len", FT_UINT32, BASE_DEC, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_tim_val,
         {"Time          ", "kestrom.tim.val", FT_STRING, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_sft_len,
         {"Software  (ln)", "kestrom.sft.len", FT_UINT32, BASE_DEC, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_sft_nam,
         {"Software      ", "kestrom.sft.nam", FT_STRING, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_crd_len,
         {"Card type (ln)", "kestrom.crd.len", FT_UINT32, BASE_DEC, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_crd_nam,
         {"Card type     ", "kestrom.crd.nam", FT_STRING, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_usr_len,
         {"User name (ln)", "kestrom.usr.len", FT_UINT32, BASE_DEC, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_usr_nam,
         {"User name     ", "kestrom.usr.nam", FT_STRING, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_pwd_len,
         {"Password  (ln)", "kestrom.pwd.len", FT_UINT32, BASE_DEC, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_pwd_nam,
         {"Password      ", "kestrom.pwd.nam", FT_STRING, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_xml_hdr,
         {"XML Header    ", "kestrom.xml.hdr", FT_BOOLEAN, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_xml_ind,
         {"XML Indented  ", "kestrom.xml.ind", FT_BOOLEAN, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_xml_enc,
         {"XML Characters", "kestrom.xml.enc", FT_UINT32, BASE_HEX, VALS(character_set_names), 0x0,
          "", HFILL}},
        {&hf_ksmxml_xml_eol,
         {"XML End line  ", "kestrom.xml.eol", FT_UINT32, BASE_HEX, VALS(end_of_line_names), 0x0,
          "", HFILL}},
        {&hf_ksmxml_xml_maj,
         {"XML major rev.", "kestrom.xml.maj", FT_UINT16, BASE_HEX, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_xml_min,
         {"XML minor rev.", "kestrom.xml.min", FT_UINT16, BASE_HEX, nullptr, 0x0, "", HFILL}},
        /* Connection flags, each shown from the same flags word */
        {&hf_ksmxml_crd_rd,
         {"Can read  card", "kestrom.crd.rd", FT_BOOLEAN, 32, nullptr, KSMXML_FLAG_CAN_READ_CARD,
          "", HFILL}},
        {&hf_ksmxml_crd_wr,
         {"Can write card", "kestrom.crd.wr", FT_BOOLEAN, 32, nullptr, KSMXML_FLAG_CAN_WRITE_CARD,
          "", HFILL}},
        {&hf_ksmxml_svc_cnf,
         {"Server config.", "kestrom.svc.cnf", FT_BOOLEAN, 32, nullptr, KSMXML_FLAG_SERVER_CONFIG,
          "", HFILL}},
        {&hf_ksmxml_msg_enc,
         {"Is Encrypted  ", "kestrom.msg.enc", FT_BOOLEAN, 32, nullptr, KSMXML_FLAG_ENCRYPTED, "",
          HFILL}},
        {&hf_ksmxml_msg_cmp,
         {"Is Compressed ", "kestrom.msg.cmp", FT_BOOLEAN, 32, nullptr, KSMXML_FLAG_COMPRESSED, "",
          HFILL}},
        /* Error body */
        {&hf_ksmxml_err_num,
         {"Error ID      ", "kestrom.err.num", FT_UINT32, BASE_DEC, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_err_abs,
         {"Abstract      ", "kestrom.err.abs", FT_STRING, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_err_des,
         {"Description   ", "kestrom.err.des", FT_STRING, BASE_NONE, nullptr, 0x0, "", HFILL}},
        /* Data body. The byte form has a name of its own: sharing "kestrom.data"
         * with the text form makes the host crash on a byte-literal filter. */
        {&hf_ksmxml_data_bytes,
         {"Data", "kestrom.data.bytes", FT_BYTES, BASE_NONE, nullptr, 0x0, "", HFILL}},
        {&hf_ksmxml_data_text,
         {"Data", "kestrom.data", FT_STRING, BASE_NONE, nullptr, 0x0, "", HFILL}},
    };

    static gint *ett[] = {
        &ett_ksmxml, &ett_pdu, &ett_msg, &ett_msg_data, &ett_cnx_inf,
    };

    /* The host has no plain text line in its tree: the two warnings are
     * expert entries, which also lists them under Expert Information. */
    static ei_register_info ei[] = {
        {&ei_ksmxml_cast_encrypted,
         {"kestrom.warn.cast", PI_UNDECODED, PI_WARN, "Warning: CAST encrypted data", EXPFILL}},
        {&ei_ksmxml_zip_compressed,
         {"kestrom.warn.zip", PI_UNDECODED, PI_WARN, "Warning: ZIP compressed data", EXPFILL}},
    };

    // The id doubles as the guard: a second pass would register the same fields again, which the
    // host reports as duplicates.
    if (proto_ksmxml != -1)
        return;

    // The last name is the protocol's filter name. Field filters start with "kestrom." instead, so
    // "ksmxml" selects the protocol and "kestrom.pdu.len" one of its fields.
    proto_ksmxml = proto_register_protocol("Kestrom Protocol XML", "KESTROM_XML", "ksmxml");
    proto_register_field_array(proto_ksmxml, hf, array_length(hf));
    proto_register_subtree_array(ett, array_length(ett));
    expert_register_field_array(expert_register_protocol(proto_ksmxml), ei, array_length(ei));

    /* An empty page; its apply routine is the hand-off, which runs once. */
    prefs_register_protocol(proto_ksmxml, proto_reg_handoff_ksmxml);

    ksmxml_register_tap();
    ksmxml_content_register();

    /* Found by name for "Decode As" and tshark -d on other ports. */
    register_dissector("ksmxml", dissect_ksmxml, proto_ksmxml);
}

// Called by the host once protocols are registered, and possibly again as the preference page's
// apply routine.
void proto_reg_handoff_ksmxml(void)
{
    // Without this, each later call would make another handle and add the port again.
    if (handoff_done)
        return;

    ksmxml_handle = create_dissector_handle(dissect_ksmxml, proto_ksmxml);
    // The "tcp.port" table belongs to the host's TCP dissector, which creates it while
    // registering, so this waits for the hand-off stage.
    dissector_add_uint("tcp.port", KSMXML_TCP_PORT, ksmxml_handle);
    ksmxml_content_handoff();
    handoff_done = 1;
}
