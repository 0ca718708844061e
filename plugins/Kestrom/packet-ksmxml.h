// SPDX-License-Identifier: GPL-2.0-or-later
/* Kestrom Protocol XML: what the protocol's main file shares with its
 * satellites (tracking, content, statistics): the PDU record they work
 * from, and the helpers more than one of them needs. A satellite includes
 * this and calls nothing of the main file. */
#ifndef PACKET_KSMXML_H
#define PACKET_KSMXML_H

#include <epan/packet.h>
#include <epan/to_str.h>

/* What a PDU's header says it is. */
enum ksmxml_kind {
    KSMXML_KEEPALIVE, /* Segment 1, Length 0 */
    KSMXML_MESSAGE,   /* Segment 1: a message carried whole */
    KSMXML_CHUNK,     /* any other Segment: one chunk of a transfer */
};

/* Flags of a decision. */
constexpr guint16 KSMXML_ENCRYPTED = 0x0001;  /* announced on the connection before this PDU */
constexpr guint16 KSMXML_COMPRESSED = 0x0002; /* likewise */
constexpr guint16 KSMXML_OPENS = 0x0004;      /* chunk: begins a transfer */
constexpr guint16 KSMXML_ENDS = 0x0008;       /* chunk: its transfer is over with it */
constexpr guint16 KSMXML_COMPLETE = 0x0010;   /* chunk: ...and every chunk of it was seen whole */
constexpr guint16 KSMXML_AFTER_LOSS = 0x0020; /* chunk: its transfer lost chunks before it */
constexpr guint16 KSMXML_CUT = 0x0040;        /* the capture holds only part of the PDU */
constexpr guint16 KSMXML_TOO_LARGE = 0x0080;  /* chunk: its document outgrew the limit here */
constexpr guint16 KSMXML_REPEATED = 0x0100;   /* bytes of the stream already decoded once */
/* The host's TCP reassembly is off and the PDU runs past its segment: it is
 * shown as far as the segment goes, which the capture holds. */
constexpr guint16 KSMXML_IN_PART = 0x0200;
constexpr guint16 KSMXML_SAYS_UNREASSEMBLED = 0x0400; /* the first such PDU of its connection */
/* chunk: its transfer made no document only because the host did not join
 * its bytes; the transfer is otherwise counted as its headers tell. */
constexpr guint16 KSMXML_UNJOINED = 0x0800;
/* chunk: the first of its transfer in the capture, whose beginning was lost */
constexpr guint16 KSMXML_BEGUN_UNSEEN = 0x1000;
/* chunk: its Segment differs from the one its transfer announced */
constexpr guint16 KSMXML_SEGMENT_CHANGED = 0x2000;
/* chunk: not numbered because its transfer's Segment changed (not a loss) */
constexpr guint16 KSMXML_RESEGMENTED = 0x4000;
/* chunk: not numbered because nothing showed that its transfer began at the
 * first chunk seen of it (with KSMXML_OPENS, that first chunk) */
constexpr guint16 KSMXML_START_UNPROVEN = 0x8000;

/* What tracking decided about one PDU on the first pass, and every later
 * decode replays. */
struct ksmxml_decision {
    guint32 code;         /* the message code that governs the body */
    guint32 chunk_number; /* chunks: its number in the transfer; 0 when not known */
    guint32 document;     /* chunks: the document its body belongs to; 0 for none */
    guint32 discarded;    /* a document given up at this PDU; 0 for none. Chunks
                           * replay it (their record is always kept), and the
                           * statistics rely on that; a whole message may not. */
    guint16 flags;
};

/* Who sends a message of a code. */
enum ksmxml_sender {
    KSMXML_SENT_BY_EITHER, /* Error and data messages do not say */
    KSMXML_SENT_BY_SERVICE,
    KSMXML_SENT_BY_CLIENT,
};

/* A row of the message table (packet-ksmxml.cpp): one message code. */
struct ksmxml_message;

/* Where a topic over a body stands among the statistics tree's own topics,
 * which are made in a reader's order. */
enum ksmxml_topic_place {
    KSMXML_TOPIC_AFTER_KEEPALIVES, /* with what went wrong */
    KSMXML_TOPIC_LAST,             /* after who spoke and how */
};

/* A statistic over a message's body, given by its row of the message
 * table: a top-level topic of the statistics tree, and under it one item
 * per value, named "LABEL NUMBER: TEXT" (the number right-aligned) where
 * it has a label, else by the text. */
struct ksmxml_statistic {
    const char *topic; /* NULL: the body feeds no statistic */
    ksmxml_topic_place place;
    const char *label;
};

/* What a PDU's body gave its message's statistic, recorded by the body's
 * dissector as it read each field: the statistics count from this, never
 * from the buffer. */
struct ksmxml_counted {
    const ksmxml_statistic *statistic; /* NULL: nothing counted */
    gboolean has_number;
    guint32 number;
    const char *text; /* NULL: not all there */
};

/* The parts of a PDU's payload, decided in one place for the tree, the
 * documents and the statistics. Offsets count from the PDU's first byte. */
struct ksmxml_layout {
    gboolean has_code;             /* a Message Code at the payload's start */
    int body;                      /* where Message Data begins */
    const ksmxml_message *message; /* the message whose body it is; NULL for data */
    int data;                      /* where the data body begins; -1 for none */
};

/* One PDU while it is decoded: what the driver read of it once, what
 * tracking decided, and where its parts are. The steps after the driver
 * work from this record and their own state. */
struct ksmxml_pdu {
    guint16 length;   /* L: the low 16 bits of Length */
    guint16 segments; /* S: the low 16 bits of Segment */
    guint32 sequence; /* Sequence: a keep-alive's code */
    ksmxml_kind kind;
    guint32 place; /* position of the PDU within its frame */
    gboolean from_service;
    gboolean in_part; /* runs past its segment, which the host did not join to the next */
    gboolean cut;     /* the capture holds only part of it */
    /* The word where a code would be, when the payload and the capture
     * hold it, and whether it is a message code. */
    gboolean word_held;
    gboolean word_is_code;
    guint32 word;
    /* A whole message's or keep-alive's name, as the packet list, the root
     * item and the statistics give it; NULL for none. */
    const char *name;
    ksmxml_sender sender; /* of a whole message, by its code */
    gboolean announces;   /* an SvcInit whose flags word the capture holds */
    guint32 announcement; /* that flags word */
    ksmxml_decision decision;
    ksmxml_layout layout;   /* made after the decision, which a chunk's depends on */
    ksmxml_counted counted; /* by the body's dissector, in every view */
};

/* The protocol, registered by the main file. */
extern int proto_ksmxml;

void proto_register_ksmxml(void);
void proto_reg_handoff_ksmxml(void);

/* A document larger than this is not kept whole; the texts that name the
 * limit say it in MiB. */
#define KSMXML_DOCUMENT_LIMIT_MIB 16
#define KSMXML_DOCUMENT_LIMIT_TEXT G_STRINGIFY(KSMXML_DOCUMENT_LIMIT_MIB) " MiB"
constexpr guint32 KSMXML_DOCUMENT_LIMIT = KSMXML_DOCUMENT_LIMIT_MIB * 1024 * 1024;

/* The two ends of a PDU's connection, named for Export Objects and the
 * statistics. */
struct ksmxml_ends {
    const char *client; /* the addresses alone */
    const char *service;
    guint32 client_port;
    guint32 service_port;
    const char *label; /* "client address:port - service address:port" */
};

/* In the packet's pool. */
static inline ksmxml_ends ksmxml_ends_of(packet_info *pinfo, gboolean from_service)
{
    ksmxml_ends ends;
    ends.client = address_to_str(pinfo->pool, from_service ? &pinfo->dst : &pinfo->src);
    ends.service = address_to_str(pinfo->pool, from_service ? &pinfo->src : &pinfo->dst);
    ends.client_port = from_service ? pinfo->destport : pinfo->srcport;
    ends.service_port = from_service ? pinfo->srcport : pinfo->destport;
    ends.label = wmem_strdup_printf(pinfo->pool, "%s:%u - %s:%u", ends.client, ends.client_port,
                                    ends.service, ends.service_port);
    return ends;
}

#endif /* PACKET_KSMXML_H */
