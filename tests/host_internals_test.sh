#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What the plugin takes from the host beyond its public dissector API has
# one home, ksmxml_host_internals.cpp: no other file of the plugin includes
# a host-private header or names the private structures of the host's TCP,
# reassembly or statistics trees. The home itself is checked to use them,
# so that a check that sees nothing fails too.
#
#   tests/host_internals_test.sh PLUGIN_SOURCE_DIR
set -euo pipefail

dir=$1
home=ksmxml_host_internals.cpp
private_header='#[[:space:]]*include[[:space:]]*[<"][^>"]*(-int|_priv)\.h[>"]'
# TCP's conversation and flow records and their fields, a reassembly's
# layer, a statistics tree's nodes and configuration, the preference
# reader that only a private header declares, and an item's label buffer.
private_use='\b(get_tcp_conversation_data|tcp_analysis|tcp_flow_t|tcp_multisegment_pdu|static_flags|base_seq|multisegment_pdus|nxtpdu|reas_in_layer_num|stat_node|stats_tree_cfg|prefs_get_bool_value|item_label_t)\b'

status=0
for file in "$dir"/*.cpp "$dir"/*.h; do
  [ "$(basename "$file")" = "$home" ] && continue
  if found=$(grep -nE "$private_header" "$file"); then
    echo "$(basename "$file") includes a host-private header: $found"
    status=1
  fi
  if found=$(grep -nwE "$private_use" "$file"); then
    echo "$(basename "$file") uses the host's private structures outside $home:"
    echo "$found"
    status=1
  fi
done
if ! grep -qE "$private_header" "$dir/$home" || ! grep -qwE "$private_use" "$dir/$home"; then
  echo "$home uses no host-private header or structure: the check sees nothing"
  status=1
fi
exit "$status"
