// SPDX-License-Identifier: GPL-2.0-or-later
/* What differs between the host versions we build for (Wireshark 4.0, 4.4
 * and 4.6), in one place. */
#ifndef KSMXML_HOST_COMPAT_H
#define KSMXML_HOST_COMPAT_H

#include <epan/packet.h>
#include <epan/tvbuff.h>
#include <ws_version.h>
#include <wsutil/pint.h>

#include <type_traits>

#define KSMXML_HOST_AT_LEAST(major, minor)                                                         \
    (WIRESHARK_VERSION_MAJOR > (major) ||                                                          \
     (WIRESHARK_VERSION_MAJOR == (major) && WIRESHARK_VERSION_MINOR >= (minor)))

/* From 4.2 on, the host asks a plugin what it provides. */
#if KSMXML_HOST_AT_LEAST(4, 2)
#include <wsutil/plugins.h>
#define KSMXML_HOST_WANTS_PLUGIN_DESCRIPTION 1
#endif

/* What a heuristic dissector returns: gboolean in 4.0, bool later. */
using ksmxml_heur_result =
    std::invoke_result_t<heur_dissector_t, tvbuff_t *, packet_info *, proto_tree *, void *>;

/* What a tap's init callback returns: nothing up to 4.4, bool from 4.6 on
 * (true when it could start). */
#include <epan/stat_tap_ui.h>
using ksmxml_tap_init_result = std::invoke_result_t<stat_tap_init_cb, const char *, void *>;

/* 4.4 renamed the single-byte read. */
static inline guint8 ksmxml_get_byte(tvbuff_t *tvb, int offset)
{
#if KSMXML_HOST_AT_LEAST(4, 4)
    return tvb_get_uint8(tvb, offset);
#else
    return tvb_get_guint8(tvb, offset);
#endif
}

static inline gint ksmxml_find_byte(tvbuff_t *tvb, gint offset, gint length, guint8 byte)
{
#if KSMXML_HOST_AT_LEAST(4, 4)
    return tvb_find_uint8(tvb, offset, length, byte);
#else
    return tvb_find_guint8(tvb, offset, length, byte);
#endif
}

/* Up to 4.0, a string item's label is made from its whole value escaped,
 * however little of it the label has room for. */
#define KSMXML_HOST_ESCAPES_WHOLE_STRINGS (!KSMXML_HOST_AT_LEAST(4, 2))

/* Little-endian words from bytes already in hand: 4.6 renamed the reads. */
static inline guint16 ksmxml_le16(const guint8 *p)
{
#if KSMXML_HOST_AT_LEAST(4, 6)
    return pletohu16(p);
#else
    return pletoh16(p);
#endif
}

static inline guint32 ksmxml_le32(const guint8 *p)
{
#if KSMXML_HOST_AT_LEAST(4, 6)
    return pletohu32(p);
#else
    return pletoh32(p);
#endif
}

#endif /* KSMXML_HOST_COMPAT_H */
