// SPDX-License-Identifier: GPL-2.0-or-later
/* What the plugin takes from the host beyond its public dissector API, in
 * named functions. Each says in ksmxml_host_internals.cpp why it is needed,
 * which host versions were checked and what to look at on a new one;
 * docs/DEVELOPING.md ("New host version") lists them with the internals
 * that other files still use. */
#ifndef KSMXML_HOST_INTERNALS_H
#define KSMXML_HOST_INTERNALS_H

#include <epan/packet.h>
#include <epan/stats_tree.h>
#include <epan/tap.h>

/* A statistics tree of the registered abbreviation, counting with the
 * given filter as a -z tree of that name would; NULL when no tree of that
 * abbreviation is registered. */
stats_tree *ksmxml_internal_tree_new(const char *abbr, const char *filter);

/* Registers a tap listener for the tree's tap with the tree's filter and
 * flags, whose callbacks are the caller's (they hand on to the two below),
 * then makes the tree's first nodes. NULL, or the host's error. */
GString *ksmxml_internal_tree_listen(stats_tree *st, void *tapdata, tap_reset_cb reset,
                                     tap_packet_cb packet, tap_draw_cb draw);

/* The tree's own reset and packet callbacks. */
void ksmxml_internal_tree_reset(stats_tree *st);
tap_packet_status ksmxml_internal_tree_packet(stats_tree *st, packet_info *pinfo,
                                              epan_dissect_t *edt, const void *data,
                                              tap_flags_t flags);

/* One node of a tree, with its raw figures. */
struct ksmxml_internal_node {
    const char *name;
    unsigned depth; /* 0 for the root */
    gint counter;
    gint64 total; /* of the values given to an average node */
    gint min;
    gint max;
    gboolean average; /* its counter grew by values */
};

/* Every node of the tree, the root first, each before its children, the
 * children in the order they were made. */
void ksmxml_internal_tree_visit(const stats_tree *st,
                                void (*visit)(const ksmxml_internal_node *node, void *data),
                                void *data);

#endif /* KSMXML_HOST_INTERNALS_H */
