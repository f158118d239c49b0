// The converter models on the LAN as command tables for TcpSim, sharing the
// simulator's state map as the converter table does (see converter_sim.hpp).
//
// The converter box (boxTable): the converter table, the fixed answers of
// tests/fixtures/udconverter/tarrow.cmds, and handlers with these switches:
//   "box_fw", "box_hw"   QUERYFWV? / QUERYHWV? answers ("3.0.2.2", "HW-T1")
//   "lo_khz"             the UD frequency last set (FREQ or UDFREQ), kHz
//   "status"             what a frequency command puts after "<freq>,"
//   "freq_reply"         QUERYFREQ? answers this text instead of "lo_khz"
//                        (any text, also "")
//   "digits"             the nine state digits (default "100000000")
//   "state_status"       the status after them (default "0")
//   "lock_at_poll"       UDGETSTATE number n (1-based) and later report the
//                        PLO locked, earlier ones unlocked; "never"
//   "state_reply"        UDGETSTATE and UDSETSTATE answer this text as it is
//                        (a wrong length, a non-digit)
//   "polls"              UDGETSTATE commands answered so far
//   "refuse:<CMD>"       the command is refused (0xFF); for the handlers
//                        and RESET_STATIC_IP, RESET_STATIC_IP_REBOOT (both
//                        answer "0")
// UDSETSTATE <digits> stores the digits and answers them with the status.
//
// The converter board (boardTable): the converter table plus
//   "board_sn", "module_sn"  GET_TARROW_SN / GET_MODULE_SN answers
//   "lo_config"              GET_LO_CONFIG answer, what SET_LO_CONFIG stores
//   "refuse:<CMD>"           as above, for these four commands too
#pragma once

#include "sim/peers/cmd_table.hpp"

namespace plvcore::testing {

CommandTable boxTable();
CommandTable boardTable();

}  // namespace plvcore::testing
