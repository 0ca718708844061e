/* The protocol's tap and its statistics tree. */
#ifndef KSMXML_STATISTICS_H
#define KSMXML_STATISTICS_H

#include <epan/packet.h>

/* What the decode of one PDU found, for the tap's listeners. */
struct ksmxml_tap_info {
    enum { MESSAGE, KEEPALIVE, CHUNK } kind;
    gboolean from_service;
    guint32 code;        /* message code, or the keep-alive code */
    guint16 length;      /* L */
    guint16 segments;    /* S */
    gint32 chunk_number; /* chunks: number in the transfer */
    gboolean opens_transfer;
    gboolean ends_transfer;
    gboolean encrypted; /* announced on the connection before this PDU */
    gboolean compressed;
    gboolean announces; /* an SvcInit whose flags word is present */
    guint32 flags;      /* its flags */
    gboolean has_error; /* an Error whose ID is present */
    guint32 error_id;
    const char *abstract;   /* nullptr if absent */
    const char *user;       /* a CltInit's user name, nullptr if absent */
    const char *connection; /* "client address:port - service address:port" */
};

/* Called from the register routine. */
void ksmxml_register_tap(void);
/* Called by the host's tap plugin interface. */
void ksmxml_register_statistics(void);

#endif /* KSMXML_STATISTICS_H */
