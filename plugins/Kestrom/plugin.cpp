// SPDX-License-Identifier: GPL-2.0-or-later
/* The symbols by which the host finds and loads the plugin. */
#include <epan/proto.h>
#include <epan/tap.h>
#include <ws_symbol_export.h>
#include <ws_version.h>

#include "ksmxml_host_compat.h"

#include "ksmxml_parts.h"
#include "packet-ksmxml.h"

/* A const object has internal linkage in C++: each symbol is declared
 * extern "C" and exported on its own, or the host silently skips us. */
extern "C" WS_DLL_PUBLIC_DEF const gchar plugin_version[] = KSMXML_VERSION;
extern "C" WS_DLL_PUBLIC_DEF const int plugin_want_major = WIRESHARK_VERSION_MAJOR;
extern "C" WS_DLL_PUBLIC_DEF const int plugin_want_minor = WIRESHARK_VERSION_MINOR;
extern "C" WS_DLL_PUBLIC_DEF void plugin_register(void);
#ifdef KSMXML_HOST_WANTS_PLUGIN_DESCRIPTION
extern "C" WS_DLL_PUBLIC_DEF uint32_t plugin_describe(void);

uint32_t plugin_describe(void)
{
    return WS_PLUGIN_DESC_DISSECTOR | WS_PLUGIN_DESC_TAP_LISTENER;
}
#endif

void plugin_register(void)
{
    static const proto_plugin ksmxml_plugin = {proto_register_ksmxml, proto_reg_handoff_ksmxml};
    static const tap_plugin ksmxml_parts = {ksmxml_parts_register};

    proto_register_plugin(&ksmxml_plugin);
    tap_register_plugin(&ksmxml_parts);
}
