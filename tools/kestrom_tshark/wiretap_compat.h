// SPDX-License-Identifier: GPL-2.0-or-later
// What differs in the host's capture library (wiretap) between the versions
// we build for (Wireshark 4.0, 4.4 and 4.6), in one place: from 4.6 on a
// record holds its own bytes, and reading and writing take no Buffer.
#pragma once

#include <ws_version.h>

#include <glib.h>
#include <wiretap/wtap.h>

#define KESTROM_WTAP_AT_LEAST(major, minor)                                                        \
    (WIRESHARK_VERSION_MAJOR > (major) ||                                                          \
     (WIRESHARK_VERSION_MAJOR == (major) && WIRESHARK_VERSION_MINOR >= (minor)))

#if KESTROM_WTAP_AT_LEAST(4, 6)
#define KESTROM_WTAP_RECORD_HOLDS_DATA 1
#endif

namespace kestrom::split {

// One record read from a capture, and the bytes it carries.
struct Record {
    wtap_rec rec;
#ifndef KESTROM_WTAP_RECORD_HOLDS_DATA
    Buffer buf;
#endif
};

inline void record_init(Record &r)
{
#ifdef KESTROM_WTAP_RECORD_HOLDS_DATA
    wtap_rec_init(&r.rec, 2048);
#else
    wtap_rec_init(&r.rec);
    ws_buffer_init(&r.buf, 2048);
#endif
}

inline void record_cleanup(Record &r)
{
    wtap_rec_cleanup(&r.rec);
#ifndef KESTROM_WTAP_RECORD_HOLDS_DATA
    ws_buffer_free(&r.buf);
#endif
}

inline bool record_read(wtap *wth, Record &r, int *err, gchar **err_info)
{
    gint64 offset = 0;
#ifdef KESTROM_WTAP_RECORD_HOLDS_DATA
    return wtap_read(wth, &r.rec, err, err_info, &offset);
#else
    return wtap_read(wth, &r.rec, &r.buf, err, err_info, &offset);
#endif
}

inline const guint8 *record_data(Record &r)
{
#ifdef KESTROM_WTAP_RECORD_HOLDS_DATA
    return ws_buffer_start_ptr(&r.rec.data);
#else
    return ws_buffer_start_ptr(&r.buf);
#endif
}

inline bool record_dump(wtap_dumper *dumper, Record &r, int *err, gchar **err_info)
{
#ifdef KESTROM_WTAP_RECORD_HOLDS_DATA
    return wtap_dump(dumper, &r.rec, err, err_info);
#else
    return wtap_dump(dumper, &r.rec, record_data(r), err, err_info);
#endif
}

} // namespace kestrom::split
