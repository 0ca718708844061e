// SPDX-License-Identifier: GPL-2.0-or-later
/* Kestrom Protocol XML: the bytes on the wire.
 *
 * Every integer is little-endian except the five fields named big-endian
 * below. Offsets are counted from the first byte of a PDU.
 */
#ifndef KSMXML_WIRE_H
#define KSMXML_WIRE_H

#include <stdint.h>

/* TCP port of the service. */
constexpr uint32_t KSMXML_TCP_PORT = 33234;

/* PDU header: 16 bytes at the start of every PDU. */
constexpr uint32_t KSMXML_MAGIC = 0x27832734;
constexpr int KSMXML_OFF_TYPE = 0;
constexpr int KSMXML_OFF_SEQUENCE = 4;
constexpr int KSMXML_OFF_LENGTH = 8;   /* only the low 16 bits count */
constexpr int KSMXML_OFF_SEGMENT = 12; /* only the low 16 bits count */
constexpr int KSMXML_OFF_LENGTH_HIGH = 10;
constexpr int KSMXML_OFF_SEGMENT_HIGH = 14;
constexpr int KSMXML_HEADER_LEN = 16;

/* The magic's bytes in their order on the wire. */
constexpr uint8_t ksmxml_magic_byte(int i)
{
    return (uint8_t)(KSMXML_MAGIC >> (8 * i));
}

/* The host must hold this much of a PDU before its length can be read. */
constexpr unsigned KSMXML_FIXED_PART = 12;

/* Payload: a message code (whole messages and first chunks), then the body. */
constexpr int KSMXML_OFF_CODE = 16;
constexpr int KSMXML_CODE_LEN = 4;
constexpr int KSMXML_OFF_BODY = KSMXML_OFF_CODE + KSMXML_CODE_LEN;

/* Message codes; what each message is and who sends it is in the message
 * table of packet-ksmxml.cpp. */
constexpr uint32_t KSMXML_SVC_WAIT = 0x00100000;
constexpr uint32_t KSMXML_SVC_INIT = 0x00100001;
constexpr uint32_t KSMXML_SVC_DONE = 0x00100002;
constexpr uint32_t KSMXML_ERROR = 0x00100003;
constexpr uint32_t KSMXML_CLT_INIT = 0x00200000;
constexpr uint32_t KSMXML_CLT_DONE = 0x00200001;
constexpr uint32_t KSMXML_CLT_READY = 0x00200002;

/* Any value with bits 24 and 25 set is a data message; this one is plain. */
constexpr uint32_t KSMXML_DATA_BITS = 0x03000000;
constexpr uint32_t KSMXML_DATA_MESSAGE = 0x03000000;

constexpr bool ksmxml_is_data_code(uint32_t code)
{
    return (code & KSMXML_DATA_BITS) == KSMXML_DATA_BITS;
}

/* Keep-alive PDU: Length 0, Segment 1, the keep-alive code in Sequence
 * (-3, -2 and -1 read as signed). One row per keep-alive, in the order of
 * the codes: the name is the packet list's, the Sequence field's and the
 * statistics', which sort the names as text, so a name must sort as its
 * code does. */
struct ksmxml_keepalive {
    uint32_t code;
    const char *name;
};
constexpr ksmxml_keepalive KSMXML_KEEPALIVES[] = {
    {0xFFFFFFFD, "IDLE"},
    {0xFFFFFFFE, "QUIT"},
    {0xFFFFFFFF, "WDOG"},
};

/* Highest Sequence value that is a sequence number: the one below the
 * lowest keep-alive code. */
constexpr uint32_t ksmxml_lowest_keepalive()
{
    uint32_t lowest = KSMXML_KEEPALIVES[0].code;
    for (const ksmxml_keepalive &keepalive : KSMXML_KEEPALIVES)
        lowest = keepalive.code < lowest ? keepalive.code : lowest;
    return lowest;
}
constexpr uint32_t KSMXML_SEQUENCE_MAX = ksmxml_lowest_keepalive() - 1;

/* Chunked transfer: Segment != 1 on every chunk. A transfer ends with its
 * announced last chunk or with the first chunk shorter than this. */
constexpr uint16_t KSMXML_SEGMENT_WHOLE = 1;
constexpr uint16_t KSMXML_FULL_CHUNK = 0x8000;

/* SvcInit body, after the code: the flags word, four revision bytes, the
 * build number (little-endian), then four length-prefixed texts (date,
 * time, software, card type). */
constexpr int KSMXML_SVC_FLAGS_LEN = 4;
constexpr int KSMXML_SVC_OFF_FLAGS = 0;
constexpr int KSMXML_SVC_OFF_SOFT_MAJ = 4;
constexpr int KSMXML_SVC_OFF_SOFT_MIN = 5;
constexpr int KSMXML_SVC_OFF_PROT_MAJ = 6;
constexpr int KSMXML_SVC_OFF_PROT_MIN = 7;
constexpr int KSMXML_SVC_OFF_BUILD = 8;
constexpr int KSMXML_SVC_OFF_TEXTS = 12;
constexpr uint32_t KSMXML_FLAG_CAN_READ_CARD = 0x01;
constexpr uint32_t KSMXML_FLAG_CAN_WRITE_CARD = 0x02;
constexpr uint32_t KSMXML_FLAG_SERVER_CONFIG = 0x04;
constexpr uint32_t KSMXML_FLAG_ENCRYPTED = 0x10;  /* CAST */
constexpr uint32_t KSMXML_FLAG_COMPRESSED = 0x20; /* ZIP */

/* Length-prefixed text: a 32-bit byte count, then exactly that many bytes. */
constexpr int KSMXML_TEXT_LEN_LEN = 4;

/* CltInit fixed part after the user name and password, 20 bytes. */
constexpr int KSMXML_CLT_OFF_SOFT_MAJ = 0;
constexpr int KSMXML_CLT_OFF_SOFT_MIN = 1;
constexpr int KSMXML_CLT_OFF_BUILD = 2; /* little-endian */
constexpr int KSMXML_CLT_OFF_XML_HEADER = 6;
constexpr int KSMXML_CLT_OFF_XML_INDENT = 7;
constexpr int KSMXML_CLT_OFF_XML_CHARS = 8; /* big-endian */
constexpr int KSMXML_CLT_OFF_XML_EOL = 12;  /* big-endian */
constexpr int KSMXML_CLT_OFF_XML_MAJ = 16;  /* big-endian */
constexpr int KSMXML_CLT_OFF_XML_MIN = 18;  /* big-endian */

/* Error body, after the code: Error ID (big-endian) and two fixed texts. */
constexpr int KSMXML_ERR_ID_LEN = 4;
constexpr int KSMXML_ERR_ABSTRACT_LEN = 32;
constexpr int KSMXML_ERR_DESCRIPTION_LEN = 256;
constexpr int KSMXML_ERR_OFF_ID = 0;
constexpr int KSMXML_ERR_OFF_ABSTRACT = KSMXML_ERR_OFF_ID + KSMXML_ERR_ID_LEN;
constexpr int KSMXML_ERR_OFF_DESCRIPTION = KSMXML_ERR_OFF_ABSTRACT + KSMXML_ERR_ABSTRACT_LEN;
constexpr int KSMXML_ERR_FIXED_LEN = KSMXML_ERR_OFF_DESCRIPTION + KSMXML_ERR_DESCRIPTION_LEN;

#endif /* KSMXML_WIRE_H */
