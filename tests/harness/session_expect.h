// SPDX-License-Identifier: GPL-2.0-or-later
// What the packet list should say for each PDU of a synthesised session.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "decode.h"
#include "kestrom_session.h"

namespace kestrom::harness {

// The Info text of one PDU, as a user reads it in the packet list.
std::string expected_info(const kestrom::capture::SessionPdu &pdu);

// Info texts of every PDU, per TCP stream, in order: frames that carry
// several PDUs give one text each.
std::map<unsigned, std::vector<std::string>> info_by_stream(const Decode &decode);

} // namespace kestrom::harness
