// SPDX-License-Identifier: GPL-2.0-or-later
/* The host's statistics-tree internals, in one place.
 *
 * kestrom_tshark adds up the statistics of the shards of a capture. It
 * needs each node's raw counter, total, minimum and maximum, which the
 * host's text output rounds, so the parts taps (ksmxml_parts.cpp) make a
 * tree of their own and read its nodes. Making a tree outside the host's
 * -z code, feeding it and walking its nodes is done only through the
 * host's stats_tree_priv.h: its functions are exported, its structures
 * are not documented as stable.
 *
 * Checked against Wireshark 4.0.17, 4.4 and 4.6 (Debian 12, 13 and
 * testing): the same fields and functions, only their integer types
 * renamed (gint to int). On a new host version, compare in
 * epan/stats_tree_priv.h: the fields of struct _stat_node read below
 * (name, counter, total.int_total, minvalue.int_min, maxvalue.int_max,
 * st_flags with ST_FLG_AVERAGE, children, next), those of struct
 * _stats_tree (cfg, filter, root) and of struct _stats_tree_cfg (tapname,
 * flags, init), and the signatures of stats_tree_get_cfg_by_abbr,
 * stats_tree_new, stats_tree_reset and stats_tree_packet. The test
 * Parts.TwoInOneDecodeCountApart and kestrom_tshark's merge tests compare
 * what the parts print with what tshark prints for the whole capture. */
#include "ksmxml_host_internals.h"

#include <epan/stats_tree_priv.h>

stats_tree *ksmxml_internal_tree_new(const char *abbr, const char *filter)
{
    stats_tree_cfg *cfg = stats_tree_get_cfg_by_abbr(abbr);
    return cfg ? stats_tree_new(cfg, NULL, filter) : NULL;
}

GString *ksmxml_internal_tree_listen(stats_tree *st, void *tapdata, tap_reset_cb reset,
                                     tap_packet_cb packet, tap_draw_cb draw)
{
    /* As the host's -z tree does: the tree's own tap, filter and flags,
     * and its first nodes made once the listener is in place. */
    GString *error = register_tap_listener(st->cfg->tapname, tapdata, st->filter, st->cfg->flags,
                                           reset, packet, draw, NULL);
    if (error == NULL && st->cfg->init)
        st->cfg->init(st);
    return error;
}

void ksmxml_internal_tree_reset(stats_tree *st)
{
    stats_tree_reset(st);
}

tap_packet_status ksmxml_internal_tree_packet(stats_tree *st, packet_info *pinfo,
                                              epan_dissect_t *edt, const void *data,
                                              tap_flags_t flags)
{
    return stats_tree_packet(st, pinfo, edt, data, flags);
}

static void visit_node(const stat_node *node, unsigned depth,
                       void (*visit)(const ksmxml_internal_node *node, void *data), void *data)
{
    const ksmxml_internal_node seen = {node->name,
                                       depth,
                                       node->counter,
                                       static_cast<gint64>(node->total.int_total),
                                       node->minvalue.int_min,
                                       node->maxvalue.int_max,
                                       (node->st_flags & ST_FLG_AVERAGE) ? TRUE : FALSE};
    visit(&seen, data);
    for (const stat_node *child = node->children; child; child = child->next)
        visit_node(child, depth + 1, visit, data);
}

void ksmxml_internal_tree_visit(const stats_tree *st,
                                void (*visit)(const ksmxml_internal_node *node, void *data),
                                void *data)
{
    visit_node(&st->root, 0, visit, data);
}
