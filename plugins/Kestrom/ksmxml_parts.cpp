// SPDX-License-Identifier: GPL-2.0-or-later
/* What a decode of one part of a capture prints so that the parts can be
 * added up into the whole capture's figures (kestrom_tshark -j N):
 *
 *   tshark -q -z ksmxml,parts[,FILTER] -z ksmxml,expert-parts[,FILTER]
 *
 * The text tree of -z ksmxml,tree rounds its averages and rates, and the
 * expert summary keeps no frame numbers; both are needed exactly to give
 * what a single tshark prints. So these print each statistics node's raw
 * counter, total, minimum and maximum, the frames and times of the first
 * and last PDU the tree counted, and each expert item's count and first
 * frame. Lines begin with "ksmxml-parts "; names are length-prefixed so
 * that any byte may be in them. */
#include "ksmxml_parts.h"

#include <epan/expert.h>
/* With its value strings, which moved to wsutil in 4.6. */
#include <epan/proto.h>
#include <epan/stat_tap_ui.h>
#include <epan/stats_tree_priv.h>
#include <epan/tap.h>
#include <wsutil/wmem/wmem.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ksmxml_host_compat.h"

static const char parts_tree_cli[] = "ksmxml,parts";
static const char parts_expert_cli[] = "ksmxml,expert-parts";

/* The first and last PDU the statistics tree counted. */
static guint32 parts_first_frame;
static nstime_t parts_first_time;
static guint32 parts_last_frame;
static nstime_t parts_last_time;

static void parts_tree_reset(void *tapdata)
{
    parts_first_frame = 0;
    parts_last_frame = 0;
    nstime_set_zero(&parts_first_time);
    nstime_set_zero(&parts_last_time);
    stats_tree_reset(tapdata);
}

static tap_packet_status parts_tree_packet(void *tapdata, packet_info *pinfo, epan_dissect_t *edt,
                                           const void *data, tap_flags_t flags)
{
    if (parts_first_frame == 0) {
        parts_first_frame = pinfo->num;
        parts_first_time = pinfo->abs_ts;
    }
    parts_last_frame = pinfo->num;
    parts_last_time = pinfo->abs_ts;
    return stats_tree_packet(tapdata, pinfo, edt, data, flags);
}

static void print_text(const char *text)
{
    const size_t length = strlen(text);
    printf("%zu:", length);
    fwrite(text, 1, length, stdout);
}

/* The last item of a line. */
static void print_name(const char *name)
{
    print_text(name);
    putchar('\n');
}

static void print_node(const stat_node *node, unsigned depth)
{
    printf("ksmxml-parts node %u %d %" PRId64 " %d %d %d ", depth, node->counter,
           static_cast<gint64>(node->total.int_total), node->minvalue.int_min,
           node->maxvalue.int_max, (node->st_flags & ST_FLG_AVERAGE) ? 1 : 0);
    print_name(node->name);
    for (const stat_node *child = node->children; child; child = child->next)
        print_node(child, depth + 1);
}

static void parts_tree_draw(void *tapdata)
{
    const auto *st = static_cast<const stats_tree *>(tapdata);
    printf("ksmxml-parts tree %u %" PRId64 " %d %u %" PRId64 " %d\n", parts_first_frame,
           static_cast<gint64>(parts_first_time.secs), parts_first_time.nsecs, parts_last_frame,
           static_cast<gint64>(parts_last_time.secs), parts_last_time.nsecs);
    print_node(&st->root, 0);
    printf("ksmxml-parts end\n");
}

/* The filter after "ksmxml,parts,", or NULL. */
static const char *filter_of(const char *opt_arg, const char *cli)
{
    const size_t length = strlen(cli);
    if (strncmp(opt_arg, cli, length) == 0 && opt_arg[length] == ',')
        return opt_arg + length + 1;
    return NULL;
}

static ksmxml_tap_init_result parts_tree_init(const char *opt_arg, void *)
{
    stats_tree_cfg *cfg = stats_tree_get_cfg_by_abbr("ksmxml");
    if (cfg == NULL) {
        fprintf(stderr, "tshark: no ksmxml statistics tree to count with\n");
        exit(1);
    }
    stats_tree *st = stats_tree_new(cfg, NULL, filter_of(opt_arg, parts_tree_cli));
    GString *error =
        register_tap_listener(cfg->tapname, st, st->filter, cfg->flags, parts_tree_reset,
                              parts_tree_packet, parts_tree_draw, NULL);
    if (error != NULL) {
        fprintf(stderr, "tshark: %s: %s\n", parts_tree_cli, error->str);
        g_string_free(error, TRUE);
        exit(1);
    }
    if (cfg->init)
        cfg->init(st);
    return static_cast<ksmxml_tap_init_result>(true);
}

/* Expert items by severity, protocol and summary, as tshark's summary
 * counts them. */
struct parts_expert_entry {
    guint32 first_frame;
    guint32 order; /* in which the entries were first seen */
    guint32 count;
    int severity;
    int group;
    const char *protocol;
    const char *summary;
};

static wmem_map_t *parts_experts;
static guint32 parts_expert_count;

static void parts_expert_reset(void *)
{
    parts_experts = wmem_map_new(wmem_epan_scope(), g_str_hash, g_str_equal);
    parts_expert_count = 0;
}

static tap_packet_status parts_expert_packet(void *, packet_info *pinfo, epan_dissect_t *,
                                             const void *data, tap_flags_t)
{
    const auto *ei = static_cast<const expert_info_t *>(data);
    if (parts_experts == NULL)
        parts_expert_reset(NULL);
    const char *key =
        wmem_strdup_printf(pinfo->pool, "%d\x1f%s\x1f%s", ei->severity, ei->protocol, ei->summary);
    auto *entry = static_cast<parts_expert_entry *>(wmem_map_lookup(parts_experts, key));
    if (entry == NULL) {
        entry = wmem_new0(wmem_epan_scope(), parts_expert_entry);
        entry->first_frame = ei->packet_num;
        entry->order = parts_expert_count++;
        entry->severity = ei->severity;
        entry->group = ei->group;
        entry->protocol = wmem_strdup(wmem_epan_scope(), ei->protocol);
        entry->summary = wmem_strdup(wmem_epan_scope(), ei->summary);
        wmem_map_insert(parts_experts, wmem_strdup(wmem_epan_scope(), key), entry);
    }
    ++entry->count;
    return TAP_PACKET_DONT_REDRAW;
}

static void print_expert(gpointer, gpointer value, gpointer)
{
    const auto *entry = static_cast<const parts_expert_entry *>(value);
    printf("ksmxml-parts expert %u %u %u %d ", entry->first_frame, entry->order, entry->count,
           entry->severity);
    /* The group as tshark's summary names it. */
    print_text(val_to_str_const(entry->group, expert_group_vals, "Unknown"));
    putchar(' ');
    print_text(entry->protocol);
    putchar(' ');
    print_name(entry->summary);
}

static void parts_expert_draw(void *)
{
    if (parts_experts != NULL)
        wmem_map_foreach(parts_experts, print_expert, NULL);
    printf("ksmxml-parts expert-end\n");
}

static ksmxml_tap_init_result parts_expert_init(const char *opt_arg, void *)
{
    GString *error = register_tap_listener("expert", NULL, filter_of(opt_arg, parts_expert_cli),
                                           TL_REQUIRES_NOTHING, parts_expert_reset,
                                           parts_expert_packet, parts_expert_draw, NULL);
    if (error != NULL) {
        fprintf(stderr, "tshark: %s: %s\n", parts_expert_cli, error->str);
        g_string_free(error, TRUE);
        exit(1);
    }
    return static_cast<ksmxml_tap_init_result>(true);
}

void ksmxml_parts_register(void)
{
    static stat_tap_ui tree_ui = {
        REGISTER_STAT_GROUP_GENERIC, NULL, parts_tree_cli, parts_tree_init, 0, NULL};
    static stat_tap_ui expert_ui = {REGISTER_STAT_GROUP_GENERIC, NULL, parts_expert_cli,
                                    parts_expert_init,           0,    NULL};
    register_stat_tap_ui(&tree_ui, NULL);
    register_stat_tap_ui(&expert_ui, NULL);
}
