// SPDX-License-Identifier: GPL-2.0-or-later
/* The parts taps: what kestrom_tshark needs from inside each tshark it
 * runs, so that the decodes of the parts of a capture can be added up into
 * the whole capture's figures (kestrom_tshark -j N):
 *
 *   tshark -q -z ksmxml,parts[,FILTER] -z ksmxml,expert-parts[,FILTER]
 *
 * The text tree of -z ksmxml,tree rounds its averages and rates, and the
 * expert summary keeps no frame numbers; both are needed exactly to give
 * what a single tshark prints. So these print each statistics node's raw
 * counter, total, minimum and maximum, the frames and times of the first
 * and last PDU the tree counted, and each expert item's count and first
 * frame.
 *
 * This is tool code, kept apart from the dissector: its own file and build
 * target (ksmxml_parts), registered through the host's tap plugin
 * interface. Like the host's own -z taps, it writes to standard output
 * only from its draw callbacks, when tshark has decoded the capture; the
 * dissector itself never prints. The lines it prints, and the host values
 * they carry, are the contract with tools/kestrom_tshark/merge.cpp that
 * docs/DEVELOPING.md ("The parts taps") writes down; the statistics-tree
 * internals it needs are in ksmxml_host_internals.cpp. */
#include "ksmxml_parts.h"

#include <epan/expert.h>
/* With its value strings, which moved to wsutil in 4.6. */
#include <epan/proto.h>
#include <epan/stat_tap_ui.h>
#include <epan/tap.h>
#include <wsutil/report_message.h>
#include <wsutil/wmem/wmem.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ksmxml_host_compat.h"
#include "ksmxml_host_internals.h"

static const char parts_tree_cli[] = "ksmxml,parts";
static const char parts_expert_cli[] = "ksmxml,expert-parts";

/* One -z ksmxml,parts: its statistics tree and the first and last PDU the
 * tree counted, kept per listener so that two of them in one tshark (with
 * different filters) count apart. */
struct parts_tree_state {
    stats_tree *st;
    guint32 first_frame;
    nstime_t first_time;
    guint32 last_frame;
    nstime_t last_time;
};

static void parts_tree_reset(void *tapdata)
{
    auto *state = static_cast<parts_tree_state *>(tapdata);
    state->first_frame = 0;
    state->last_frame = 0;
    nstime_set_zero(&state->first_time);
    nstime_set_zero(&state->last_time);
    ksmxml_internal_tree_reset(state->st);
}

static tap_packet_status parts_tree_packet(void *tapdata, packet_info *pinfo, epan_dissect_t *edt,
                                           const void *data, tap_flags_t flags)
{
    auto *state = static_cast<parts_tree_state *>(tapdata);
    if (state->first_frame == 0) {
        state->first_frame = pinfo->num;
        state->first_time = pinfo->abs_ts;
    }
    state->last_frame = pinfo->num;
    state->last_time = pinfo->abs_ts;
    return ksmxml_internal_tree_packet(state->st, pinfo, edt, data, flags);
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

static void print_node(const ksmxml_internal_node *node, void *)
{
    printf("ksmxml-parts node %u %d %" PRId64 " %d %d %d ", node->depth, node->counter, node->total,
           node->min, node->max, node->average ? 1 : 0);
    print_name(node->name);
}

static void parts_tree_draw(void *tapdata)
{
    const auto *state = static_cast<const parts_tree_state *>(tapdata);
    printf("ksmxml-parts tree %u %" PRId64 " %d %u %" PRId64 " %d\n", state->first_frame,
           static_cast<gint64>(state->first_time.secs), state->first_time.nsecs, state->last_frame,
           static_cast<gint64>(state->last_time.secs), state->last_time.nsecs);
    ksmxml_internal_tree_visit(state->st, print_node, NULL);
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

/* What an init callback returns: from 4.6 on, the host stops when a tap
 * could not start; before, it goes on without it, and kestrom_tshark finds
 * the tap's lines missing. Either way the reason is on standard error, as
 * the host's own failures are. */
static ksmxml_tap_init_result started(bool ok)
{
    return static_cast<ksmxml_tap_init_result>(ok);
}

static ksmxml_tap_init_result parts_tree_init(const char *opt_arg, void *)
{
    stats_tree *st = ksmxml_internal_tree_new("ksmxml", filter_of(opt_arg, parts_tree_cli));
    if (st == NULL) {
        report_failure("no ksmxml statistics tree to count with");
        return started(false);
    }
    auto *state = wmem_new0(wmem_epan_scope(), parts_tree_state);
    state->st = st;
    GString *error = ksmxml_internal_tree_listen(st, state, parts_tree_reset, parts_tree_packet,
                                                 parts_tree_draw);
    if (error != NULL) {
        report_failure("%s: %s", parts_tree_cli, error->str);
        g_string_free(error, TRUE);
        return started(false);
    }
    return started(true);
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

/* One -z ksmxml,expert-parts, kept per listener as the tree's are. */
struct parts_expert_state {
    wmem_map_t *entries;
    guint32 count;
};

static void parts_expert_reset(void *tapdata)
{
    auto *state = static_cast<parts_expert_state *>(tapdata);
    state->entries = wmem_map_new(wmem_epan_scope(), g_str_hash, g_str_equal);
    state->count = 0;
}

static tap_packet_status parts_expert_packet(void *tapdata, packet_info *pinfo, epan_dissect_t *,
                                             const void *data, tap_flags_t)
{
    auto *state = static_cast<parts_expert_state *>(tapdata);
    const auto *ei = static_cast<const expert_info_t *>(data);
    const char *key =
        wmem_strdup_printf(pinfo->pool, "%d\x1f%s\x1f%s", ei->severity, ei->protocol, ei->summary);
    auto *entry = static_cast<parts_expert_entry *>(wmem_map_lookup(state->entries, key));
    if (entry == NULL) {
        entry = wmem_new0(wmem_epan_scope(), parts_expert_entry);
        entry->first_frame = ei->packet_num;
        entry->order = state->count++;
        entry->severity = ei->severity;
        entry->group = ei->group;
        entry->protocol = wmem_strdup(wmem_epan_scope(), ei->protocol);
        entry->summary = wmem_strdup(wmem_epan_scope(), ei->summary);
        wmem_map_insert(state->entries, wmem_strdup(wmem_epan_scope(), key), entry);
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

static void parts_expert_draw(void *tapdata)
{
    const auto *state = static_cast<const parts_expert_state *>(tapdata);
    wmem_map_foreach(state->entries, print_expert, NULL);
    printf("ksmxml-parts expert-end\n");
}

static ksmxml_tap_init_result parts_expert_init(const char *opt_arg, void *)
{
    auto *state = wmem_new0(wmem_epan_scope(), parts_expert_state);
    parts_expert_reset(state);
    GString *error = register_tap_listener("expert", state, filter_of(opt_arg, parts_expert_cli),
                                           TL_REQUIRES_NOTHING, parts_expert_reset,
                                           parts_expert_packet, parts_expert_draw, NULL);
    if (error != NULL) {
        report_failure("%s: %s", parts_expert_cli, error->str);
        g_string_free(error, TRUE);
        return started(false);
    }
    return started(true);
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
