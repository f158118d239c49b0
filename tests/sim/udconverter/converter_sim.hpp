// The text-command up/down converter (the converter board and the base
// class's protocol) as a command table for TcpSim. The handlers share the
// simulator's state map, which is also where a test sets the switches:
//
//   "fw", "hw"            version texts ("1.2.3", "HW1")
//   "devtype"             GET_DEVICE_TYPE answer (integer)
//   "capability", "range" "min_hz,max_hz" answers
//   "lo_hz"               the LO frequency last set, in Hz (GET_LO_FREQ)
//   "status"              what SET_LO_FREQ puts after "<hz>," (default "0";
//                         "1,2,254" or "x" make the odd replies)
//   "sys", "plo", "ref"   state values as sent (bit 16 set for negatives)
//   "ref_seq"             scripted GET_REF_STATUS answers, one per poll,
//                         comma-separated; "x" refuses that poll; when used
//                         up, "ref" answers
//   "ref_config"          the configuration index last set
//   "refuse:<CMD>"        any value: the command is refused (0xFF)
//   "malformed:<CMD>"     "one" (first field only), "short" (last field
//                         dropped), "text" (not a number) or "empty" (three
//                         bare line ends 40 ms apart, as the connection
//                         needs to take a reply as empty)
//
// Commands are matched without their argument: "SET_LO_FREQ 24000000000"
// hits "SET_LO_FREQ", "SET_REF_CONFIG 3" hits "SET_REF_CONFIG".
#pragma once

#include <map>
#include <string>

#include "sim/peers/cmd_table.hpp"

namespace plvcore::testing {

// The table; the defaults are a healthy converter board with a 6 to 30 GHz
// LO, locked to its internal reference.
CommandTable converterTable();

// The default switch settings (the state a fresh simulator starts from).
std::map<std::string, std::string> converterDefaults();

}  // namespace plvcore::testing
