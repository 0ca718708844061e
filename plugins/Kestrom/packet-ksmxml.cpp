// SPDX-License-Identifier: GPL-2.0-or-later
/* packet-ksmxml.cpp
 * Kestrom Protocol XML: a TCP protocol between a service and its clients.
 *
 * Every PDU is a 16-byte header (ksmxml_wire.h) and a payload: a message
 * code and its body, or one chunk of a message sent in several. This file
 * holds the protocol's registration, its value tables, the message table
 * with each body's fields, the framing of the TCP stream and the per-PDU
 * driver. Tracking of transfers (ksmxml_tracking), whole documents with
 * their XML (ksmxml_content) and the statistics (ksmxml_stats) are
 * satellites with narrow headers; they work from the PDU record
 * (packet-ksmxml.h) and call nothing of this file.
 *
 * The columns: this file sets the Protocol column (dissect_ksmxml_pdu)
 * and the root item's text (dissect_header); the Info column is written by
 * tracking (ksmxml_track_start, in ksmxml_tracking.cpp), which knows a
 * chunk's place in its transfer and appends each PDU of a frame.
 */
#include "packet-ksmxml.h"

#include <epan/conversation.h>
#include <epan/dissectors/packet-tcp.h>
#include <epan/exceptions.h>
#include <epan/expert.h>
#include <epan/prefs.h>

#include <cstring>
#include <initializer_list>
// This header of the host declares C functions without saying so.
extern "C" {
#include <epan/show_exception.h>
}

#include "ksmxml_content.h"
#include "ksmxml_host_compat.h"
#include "ksmxml_host_internals.h"
#include "ksmxml_stats.h"
#include "ksmxml_tracking.h"
#include "ksmxml_wire.h"

int proto_ksmxml = -1;

static int hf_ksmxml_pdu = -1;
static int hf_ksmxml_pdu_typ = -1;
static int hf_ksmxml_pdu_seq = -1;
static int hf_ksmxml_pdu_len = -1;
static int hf_ksmxml_pdu_seg = -1;
static int hf_ksmxml_msg = -1;
static int hf_ksmxml_msg_code = -1;
static int hf_ksmxml_msg_data = -1;
static int hf_ksmxml_cnx_inf = -1;
static int hf_ksmxml_sft_maj = -1;
static int hf_ksmxml_sft_min = -1;
static int hf_ksmxml_prt_maj = -1;
static int hf_ksmxml_prt_min = -1;
static int hf_ksmxml_bld_id = -1;
static int hf_ksmxml_dat_len = -1;
static int hf_ksmxml_dat_val = -1;
static int hf_ksmxml_tim_len = -1;
static int hf_ksmxml_tim_val = -1;
static int hf_ksmxml_sft_len = -1;
static int hf_ksmxml_sft_nam = -1;
static int hf_ksmxml_crd_len = -1;
static int hf_ksmxml_crd_nam = -1;
static int hf_ksmxml_usr_len = -1;
static int hf_ksmxml_usr_nam = -1;
static int hf_ksmxml_pwd_len = -1;
static int hf_ksmxml_pwd_nam = -1;
static int hf_ksmxml_xml_hdr = -1;
static int hf_ksmxml_xml_ind = -1;
static int hf_ksmxml_xml_enc = -1;
static int hf_ksmxml_xml_eol = -1;
static int hf_ksmxml_xml_maj = -1;
static int hf_ksmxml_xml_min = -1;
static int hf_ksmxml_crd_rd = -1;
static int hf_ksmxml_crd_wr = -1;
static int hf_ksmxml_svc_cnf = -1;
static int hf_ksmxml_msg_enc = -1;
static int hf_ksmxml_msg_cmp = -1;
static int hf_ksmxml_err_num = -1;
static int hf_ksmxml_err_abs = -1;
static int hf_ksmxml_err_des = -1;
static int hf_ksmxml_data_bytes = -1;
static int hf_ksmxml_data_text = -1;
/* Its name, which its long labels begin with. */
#define DATA_TEXT_NAME "Data"

static gint ett_ksmxml = -1;
static gint ett_pdu = -1;
static gint ett_msg = -1;
static gint ett_msg_data = -1;
static gint ett_cnx_inf = -1;

static expert_field ei_ksmxml_cast_encrypted = EI_INIT;
static expert_field ei_ksmxml_zip_compressed = EI_INIT;
static expert_field ei_ksmxml_not_followed = EI_INIT;
static expert_field ei_ksmxml_no_magic = EI_INIT;
static expert_field ei_ksmxml_chunks_lost = EI_INIT;
static expert_field ei_ksmxml_cut = EI_INIT;
static expert_field ei_ksmxml_too_large = EI_INIT;
static expert_field ei_ksmxml_repeated = EI_INIT;
static expert_field ei_ksmxml_unreassembled = EI_INIT;
static expert_field ei_ksmxml_segment_changed = EI_INIT;
static expert_field ei_ksmxml_start_unproven = EI_INIT;
static expert_field ei_ksmxml_length_high = EI_INIT;
static expert_field ei_ksmxml_segment_high = EI_INIT;

static dissector_handle_t ksmxml_handle;
static int handoff_done;

/* How a field of a body lies. */
enum field_form {
    FIELD_FIXED,   /* `length` bytes at `offset` */
    FIELD_COUNTED, /* at `offset` a 32-bit byte count (an item of its own),
                    * then exactly that many bytes of text; the offsets of
                    * the fields after it count from its end */
    FIELD_FLAGS,   /* the connection flags word, each flag shown from it */
};

/* What a field gives its message's statistic. */
enum field_count {
    COUNTS_NOT,
    COUNTS_NUMBER, /* an integer field */
    COUNTS_TEXT,   /* a string field */
};

/* One field of a body, read once: its item, where it lies (from the body's
 * start, or from the end of the counted text before it), how it is read,
 * and what it gives its message's statistic, which is recorded in the PDU
 * record as the item is made. */
struct body_field {
    int *hf; /* NULL: the body has no more fields */
    field_form form;
    int offset;
    int length; /* of a fixed field */
    guint encoding;
    int *hf_count; /* of a counted text: its byte count */
    field_count counts;
};

static constexpr body_field fixed(int *hf, int offset, int length, guint encoding,
                                  field_count counts = COUNTS_NOT)
{
    return {hf, FIELD_FIXED, offset, length, encoding, NULL, counts};
}

static constexpr body_field counted_text(int *hf_count, int *hf, int offset = 0,
                                         field_count counts = COUNTS_NOT)
{
    return {hf, FIELD_COUNTED, offset, 0, ENC_ASCII, hf_count, counts};
}

static constexpr body_field flags_word(int *hf, int offset)
{
    return {hf, FIELD_FLAGS, offset, KSMXML_SVC_FLAGS_LEN, ENC_LITTLE_ENDIAN, NULL, COUNTS_NOT};
}

/* The most fields of a body (CltInit's). */
constexpr int BODY_FIELDS_MAX = 11;

/* The message table: one row per message code, from which come the Message
 * Code field's names, the short names of the packet list, the root items
 * and the statistics, which codes are messages, who sends them, their
 * bodies' fields and the statistic over them. Every data code (bits 24 and
 * 25 set) is a data message, the last row. The tree names' padding, and
 * the tabs of the two Done names, are the protocol's own; the host lists
 * them in this order. */
struct ksmxml_message {
    guint32 code;
    const char *tree_name;
    const char *name;
    body_field body[BODY_FIELDS_MAX]; /* in their order; {} for no fixed body */
    int data; /* where a data body follows, from the body's start; -1 for none */
    ksmxml_sender sender;
    ksmxml_statistic counted; /* over the body's fields; {} for none */
};

static const ksmxml_message messages[] = {
    {KSMXML_SVC_WAIT, "SvcWaitForClt   ", "SvcWait", {}, 0, KSMXML_SENT_BY_SERVICE, {}},
    {KSMXML_SVC_INIT,
     "SvcIsInitialized",
     "SvcInit",
     {
         flags_word(&hf_ksmxml_cnx_inf, KSMXML_SVC_OFF_FLAGS),
         fixed(&hf_ksmxml_sft_maj, KSMXML_SVC_OFF_SOFT_MAJ, 1, ENC_NA),
         fixed(&hf_ksmxml_sft_min, KSMXML_SVC_OFF_SOFT_MIN, 1, ENC_NA),
         fixed(&hf_ksmxml_prt_maj, KSMXML_SVC_OFF_PROT_MAJ, 1, ENC_NA),
         fixed(&hf_ksmxml_prt_min, KSMXML_SVC_OFF_PROT_MIN, 1, ENC_NA),
         fixed(&hf_ksmxml_bld_id, KSMXML_SVC_OFF_BUILD, 4, ENC_LITTLE_ENDIAN),
         counted_text(&hf_ksmxml_dat_len, &hf_ksmxml_dat_val, KSMXML_SVC_OFF_TEXTS),
         counted_text(&hf_ksmxml_tim_len, &hf_ksmxml_tim_val),
         counted_text(&hf_ksmxml_sft_len, &hf_ksmxml_sft_nam),
         counted_text(&hf_ksmxml_crd_len, &hf_ksmxml_crd_nam),
     },
     -1,
     KSMXML_SENT_BY_SERVICE,
     {}},
    {KSMXML_ERROR,
     "Error           ",
     "ERROR",
     {
         fixed(&hf_ksmxml_err_num, KSMXML_ERR_OFF_ID, KSMXML_ERR_ID_LEN, ENC_BIG_ENDIAN,
               COUNTS_NUMBER),
         fixed(&hf_ksmxml_err_abs, KSMXML_ERR_OFF_ABSTRACT, KSMXML_ERR_ABSTRACT_LEN, ENC_ASCII,
               COUNTS_TEXT),
         fixed(&hf_ksmxml_err_des, KSMXML_ERR_OFF_DESCRIPTION, KSMXML_ERR_DESCRIPTION_LEN,
               ENC_ASCII),
     },
     KSMXML_ERR_FIXED_LEN,
     KSMXML_SENT_BY_EITHER,
     {"Errors", KSMXML_TOPIC_AFTER_KEEPALIVES, "Error ID"}},
    {KSMXML_CLT_INIT,
     "CltIsInitialized",
     "CltInit",
     {
         counted_text(&hf_ksmxml_usr_len, &hf_ksmxml_usr_nam, 0, COUNTS_TEXT),
         counted_text(&hf_ksmxml_pwd_len, &hf_ksmxml_pwd_nam),
         /* The build number is little-endian, the four XML values big-endian. */
         fixed(&hf_ksmxml_sft_maj, KSMXML_CLT_OFF_SOFT_MAJ, 1, ENC_NA),
         fixed(&hf_ksmxml_sft_min, KSMXML_CLT_OFF_SOFT_MIN, 1, ENC_NA),
         fixed(&hf_ksmxml_bld_id, KSMXML_CLT_OFF_BUILD, 4, ENC_LITTLE_ENDIAN),
         fixed(&hf_ksmxml_xml_hdr, KSMXML_CLT_OFF_XML_HEADER, 1, ENC_NA),
         fixed(&hf_ksmxml_xml_ind, KSMXML_CLT_OFF_XML_INDENT, 1, ENC_NA),
         fixed(&hf_ksmxml_xml_enc, KSMXML_CLT_OFF_XML_CHARS, 4, ENC_BIG_ENDIAN),
         fixed(&hf_ksmxml_xml_eol, KSMXML_CLT_OFF_XML_EOL, 4, ENC_BIG_ENDIAN),
         fixed(&hf_ksmxml_xml_maj, KSMXML_CLT_OFF_XML_MAJ, 2, ENC_BIG_ENDIAN),
         fixed(&hf_ksmxml_xml_min, KSMXML_CLT_OFF_XML_MIN, 2, ENC_BIG_ENDIAN),
     },
     -1,
     KSMXML_SENT_BY_CLIENT,
     {"User names in CltInit", KSMXML_TOPIC_LAST, NULL}},
    {KSMXML_CLT_READY, "CltIsReady      ", "CltReady", {}, 0, KSMXML_SENT_BY_CLIENT, {}},
    {KSMXML_SVC_DONE, "SvcDone\t\t   ", "SvcDone", {}, 0, KSMXML_SENT_BY_SERVICE, {}},
    {KSMXML_CLT_DONE, "CltDone\t      ", "CltDone", {}, 0, KSMXML_SENT_BY_CLIENT, {}},
    {KSMXML_DATA_MESSAGE, "Message         ", "DATA", {}, 0, KSMXML_SENT_BY_EITHER, {}},
};

/* The statistics over bodies, in the order of the table, for the
 * statistics tree; filled at registration. */
static const ksmxml_statistic *body_statistics[array_length(messages)];

/* The keep-alive codes' names (ksmxml_wire.h), which the Sequence field
 * gives too; filled at registration. */
static value_string keepalive_names[array_length(KSMXML_KEEPALIVES) + 1];

static const char protocol_name[] = "Kestrom Protocol XML";
static const char protocol_column[] = "KSM XML";
/* The name of a code outside the table; the root's texts know it by address. */
static const char unknown_name[] = "Unknown command";

/* Filled from the tables above at registration. */
static value_string message_code_names[array_length(messages) + 1];
/* Sequence numbers, then each keep-alive. */
static range_string sequence_ranges[1 + array_length(keepalive_names)];

static const value_string type_names[] = {
    {KSMXML_MAGIC, "Header"},
    {0, NULL},
};

static const value_string character_set_names[] = {
    {0, "ASCII"}, {1, "UTF-8"}, {2, "UTF-16"}, {3, "UNICODE"}, {0, NULL},
};

static const value_string end_of_line_names[] = {
    {0, "CR/LF"},
    {1, "CR"},
    {0, NULL},
};

/* The row of a code; NULL for a code that is no message. */
static const ksmxml_message *message_of(guint32 code)
{
    const guint32 key = ksmxml_is_data_code(code) ? KSMXML_DATA_MESSAGE : code;
    for (const ksmxml_message &message : messages)
        if (message.code == key)
            return &message;
    return NULL;
}

/* Length and Segment whole, with their high halves, where the capture
 * holds the whole header; the header's items take them from here. */
struct header_words {
    gboolean held;
    guint32 length;
    guint32 segment;
};

/* A keep-alive's name, the same text as its entry of keepalive_names;
 * NULL for a code that is none. */
static const char *keepalive_name(guint32 code)
{
    for (const ksmxml_keepalive &keepalive : KSMXML_KEEPALIVES)
        if (keepalive.code == code)
            return keepalive.name;
    return NULL;
}

/* What tracking and the rest need of a PDU's bytes, read once: the
 * header, the word where a code would be, and what the code says. Reads
 * only what the capture holds; a whole header at once (`header`, if the
 * caller has it), as a dense frame has thousands of them. */
static void read_pdu(tvbuff_t *tvb, const guint8 *header, ksmxml_pdu *pdu, header_words *words)
{
    if (!header && tvb_captured_length(tvb) >= (guint)KSMXML_HEADER_LEN)
        header = tvb_get_ptr(tvb, 0, KSMXML_HEADER_LEN);
    if (header) {
        words->held = TRUE;
        words->length = ksmxml_le32(header + KSMXML_OFF_LENGTH);
        words->segment = ksmxml_le32(header + KSMXML_OFF_SEGMENT);
        pdu->length = (guint16)words->length;
        pdu->segments = (guint16)words->segment;
        pdu->sequence = ksmxml_le32(header + KSMXML_OFF_SEQUENCE);
    } else {
        pdu->length = tvb_get_letohs(tvb, KSMXML_OFF_LENGTH);
        pdu->segments = tvb_get_letohs(tvb, KSMXML_OFF_SEGMENT);
        pdu->sequence = tvb_get_letohl(tvb, KSMXML_OFF_SEQUENCE);
    }
    pdu->kind = pdu->segments != KSMXML_SEGMENT_WHOLE ? KSMXML_CHUNK
                : pdu->length != 0                    ? KSMXML_MESSAGE
                                                      : KSMXML_KEEPALIVE;
    pdu->cut = tvb_captured_length(tvb) < tvb_reported_length(tvb);

    pdu->word_held =
        pdu->length >= KSMXML_CODE_LEN && tvb_bytes_exist(tvb, KSMXML_OFF_CODE, KSMXML_CODE_LEN);
    const ksmxml_message *message = NULL;
    if (pdu->word_held) {
        pdu->word = tvb_get_letohl(tvb, KSMXML_OFF_CODE);
        message = message_of(pdu->word);
        pdu->word_is_code = message != NULL;
    }
    switch (pdu->kind) {
    case KSMXML_KEEPALIVE: pdu->name = keepalive_name(pdu->sequence); break;
    case KSMXML_MESSAGE:
        /* The code of a payload of 1 to 3 bytes cannot be read: no name. */
        if (pdu->word_held)
            pdu->name = message ? message->name : unknown_name;
        pdu->sender = message ? message->sender : KSMXML_SENT_BY_EITHER;
        /* What an SvcInit announces holds for its connection's PDUs after it. */
        pdu->announces = pdu->word_held && pdu->word == KSMXML_SVC_INIT &&
                         tvb_bytes_exist(tvb, KSMXML_OFF_BODY, KSMXML_SVC_FLAGS_LEN);
        if (pdu->announces)
            pdu->announcement = tvb_get_letohl(tvb, KSMXML_OFF_BODY);
        break;
    case KSMXML_CHUNK: break;
    }
}

static ksmxml_layout payload_layout(const ksmxml_pdu *pdu)
{
    ksmxml_layout layout = {FALSE, KSMXML_OFF_CODE, NULL, -1};
    if (pdu->length == 0)
        return layout;

    if (pdu->kind == KSMXML_MESSAGE) {
        /* A whole message begins with its code: one that the payload or the
         * capture cuts short is still shown there, and found wanting. */
        layout.message = pdu->word_held ? message_of(pdu->decision.code) : NULL;
        layout.has_code = !pdu->word_held || layout.message;
    } else {
        /* Of a transfer's chunks only the first carries a code; the others
         * are body bytes, whatever they look like. */
        layout.has_code = (pdu->decision.flags & KSMXML_OPENS) && pdu->word_is_code;
    }
    layout.body = KSMXML_OFF_CODE + (layout.has_code ? KSMXML_CODE_LEN : 0);
    if (!layout.message)
        layout.data = layout.body;
    else if (layout.message->data >= 0)
        layout.data = layout.body + layout.message->data;
    return layout;
}

/* A field's item at offset. What it gives its message's statistic is
 * taken from the item as it is made (with or without a tree, the host
 * reads the value first), so that it is read once. */
static void add_field(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, int offset, gint length,
                      const body_field &field, ksmxml_pdu *pdu)
{
    ksmxml_counted *counted = &pdu->counted;
    switch (field.counts) {
    case COUNTS_NOT:
        proto_tree_add_item(tree, *field.hf, tvb, offset, length, field.encoding);
        return;
    case COUNTS_NUMBER:
        proto_tree_add_item_ret_uint(tree, *field.hf, tvb, offset, length, field.encoding,
                                     &counted->number);
        counted->has_number = TRUE;
        break;
    case COUNTS_TEXT: {
        const guint8 *text = NULL;
        proto_tree_add_item_ret_string(tree, *field.hf, tvb, offset, length, field.encoding,
                                       pinfo->pool, &text);
        counted->text = reinterpret_cast<const char *>(text);
        break;
    }
    }
    counted->statistic = &pdu->layout.message->counted;
}

/* A 32-bit byte count, then that many bytes of text; returns the offset
 * after them. The count comes from the wire, so it is checked against the
 * PDU as a count: a huge one must not reach the host as "to the end". */
static int add_counted_text(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, int offset,
                            const body_field &field, ksmxml_pdu *pdu)
{
    const guint32 length = tvb_get_letohl(tvb, offset);
    proto_tree_add_item(tree, *field.hf_count, tvb, offset, KSMXML_TEXT_LEN_LEN, ENC_LITTLE_ENDIAN);
    offset += KSMXML_TEXT_LEN_LEN;
    if (length > 0) {
        tvb_ensure_bytes_exist64(tvb, offset, length);
        add_field(tvb, pinfo, tree, offset, (gint)length, field, pdu);
        offset += (gint)length;
    } else if (field.counts == COUNTS_TEXT) {
        /* An empty text has no item, yet it was said. */
        pdu->counted.text = "";
        pdu->counted.statistic = &pdu->layout.message->counted;
    }
    return offset;
}

/* A message's body, field by field from the offset after the code. */
static void dissect_body(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, int offset,
                         ksmxml_pdu *pdu)
{
    static int *const connection_flags[] = {
        &hf_ksmxml_crd_rd,  &hf_ksmxml_crd_wr,  &hf_ksmxml_svc_cnf,
        &hf_ksmxml_msg_enc, &hf_ksmxml_msg_cmp, NULL,
    };
    int base = offset;
    for (const body_field &field : pdu->layout.message->body) {
        if (!field.hf)
            return;
        switch (field.form) {
        case FIELD_FIXED:
            add_field(tvb, pinfo, tree, base + field.offset, field.length, field, pdu);
            break;
        case FIELD_COUNTED:
            base = add_counted_text(tvb, pinfo, tree, base + field.offset, field, pdu);
            break;
        case FIELD_FLAGS:
            /* Each flag shows the whole flags word, the bit its mask selects.
             * What it announces the driver read (read_pdu), for tracking. */
            proto_tree_add_bitmask_with_flags(tree, tvb, base + field.offset, *field.hf,
                                              ett_cnx_inf, connection_flags, field.encoding,
                                              BMT_NO_APPEND);
            break;
        }
    }
}

/* Whether no byte is bad, eight at a time: word_bad sets the high bit of
 * each bad byte of a word (and may set it in bytes after one), byte_bad
 * tells one byte of the tail. */
template <typename WordBad, typename ByteBad>
static gboolean no_bad_byte(const guint8 *bytes, gint size, WordBad word_bad, ByteBad byte_bad)
{
    guint64 bad = 0;
    gint i = 0;
    for (; i + 8 <= size; i += 8) {
        guint64 v;
        memcpy(&v, bytes + i, sizeof v);
        bad |= word_bad(v);
    }
    bad &= 0x8080808080808080ULL;
    for (; i < size; ++i)
        bad |= byte_bad(bytes[i]);
    return bad == 0;
}

constexpr guint64 KSMXML_BYTE_ONES = 0x0101010101010101ULL;

/* Whether every byte is printable ASCII (0x20 to 0x7E). In a byte below
 * 0x80, adding 1 sets the high bit only at 0x7F and taking 0x20 away only
 * below 0x20; a carry or a borrow into the next byte comes only from a
 * byte found already. */
static gboolean printable_ascii(const guint8 *bytes, gint size)
{
    return no_bad_byte(
        bytes, size,
        [](guint64 v) { return v | (v + KSMXML_BYTE_ONES) | (v - 0x20 * KSMXML_BYTE_ONES); },
        [](guint8 b) { return b < 0x20 || b >= 0x7F; });
}

/* Whether no byte is NUL or above 0x7F. */
static gboolean plain_ascii(const guint8 *bytes, gint size)
{
    return no_bad_byte(
        bytes, size, [](guint64 v) { return v | ((v - KSMXML_BYTE_ONES) & ~v); },
        [](guint8 b) { return b == 0 || b >= 0x80; });
}

/* Whether the host would make items of these fields under parent, rather
 * than fake them: with a tree nobody sees, under a hidden parent, it fakes
 * every item that nothing (a filter, a column, a tap) asked for, and such an
 * item does nothing but its bounds checks. NULL for no tree: nothing made. */
static gboolean items_made(proto_tree *parent, std::initializer_list<int> fields)
{
    if (!parent)
        return FALSE;
    if (!proto_item_is_hidden(parent))
        return TRUE;
    for (int hf : fields)
        if (proto_field_is_referenced(parent, hf))
            return TRUE;
    return FALSE;
}

#if KSMXML_HOST_ESCAPES_WHOLE_STRINGS
/* A data text of printable ASCII longer than a label of 4.0 holds, which
 * that host would label by escaping all of it (hundreds of bytes) to show
 * its start: the label it would make is the first ITEM_LABEL_LENGTH - 2
 * bytes of "Data [truncated]: " and the text escaped (its cut drops the
 * last character that fits), and printable ASCII escapes to itself. */
static void label_long_data_text(proto_item *item, const guint8 *bytes)
{
    static constexpr char start[] = DATA_TEXT_NAME " [truncated]: ";
    constexpr gsize shown = ITEM_LABEL_LENGTH - 2 - (sizeof start - 1);
    char *label = ksmxml_internal_item_label(item);
    memcpy(label, start, sizeof start - 1);
    memcpy(label + sizeof start - 1, bytes, shown);
    label[ITEM_LABEL_LENGTH - 2] = '\0';
}
#endif

/* Text as the host shows 8-bit text. Data is mostly plain ASCII, whose
 * bytes are already its text: those go to the tree as they are, which spares
 * the host's character-by-character conversion; any other byte, or a tree
 * that nobody will look at, is left to the host. */
static void add_text(proto_tree *tree, int hf, tvbuff_t *tvb, int offset, gint length,
                     packet_info *pinfo)
{
    const gint size = length < 0 ? (gint)tvb_ensure_captured_length_remaining(tvb, offset) : length;
    if (!items_made(tree, {hf})) {
        /* All the item would do: the check of an empty one. */
        if (size == 0)
            tvb_ensure_bytes_exist(tvb, offset, 0);
        return;
    }
    if (size == 0 || !proto_field_is_referenced(tree, hf)) {
        proto_tree_add_item(tree, hf, tvb, offset, length, ENC_ASCII);
        return;
    }
    const guint8 *bytes = tvb_get_ptr(tvb, offset, size);
    const gboolean printable = printable_ascii(bytes, size);
    if (!printable && !plain_ascii(bytes, size)) {
        proto_tree_add_item(tree, hf, tvb, offset, length, ENC_ASCII);
        return;
    }
    auto *text = static_cast<char *>(wmem_alloc(pinfo->pool, (gsize)size + 1));
    memcpy(text, bytes, (gsize)size);
    text[size] = '\0';
    [[maybe_unused]] proto_item *item = proto_tree_add_string(tree, hf, tvb, offset, size, text);
#if KSMXML_HOST_ESCAPES_WHOLE_STRINGS
    if (printable && hf == hf_ksmxml_data_text && size >= ITEM_LABEL_LENGTH &&
        PTREE_DATA(tree)->visible)
        label_long_data_text(item, bytes);
#endif
}

/* The rest of the PDU. Encrypted or compressed data is flagged and shown as
 * the bytes it is, never decrypted or decompressed; other data is text. */
static void dissect_data(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, int offset,
                         const ksmxml_pdu *pdu)
{
    const gboolean encrypted = (pdu->decision.flags & KSMXML_ENCRYPTED) != 0;
    const gboolean compressed = (pdu->decision.flags & KSMXML_COMPRESSED) != 0;
    if (encrypted)
        proto_tree_add_expert(tree, pinfo, &ei_ksmxml_cast_encrypted, tvb, 0, -1);
    if (compressed)
        proto_tree_add_expert(tree, pinfo, &ei_ksmxml_zip_compressed, tvb, 0, -1);
    /* An Error body can fill its PDU exactly: then the data is empty, which
     * is no fault of the PDU (a rest-of-buffer item there would be one). */
    const gint length = tvb_reported_length_remaining(tvb, offset) == 0 ? 0 : -1;
    /* There every data body is bytes, an empty one too: a filter on
     * kestrom.data.bytes finds them all. */
    if (encrypted || compressed)
        proto_tree_add_item(tree, hf_ksmxml_data_bytes, tvb, offset, length, ENC_NA);
    else
        add_text(tree, hf_ksmxml_data_text, tvb, offset, length, pinfo);
}

/* The root item's text for each name the summary gives it, made once at
 * registration: setting a finished text is cheaper than the host's label
 * and an appended format for every PDU. Chunks, whose text has numbers,
 * are appended as they come. The data name goes first: most PDUs are data. */
static struct {
    const char *name;
    char text[48];
} root_texts[array_length(messages) + array_length(keepalive_names)];

/* The place of the keep-alive table's terminator holds the name of codes
 * outside the message table. */
static void make_root_texts(void)
{
    gsize n = 0;
    const auto add = [&n](const char *name) {
        root_texts[n].name = name;
        snprintf(root_texts[n].text, sizeof root_texts[n].text, "%s, %s", protocol_name, name);
        ++n;
    };
    const gsize data_row = array_length(messages) - 1; /* the table's last row */
    add(messages[data_row].name);
    add(unknown_name);
    for (gsize i = 0; i < data_row; ++i)
        add(messages[i].name);
    for (const value_string *v = keepalive_names; v->strptr; ++v)
        add(v->strptr);
}

static void set_root_text(proto_item *root, const char *summary)
{
    for (const auto &entry : root_texts) {
        if (entry.name == summary) {
            proto_item_set_text(root, "%s", entry.text);
            return;
        }
    }
    proto_item_append_text(root, ", %s", summary);
}

/* The root item and the header; returns our protocol's subtree, NULL with
 * no tree. Where the header's items would not be made, only what they would
 * throw is checked: a short header fails alike in every view. Their values
 * are read once and handed to the tree as they are. */
static proto_tree *dissect_header(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree,
                                  const ksmxml_pdu *pdu, const header_words *words)
{
    proto_item *root = NULL;
    proto_tree *ksmxml_tree = NULL;
    if (tree) {
        root = proto_tree_add_item(tree, proto_ksmxml, tvb, 0, -1, ENC_NA);
        char text[64];
        if (const char *summary = ksmxml_pdu_summary(pdu, text, sizeof text))
            set_root_text(root, summary);
        if (pdu->decision.flags & KSMXML_IN_PART)
            proto_item_append_text(root, ", shown in part");
        ksmxml_tree = proto_item_add_subtree(root, ett_ksmxml);
    }

    /* What tracking found, on the PDU as a whole: before any item that the
     * capture may cut short. */
    static const struct {
        guint16 flag;
        expert_field *ei;
    } findings[] = {
        {KSMXML_AFTER_LOSS, &ei_ksmxml_chunks_lost},
        {KSMXML_CUT, &ei_ksmxml_cut},
        {KSMXML_TOO_LARGE, &ei_ksmxml_too_large},
        {KSMXML_REPEATED, &ei_ksmxml_repeated},
        {KSMXML_SAYS_UNREASSEMBLED, &ei_ksmxml_unreassembled},
        {KSMXML_SEGMENT_CHANGED, &ei_ksmxml_segment_changed},
    };
    constexpr guint16 any_finding = KSMXML_AFTER_LOSS | KSMXML_CUT | KSMXML_TOO_LARGE |
                                    KSMXML_REPEATED | KSMXML_SAYS_UNREASSEMBLED |
                                    KSMXML_SEGMENT_CHANGED;
    if (pdu->decision.flags & any_finding)
        for (const auto &finding : findings)
            if (pdu->decision.flags & finding.flag)
                expert_add_info(pinfo, root, finding.ei);
    /* Said once, on the first chunk of such a transfer. */
    if ((pdu->decision.flags & KSMXML_START_UNPROVEN) && (pdu->decision.flags & KSMXML_OPENS))
        expert_add_info(pinfo, root, &ei_ksmxml_start_unproven);

    /* The PDU holds the first 14 bytes (its framing read them); a capture
     * may cut Segment short, which is checked where its item goes. Items the
     * host would fake leave their parent as the expert items' place. */
    const guint32 length_word =
        words->held ? words->length : tvb_get_letohl(tvb, KSMXML_OFF_LENGTH);
    proto_item *length = root;
    proto_tree *header_tree = NULL;
    if (ksmxml_tree && items_made(ksmxml_tree, {hf_ksmxml_pdu, hf_ksmxml_pdu_typ, hf_ksmxml_pdu_seq,
                                                hf_ksmxml_pdu_len, hf_ksmxml_pdu_seg})) {
        proto_item *header =
            proto_tree_add_item(ksmxml_tree, hf_ksmxml_pdu, tvb, 0, KSMXML_HEADER_LEN, ENC_NA);
        header_tree = proto_item_add_subtree(header, ett_pdu);
        proto_tree_add_uint(header_tree, hf_ksmxml_pdu_typ, tvb, KSMXML_OFF_TYPE, 4,
                            tvb_get_letohl(tvb, KSMXML_OFF_TYPE));
        proto_tree_add_uint(header_tree, hf_ksmxml_pdu_seq, tvb, KSMXML_OFF_SEQUENCE, 4,
                            pdu->sequence);
        length = proto_tree_add_uint(header_tree, hf_ksmxml_pdu_len, tvb, KSMXML_OFF_LENGTH, 4,
                                     length_word);
    }
    const guint32 segment_word =
        words->held ? words->segment : tvb_get_letohl(tvb, KSMXML_OFF_SEGMENT);
    proto_item *segment = root;
    if (header_tree)
        segment = proto_tree_add_uint(header_tree, hf_ksmxml_pdu_seg, tvb, KSMXML_OFF_SEGMENT, 4,
                                      segment_word);

    /* Only the low halves of Length and Segment count. */
    if (const guint32 high = length_word >> 16)
        expert_add_info_format(pinfo, length, &ei_ksmxml_length_high,
                               "The high 16 bits of Length (0x%04x) are ignored: the payload is "
                               "%u bytes",
                               high, pdu->length);
    if (const guint32 high = segment_word >> 16)
        expert_add_info_format(pinfo, segment, &ei_ksmxml_segment_high,
                               "The high 16 bits of Segment (0x%04x) are ignored: Segment is %u",
                               high, pdu->segments);

    return ksmxml_tree;
}

/* The payload: Message Code and Message Data with the body of the message
 * that governs it. A field that runs past the PDU throws, with a tree or
 * without: where an item would not be made, its checks stand in for it, and
 * its parent takes what would go under it. */
static void dissect_payload(tvbuff_t *tvb, packet_info *pinfo, proto_tree *ksmxml_tree,
                            ksmxml_pdu *pdu)
{
    const ksmxml_layout *layout = &pdu->layout;
    if (pdu->length == 0)
        return; /* a keep-alive or an empty chunk */

    proto_tree *msg_tree = ksmxml_tree;
    if (items_made(ksmxml_tree, {hf_ksmxml_msg})) {
        proto_item *msg =
            proto_tree_add_item(ksmxml_tree, hf_ksmxml_msg, tvb, KSMXML_OFF_CODE, -1, ENC_NA);
        msg_tree = proto_item_add_subtree(msg, ett_msg);
    } else {
        tvb_ensure_captured_length_remaining(tvb, KSMXML_OFF_CODE);
    }
    if (layout->has_code) {
        /* Throws where a code cut short would. */
        const guint32 code = tvb_get_letohl(tvb, KSMXML_OFF_CODE);
        if (items_made(msg_tree, {hf_ksmxml_msg_code}))
            proto_tree_add_uint(msg_tree, hf_ksmxml_msg_code, tvb, KSMXML_OFF_CODE, KSMXML_CODE_LEN,
                                code);
    }
    if (layout->body >= KSMXML_HEADER_LEN + pdu->length)
        return; /* a code and nothing after it */

    proto_tree *data_tree = msg_tree;
    if (items_made(msg_tree, {hf_ksmxml_msg_data})) {
        proto_item *data =
            proto_tree_add_item(msg_tree, hf_ksmxml_msg_data, tvb, layout->body, -1, ENC_NA);
        data_tree = proto_item_add_subtree(data, ett_msg_data);
    } else {
        tvb_ensure_captured_length_remaining(tvb, layout->body);
    }
    if (layout->message && layout->message->body[0].hf)
        dissect_body(tvb, pinfo, data_tree, layout->body, pdu);
    if (layout->data >= 0)
        dissect_data(tvb, pinfo, data_tree, layout->data, pdu);
}

/* What the TCP-level dissector hands the framing of one segment. */
struct ksmxml_segment {
    tvbuff_t *tvb;
    const struct tcpinfo *tcp; /* NULL if the host gave none */
    guint32 seq;               /* where tvb begins in the TCP stream, with tcp */
    int raw_offset;            /* tvb's offset in the frame, for its PDUs' places */
    ksmxml_connection *conn;   /* looked up for the segment's first PDU */
    ksmxml_frame *frame;       /* likewise */
    gboolean named;            /* the Protocol column set by one of its PDUs */
    /* The bytes of the header the framing read last, and their offset in
     * tvb: a PDU whose buffer begins at those very bytes lies there. */
    const guint8 *framed_header;
    int framed_offset;
};

/* The connection, looked up once a segment and only when a PDU needs it: a
 * stream cut into tiny segments calls us many times before a PDU is whole. */
static ksmxml_connection *connection_of(ksmxml_segment *segment, packet_info *pinfo)
{
    if (!segment->conn)
        segment->conn = ksmxml_connection_of(pinfo);
    return segment->conn;
}

static ksmxml_frame *frame_of(ksmxml_segment *segment, packet_info *pinfo)
{
    if (!segment->frame)
        segment->frame = ksmxml_frame_of(pinfo);
    return segment->frame;
}

/* Where a PDU (a subset of the segment's buffer) lies in the TCP stream. */
static ksmxml_position position_of(const ksmxml_segment *segment, tvbuff_t *tvb, int offset)
{
    ksmxml_position where = {FALSE, 0, 0};
    if (segment->tcp) {
        where.known = TRUE;
        where.seq = segment->seq + (guint32)(tvb_raw_offset(tvb) - segment->raw_offset + offset);
        where.end = where.seq + (guint32)tvb_reported_length_remaining(tvb, offset);
    }
    return where;
}

/* The same for a PDU's whole buffer, whose header the caller holds: where
 * those are the very bytes the framing read last, their offset is known,
 * which spares the host's walk to the frame's start for each PDU. */
static ksmxml_position pdu_position(const ksmxml_segment *segment, tvbuff_t *tvb,
                                    const guint8 *header)
{
    if (!segment->tcp || !header || header != segment->framed_header)
        return position_of(segment, tvb, 0);
    const guint32 seq = segment->seq + (guint32)segment->framed_offset;
    return {TRUE, seq, seq + tvb_reported_length(tvb)};
}

/* With the host's TCP reassembly off, a PDU longer than the rest of its
 * segment is handed on as far as the segment goes, the rest being in
 * segments that the host skips. What the segment holds of it, the capture
 * holds: otherwise a snapshot length cut it. */
static gboolean shown_in_part(const ksmxml_segment *segment, tvbuff_t *tvb)
{
    if (ksmxml_tcp_reassembles() || (segment->tcp && segment->tcp->is_reassembled))
        return FALSE;
    const int offset = tvb_raw_offset(tvb) - segment->raw_offset;
    const guint in_segment = (guint)tvb_reported_length_remaining(segment->tvb, offset);
    return tvb_reported_length(tvb) > in_segment && tvb_captured_length(tvb) >= in_segment;
}

/* A header the snapshot length cut short (below). */
static gboolean header_cut(tvbuff_t *tvb);
static void dissect_header_cut(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree,
                               ksmxml_segment *segment, const ksmxml_position *where);

/* One PDU that begins with the magic. The steps run in a fixed order: what
 * one step leaves behind is what the next one reads. Whatever the tree or
 * the capture make of the body, tracking, documents and statistics see the
 * same PDU in every view. */
static void dissect_pdu(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree,
                        ksmxml_segment *segment, const ksmxml_position *where, const guint8 *header)
{
    /* With the whole header held, it was not cut. */
    if (!header && header_cut(tvb)) {
        dissect_header_cut(tvb, pinfo, tree, segment, where);
        return;
    }
    /* Lives until the taps have seen it; where no tap will, this call
     * is all its life. */
    ksmxml_pdu on_stack = {};
    ksmxml_pdu *pdu = ksmxml_stats_wanted() ? wmem_new0(pinfo->pool, ksmxml_pdu) : &on_stack;
    /* Claimed before any read can throw, so that every pass numbers the
     * PDUs of a frame alike. */
    ksmxml_frame *frame = frame_of(segment, pinfo);
    pdu->place = ksmxml_claim_pdu_index(frame);
    header_words words = {FALSE, 0, 0};
    read_pdu(tvb, header, pdu, &words);
    pdu->in_part = shown_in_part(segment, tvb);

    ksmxml_connection *conn = connection_of(segment, pinfo);
    ksmxml_track_start(pinfo, frame, conn, where, pdu);
    pdu->layout = payload_layout(pdu);

    proto_tree *volatile ksmxml_tree = NULL;
    if (!tree && words.held && pdu->length == 0) {
        /* Without a tree, a whole header and nothing after it: nothing
         * here can throw, and a dense frame is thousands of them. */
        dissect_header(tvb, pinfo, NULL, pdu, &words);
    } else {
        TRY
        {
            ksmxml_tree = dissect_header(tvb, pinfo, tree, pdu, &words);
            dissect_payload(tvb, pinfo, ksmxml_tree, pdu);
        }
        CATCH_NONFATAL_ERRORS
        {
            show_exception(tvb, pinfo, tree, EXCEPT_CODE, GET_MESSAGE);
        }
        ENDTRY;
    }

    ksmxml_track_end(pinfo, conn, pdu);
    /* A keep-alive carries nothing, yet may end a transfer given up. */
    if (pdu->kind != KSMXML_KEEPALIVE || pdu->decision.discarded != 0)
        ksmxml_dissect_content(tvb, pinfo, tree, ksmxml_tree, pdu);
    ksmxml_stats_publish(pinfo, pdu);
}

/* Whether a PDU may begin at offset, judged by what the capture holds of
 * it: the magic, and the high halves of Length and Segment clear. The
 * magic cut short by the end of the buffer counts. */
static gboolean may_begin_pdu(tvbuff_t *tvb, int offset)
{
    const int held = tvb_captured_length_remaining(tvb, offset);
    for (int i = 0; i < 4 && i < held; ++i)
        if (ksmxml_get_byte(tvb, offset + i) != ksmxml_magic_byte(i))
            return FALSE;
    for (int high : {KSMXML_OFF_LENGTH_HIGH, KSMXML_OFF_SEGMENT_HIGH})
        for (int i = high; i < high + 2 && i < held; ++i)
            if (ksmxml_get_byte(tvb, offset + i) != 0)
                return FALSE;
    return TRUE;
}

static gboolean ksmxml_plausible_header(tvbuff_t *tvb, int offset)
{
    return tvb_captured_length_remaining(tvb, offset) >= KSMXML_HEADER_LEN &&
           may_begin_pdu(tvb, offset);
}

/* The first offset at or after `offset` where a PDU may begin; -1 if none. */
static int find_pdu_start(tvbuff_t *tvb, int offset)
{
    const int end = (int)tvb_captured_length(tvb);
    while (offset < end) {
        offset = ksmxml_find_byte(tvb, offset, end - offset, ksmxml_magic_byte(0));
        if (offset < 0 || may_begin_pdu(tvb, offset))
            return offset;
        ++offset;
    }
    return -1;
}

/* How far a run of bytes that is not a PDU reaches: to the next place a PDU
 * may begin. A run shorter than the fixed part cannot stand alone in the
 * host's framing, so it goes with the PDU after it. */
static guint undecodable_run(packet_info *pinfo, tvbuff_t *tvb, int offset)
{
    const guint remaining = (guint)tvb_reported_length_remaining(tvb, offset);
    const int start = find_pdu_start(tvb, offset + 1);
    if (start < 0)
        return remaining;
    /* Without the host's reassembly, a header that the segment's end cuts
     * short can never be read: those bytes are more of the run. */
    if (!pinfo->can_desegment &&
        tvb_reported_length_remaining(tvb, start) < (gint)KSMXML_FIXED_PART)
        return remaining;
    const guint run = (guint)(start - offset);
    if (run >= KSMXML_FIXED_PART)
        return run;
    if (tvb_bytes_exist(tvb, start + KSMXML_OFF_LENGTH, 2))
        return run + KSMXML_HEADER_LEN + tvb_get_letohs(tvb, start + KSMXML_OFF_LENGTH);
    /* The next PDU's header is not all here yet. */
    return pinfo->can_desegment ? 0 : remaining;
}

/* A PDU without the magic is still framed by its Length, the protocol's
 * own rule, when that leads to a plausible header or to the very end of
 * the segment. Resynchronisation is for a Length that leads nowhere. */
static gboolean framed_without_magic(tvbuff_t *tvb, int offset)
{
    const guint pdu = KSMXML_HEADER_LEN + tvb_get_letohs(tvb, offset + KSMXML_OFF_LENGTH);
    const guint remaining = (guint)tvb_reported_length_remaining(tvb, offset);
    return pdu == remaining || (pdu < remaining && ksmxml_plausible_header(tvb, offset + (int)pdu));
}

/* Whole PDU length: the header plus the low 16 bits of Length, where the
 * magic is or where that Length leads to a header; elsewhere, the run of
 * bytes up to where a PDU may begin. */
static guint get_ksmxml_pdu_len(packet_info *pinfo, tvbuff_t *tvb, int offset, void *data)
{
    const gint held = tvb_captured_length_remaining(tvb, offset);
    if (held < KSMXML_OFF_LENGTH + 2)
        return (guint)tvb_reported_length_remaining(tvb, offset);
    /* What the capture holds of the header, read at once. */
    const guint8 *header = tvb_get_ptr(tvb, offset, MIN(held, KSMXML_HEADER_LEN));
    const guint length = KSMXML_HEADER_LEN + ksmxml_le16(header + KSMXML_OFF_LENGTH);
    auto *segment = static_cast<ksmxml_segment *>(data);
    segment->framed_header = header;
    segment->framed_offset = offset;
    if (ksmxml_le32(header + KSMXML_OFF_TYPE) == KSMXML_MAGIC) {
        if (!PINFO_FD_VISITED(pinfo) && held >= KSMXML_OFF_SEGMENT + 2) {
            /* The framing reads the segment's own buffer: the header's
             * place is its offset there, and the PDU ends where its Length
             * says (tracking reads only where it begins). */
            const ksmxml_position where =
                tvb == segment->tvb && segment->tcp
                    ? ksmxml_position{TRUE, segment->seq + (guint32)offset,
                                      segment->seq + (guint32)offset + length}
                    : position_of(segment, tvb, offset);
            ksmxml_track_header(pinfo, connection_of(segment, pinfo), &where,
                                ksmxml_le16(header + KSMXML_OFF_SEGMENT));
        }
        return length;
    }
    if (framed_without_magic(tvb, offset))
        return length;
    return undecodable_run(pinfo, tvb, offset);
}

/* A PDU whose header the snapshot length cut, so that not even its Length
 * and Segment were kept: only the mark of it is shown, and whatever it
 * carried is lost to tracking. */
static gboolean header_cut(tvbuff_t *tvb)
{
    return tvb_captured_length(tvb) < KSMXML_OFF_SEGMENT + 2 &&
           tvb_captured_length(tvb) < tvb_reported_length(tvb) && may_begin_pdu(tvb, 0);
}

static void dissect_header_cut(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree,
                               ksmxml_segment *segment, const ksmxml_position *where)
{
    proto_item *root = proto_tree_add_item(tree, proto_ksmxml, tvb, 0, -1, ENC_NA);
    proto_item_append_text(root, ", header cut");
    expert_add_info(pinfo, root, &ei_ksmxml_cut);
    ksmxml_track_lost(pinfo, connection_of(segment, pinfo), where);
    /* The host's own mark of a frame the capture cut, as for any field
     * that was not kept. */
    tvb_ensure_bytes_exist(tvb, 0, KSMXML_OFF_SEGMENT + 2);
}

/* Bytes that do not begin with the magic: where the stream could not be
 * followed. They are marked and skipped; a PDU that the framing joined to
 * them is decoded after them. */
static void dissect_undecodable(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree,
                                ksmxml_segment *segment, const ksmxml_position *where)
{
    if (header_cut(tvb)) {
        dissect_header_cut(tvb, pinfo, tree, segment, where);
        return;
    }
    const int length = (int)tvb_reported_length(tvb);
    int run = length;
    const int start = find_pdu_start(tvb, 1);
    if (start > 0 && start < (int)KSMXML_FIXED_PART &&
        tvb_bytes_exist(tvb, start + KSMXML_OFF_LENGTH, 2) &&
        start + KSMXML_HEADER_LEN + tvb_get_letohs(tvb, start + KSMXML_OFF_LENGTH) == length)
        run = start;

    proto_item *root = proto_tree_add_item(tree, proto_ksmxml, tvb, 0, run, ENC_NA);
    proto_item_append_text(root, ", undecoded");
    proto_tree *ksmxml_tree = proto_item_add_subtree(root, ett_ksmxml);
    proto_tree_add_expert_format(ksmxml_tree, pinfo, &ei_ksmxml_not_followed, tvb, 0, run,
                                 "The stream could not be followed here: %d %s skipped", run,
                                 run == 1 ? "byte that does not begin a PDU is"
                                          : "bytes that do not begin a PDU are");
    ksmxml_position lost = *where;
    lost.end = lost.seq + (guint32)run;
    ksmxml_track_lost(pinfo, connection_of(segment, pinfo), &lost);

    if (run < length) {
        ksmxml_position next = *where;
        next.seq += (guint32)run;
        dissect_pdu(tvb_new_subset_remaining(tvb, run), pinfo, tree, segment, &next, NULL);
    }
}

/* A PDU without the magic that its Length frames: not decoded, and
 * whatever it carried is lost to tracking. */
static void dissect_without_magic(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree,
                                  ksmxml_segment *segment, const ksmxml_position *where)
{
    const int length = (int)tvb_reported_length(tvb);
    proto_item *root = proto_tree_add_item(tree, proto_ksmxml, tvb, 0, -1, ENC_NA);
    proto_item_append_text(root, ", undecoded");
    proto_tree *ksmxml_tree = proto_item_add_subtree(root, ett_ksmxml);
    proto_tree_add_expert_format(ksmxml_tree, pinfo, &ei_ksmxml_no_magic, tvb, 0, length,
                                 "A PDU of %d %s without the magic: framed by its Length, "
                                 "not decoded",
                                 length, length == 1 ? "byte" : "bytes");
    ksmxml_track_lost(pinfo, connection_of(segment, pinfo), where);
}

/* Whether the framing gave this PDU without the magic its own Length. */
static gboolean is_framed_without_magic(tvbuff_t *tvb)
{
    return tvb_captured_length(tvb) >= KSMXML_OFF_LENGTH + 2 &&
           tvb_reported_length(tvb) ==
               KSMXML_HEADER_LEN + (guint)tvb_get_letohs(tvb, KSMXML_OFF_LENGTH);
}

static int dissect_ksmxml_pdu(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *data)
{
    auto *segment = static_cast<ksmxml_segment *>(data);
    /* Everything on the port names the protocol, PDU or not; set again only
     * where the column shows something else. Between the PDUs of one
     * segment nothing else writes it (the XML hand-off writes no column). */
    if (!segment->named && col_get_text(pinfo->cinfo, COL_PROTOCOL) != protocol_column)
        col_set_str(pinfo->cinfo, COL_PROTOCOL, protocol_column);
    segment->named = TRUE;
    const guint captured = tvb_captured_length(tvb);
    const guint8 *header =
        captured >= (guint)KSMXML_HEADER_LEN ? tvb_get_ptr(tvb, 0, KSMXML_HEADER_LEN) : NULL;
    const ksmxml_position where = pdu_position(segment, tvb, header);
    if (header ? ksmxml_le32(header + KSMXML_OFF_TYPE) == KSMXML_MAGIC
               : captured >= 4 && tvb_get_letohl(tvb, KSMXML_OFF_TYPE) == KSMXML_MAGIC)
        dissect_pdu(tvb, pinfo, tree, segment, &where, header);
    else if (is_framed_without_magic(tvb))
        dissect_without_magic(tvb, pinfo, tree, segment, &where);
    else
        dissect_undecodable(tvb, pinfo, tree, segment, &where);
    return (int)tvb_reported_length(tvb);
}

/* Where the bytes handed on begin in the TCP stream. Without reassembly the
 * host's TCP skips what is left of a PDU that began in an earlier segment,
 * as far as that PDU's Length reaches, and hands on the bytes after it with
 * the segment's own sequence number; its record of that PDU says where
 * they begin. */
static guint32 stream_position(packet_info *pinfo, const struct tcpinfo *tcp)
{
    if (ksmxml_tcp_reassembles() || tcp->is_reassembled)
        return tcp->seq;
    return ksmxml_internal_tcp_after_skipped_pdu(pinfo, tcp->seq);
}

/* The TCP-level dissector: frames the segment into PDUs. */
static int dissect_ksmxml(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *data)
{
    const auto *tcp = static_cast<const struct tcpinfo *>(data);
    ksmxml_segment segment = {
        tvb,  tcp, tcp ? stream_position(pinfo, tcp) : 0, tvb_raw_offset(tvb), NULL, NULL, FALSE,
        NULL, 0};
    tcp_dissect_pdus(tvb, pinfo, tree, TRUE, KSMXML_FIXED_PART, get_ksmxml_pdu_len,
                     dissect_ksmxml_pdu, &segment);
    return (int)tvb_captured_length(tvb);
}

/* On any other port: a connection whose payload begins with a plausible
 * header is ours from then on. */
static ksmxml_heur_result dissect_ksmxml_heur(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree,
                                              void *data)
{
    if (!ksmxml_plausible_header(tvb, 0))
        return FALSE;
    conversation_set_dissector(find_or_create_conversation(pinfo), ksmxml_handle);
    dissect_ksmxml(tvb, pinfo, tree, data);
    return TRUE;
}

void proto_register_ksmxml(void)
{
    static hf_register_info hf[] = {
        /* Header */
        {&hf_ksmxml_pdu,
         {"Packet header", "kestrom.pdu", FT_NONE, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_pdu_typ,
         {"Type    ", "kestrom.pdu.typ", FT_UINT32, BASE_HEX, VALS(type_names), 0x0, "", HFILL}},
        {&hf_ksmxml_pdu_seq,
         {"Sequence", "kestrom.pdu.seq", FT_UINT32, BASE_DEC | BASE_RANGE_STRING,
          RVALS(sequence_ranges), 0x0, "", HFILL}},
        {&hf_ksmxml_pdu_len,
         {"Length  ", "kestrom.pdu.len", FT_UINT32, BASE_DEC, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_pdu_seg,
         {"Segment ", "kestrom.pdu.seg", FT_UINT32, BASE_DEC, NULL, 0x0, "", HFILL}},
        /* Payload */
        {&hf_ksmxml_msg,
         {"Packet data  ", "kestrom.msg", FT_NONE, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_msg_code,
         {"Message Code", "kestrom.msg.code", FT_UINT32, BASE_HEX, VALS(message_code_names), 0x0,
          "", HFILL}},
        {&hf_ksmxml_msg_data,
         {"Message Data", "kestrom.msg.data", FT_NONE, BASE_NONE, NULL, 0x0, "", HFILL}},
        /* Set-up bodies */
        {&hf_ksmxml_cnx_inf,
         {"Connect. flags", "kestrom.cnx.inf", FT_UINT32, BASE_HEX, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_sft_maj,
         {"Soft maj. rev.", "kestrom.sft.maj", FT_BYTES, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_sft_min,
         {"Soft min. rev.", "kestrom.sft.min", FT_BYTES, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_prt_maj,
         {"Prot maj. rev.", "kestrom.prt.maj", FT_BYTES, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_prt_min,
         {"Prot min. rev.", "kestrom.prt.min", FT_BYTES, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_bld_id,
         {"Server build  ", "kestrom.bld.id", FT_UINT32, BASE_DEC, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_dat_len,
         {"Date      (ln)", "kestrom.dat.len", FT_UINT32, BASE_DEC, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_dat_val,
         {"Date          ", "kestrom.dat.val", FT_STRING, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_tim_len,
         {"Time      (ln)", "kestrom.tim.len", FT_UINT32, BASE_DEC, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_tim_val,
         {"Time          ", "kestrom.tim.val", FT_STRING, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_sft_len,
         {"Software  (ln)", "kestrom.sft.len", FT_UINT32, BASE_DEC, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_sft_nam,
         {"Software      ", "kestrom.sft.nam", FT_STRING, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_crd_len,
         {"Card type (ln)", "kestrom.crd.len", FT_UINT32, BASE_DEC, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_crd_nam,
         {"Card type     ", "kestrom.crd.nam", FT_STRING, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_usr_len,
         {"User name (ln)", "kestrom.usr.len", FT_UINT32, BASE_DEC, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_usr_nam,
         {"User name     ", "kestrom.usr.nam", FT_STRING, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_pwd_len,
         {"Password  (ln)", "kestrom.pwd.len", FT_UINT32, BASE_DEC, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_pwd_nam,
         {"Password      ", "kestrom.pwd.nam", FT_STRING, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_xml_hdr,
         {"XML Header    ", "kestrom.xml.hdr", FT_BOOLEAN, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_xml_ind,
         {"XML Indented  ", "kestrom.xml.ind", FT_BOOLEAN, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_xml_enc,
         {"XML Characters", "kestrom.xml.enc", FT_UINT32, BASE_HEX, VALS(character_set_names), 0x0,
          "", HFILL}},
        {&hf_ksmxml_xml_eol,
         {"XML End line  ", "kestrom.xml.eol", FT_UINT32, BASE_HEX, VALS(end_of_line_names), 0x0,
          "", HFILL}},
        {&hf_ksmxml_xml_maj,
         {"XML major rev.", "kestrom.xml.maj", FT_UINT16, BASE_HEX, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_xml_min,
         {"XML minor rev.", "kestrom.xml.min", FT_UINT16, BASE_HEX, NULL, 0x0, "", HFILL}},
        /* Connection flags, each shown from the same flags word */
        {&hf_ksmxml_crd_rd,
         {"Can read  card", "kestrom.crd.rd", FT_BOOLEAN, 32, NULL, KSMXML_FLAG_CAN_READ_CARD, "",
          HFILL}},
        {&hf_ksmxml_crd_wr,
         {"Can write card", "kestrom.crd.wr", FT_BOOLEAN, 32, NULL, KSMXML_FLAG_CAN_WRITE_CARD, "",
          HFILL}},
        {&hf_ksmxml_svc_cnf,
         {"Server config.", "kestrom.svc.cnf", FT_BOOLEAN, 32, NULL, KSMXML_FLAG_SERVER_CONFIG, "",
          HFILL}},
        {&hf_ksmxml_msg_enc,
         {"Is Encrypted  ", "kestrom.msg.enc", FT_BOOLEAN, 32, NULL, KSMXML_FLAG_ENCRYPTED, "",
          HFILL}},
        {&hf_ksmxml_msg_cmp,
         {"Is Compressed ", "kestrom.msg.cmp", FT_BOOLEAN, 32, NULL, KSMXML_FLAG_COMPRESSED, "",
          HFILL}},
        /* Error body */
        {&hf_ksmxml_err_num,
         {"Error ID      ", "kestrom.err.num", FT_UINT32, BASE_DEC, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_err_abs,
         {"Abstract      ", "kestrom.err.abs", FT_STRING, BASE_NONE, NULL, 0x0, "", HFILL}},
        {&hf_ksmxml_err_des,
         {"Description   ", "kestrom.err.des", FT_STRING, BASE_NONE, NULL, 0x0, "", HFILL}},
        /* Data body. The byte form has a name of its own: sharing "kestrom.data"
         * with the text form makes the host crash on a byte-literal filter. */
        {&hf_ksmxml_data_bytes,
         {"Data", "kestrom.data.bytes", FT_BYTES, BASE_NONE | BASE_ALLOW_ZERO, NULL, 0x0, "",
          HFILL}},
        {&hf_ksmxml_data_text,
         {DATA_TEXT_NAME, "kestrom.data", FT_STRING, BASE_NONE, NULL, 0x0, "", HFILL}},
    };

    static gint *ett[] = {
        &ett_ksmxml, &ett_pdu, &ett_msg, &ett_msg_data, &ett_cnx_inf,
    };

    /* The host has no plain text line in its tree: the two warnings on data
     * bodies are expert entries, which also lists them under Expert
     * Information. The others tell where the capture let the decode down. */
    static ei_register_info ei[] = {
        {&ei_ksmxml_cast_encrypted,
         {"kestrom.warn.cast", PI_UNDECODED, PI_WARN, "Warning: CAST encrypted data", EXPFILL}},
        {&ei_ksmxml_zip_compressed,
         {"kestrom.warn.zip", PI_UNDECODED, PI_WARN, "Warning: ZIP compressed data", EXPFILL}},
        {&ei_ksmxml_not_followed,
         {"kestrom.warn.stream", PI_UNDECODED, PI_WARN, "The stream could not be followed here",
          EXPFILL}},
        {&ei_ksmxml_no_magic,
         {"kestrom.warn.magic", PI_UNDECODED, PI_WARN,
          "A PDU without the magic: framed by its Length, not decoded", EXPFILL}},
        {&ei_ksmxml_chunks_lost,
         {"kestrom.warn.lost", PI_REASSEMBLE, PI_WARN,
          "Chunks of this transfer are not in the capture: its document cannot be made", EXPFILL}},
        {&ei_ksmxml_cut,
         {"kestrom.warn.cut", PI_REASSEMBLE, PI_WARN,
          "The capture holds only part of this PDU: what it carries is not shown whole", EXPFILL}},
        {&ei_ksmxml_too_large,
         {"kestrom.warn.large", PI_REASSEMBLE, PI_WARN,
          "The document is larger than " KSMXML_DOCUMENT_LIMIT_TEXT ": it is not kept", EXPFILL}},
        {&ei_ksmxml_repeated,
         {"kestrom.note.repeated", PI_SEQUENCE, PI_NOTE,
          "These bytes of the stream were decoded once already (a retransmission)", EXPFILL}},
        {&ei_ksmxml_unreassembled,
         {"kestrom.note.unreassembled", PI_REASSEMBLE, PI_NOTE,
          "TCP reassembly is off (Protocols > TCP > Allow subdissector to reassemble TCP "
          "streams, tcp.desegment_tcp_streams): PDUs longer than their segment are shown in "
          "part, and make no document",
          EXPFILL}},
        {&ei_ksmxml_segment_changed,
         {"kestrom.warn.segments", PI_REASSEMBLE, PI_WARN,
          "The Segment of this chunk differs from its transfer's: the transfer is broken, its "
          "chunks are not numbered from here and its document cannot be made",
          EXPFILL}},
        {&ei_ksmxml_start_unproven,
         {"kestrom.note.start", PI_REASSEMBLE, PI_NOTE,
          "Nothing in the capture shows that this chunk begins its transfer: the chunks are not "
          "numbered, and the document is made only if the transfer shows every chunk it "
          "announced",
          EXPFILL}},
        {&ei_ksmxml_length_high,
         {"kestrom.warn.length", PI_PROTOCOL, PI_WARN, "The high 16 bits of Length are ignored",
          EXPFILL}},
        {&ei_ksmxml_segment_high,
         {"kestrom.warn.segment", PI_PROTOCOL, PI_WARN, "The high 16 bits of Segment are ignored",
          EXPFILL}},
    };

    for (gsize i = 0; i < array_length(messages); ++i)
        message_code_names[i] = {messages[i].code, messages[i].tree_name};
    sequence_ranges[0] = {0, KSMXML_SEQUENCE_MAX, "DATA"};
    for (gsize i = 0; i < array_length(KSMXML_KEEPALIVES); ++i) {
        const ksmxml_keepalive &keepalive = KSMXML_KEEPALIVES[i];
        keepalive_names[i] = {keepalive.code, keepalive.name};
        sequence_ranges[i + 1] = {keepalive.code, keepalive.code, keepalive.name};
    }

    proto_ksmxml = proto_register_protocol(protocol_name, "KESTROM_XML", "ksmxml");
    make_root_texts();
    proto_register_field_array(proto_ksmxml, hf, array_length(hf));
    proto_register_subtree_array(ett, array_length(ett));
    expert_register_field_array(expert_register_protocol(proto_ksmxml), ei, array_length(ei));

    /* An empty page; its apply routine is the hand-off, which runs once. */
    prefs_register_protocol(proto_ksmxml, proto_reg_handoff_ksmxml);

    /* Found by name for "Decode As" and tshark -d on other ports. */
    ksmxml_handle = register_dissector("ksmxml", dissect_ksmxml, proto_ksmxml);

    ksmxml_tracking_register();
    ksmxml_content_register();
    gsize statistics = 0;
    for (const ksmxml_message &message : messages)
        if (message.counted.topic)
            body_statistics[statistics++] = &message.counted;
    ksmxml_stats_register_tap(body_statistics, statistics);
}

void proto_reg_handoff_ksmxml(void)
{
    if (handoff_done)
        return;
    dissector_add_uint("tcp.port", KSMXML_TCP_PORT, ksmxml_handle);
    heur_dissector_add("tcp", dissect_ksmxml_heur, "Kestrom Protocol XML over TCP", "ksmxml_tcp",
                       proto_ksmxml, HEURISTIC_ENABLE);
    ksmxml_content_handoff();
    handoff_done = 1;
}
