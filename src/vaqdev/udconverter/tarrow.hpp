// The converter box: the older up/down converter on the LAN. Text commands
// ended by a line feed, frequencies in kHz, its state as one string of
// digits with a status, a static address, and frequency commands that
// depend on the firmware version. The two oldest device types keep a
// delta-frequency table.
#pragma once

#include <memory>

#include "vaqdev/tables/ud_delta_freq.hpp"
#include "vaqdev/udconverter/udconverter.hpp"

namespace plvcore::vaqdev {

class Tarrow : public UDConverter {
  PLVCORE_OPS()
  // The converter base, then the relay (web mode) or a fresh connection
  // (local mode), the start-up, and the delta-frequency table of the
  // DEV_UD_31R and DEV_UD_31S types.
  void construct(const DeviceArgs& a) override;
  // Line-feed commands and an empty state map, then the converter start-up.
  void _initDevStruct() override;

  // ---- static address (firmware 3.0.2.2 on) ----
  RetType queryStaticIP();
  RetType resetStaticIP(bool reboot = false);

  // ---- LO frequency, in kHz on this model ----
  RetType getUDFreq() override;
  RetType _sendUDFreqCmd(const Value& freq_ud, const Value& freq_rf, const Value& freq_if,
                         bool forceSend = false) override;

  // ---- the state string ----
  // Data: the map of all items for NO_SET, else the item's integer.
  RetType getUDState(UDState item);
  // `newState`: the map of all items for NO_SET, a UD_REF member or its
  // value for SOURCE_100M, an integer for any other item. `item` is a
  // UDState member or its value; anything else fails like every other bad
  // request, with the operation's own record.
  RetType setUDState(const Value& newState, const Value& item = Value(UDState::NO_SET));

  // The last state the box reported or took, by item name in digit order.
  const Dict& stateMap() const { return state_; }
  // The delta-frequency table (DEV_UD_31R and DEV_UD_31S only).
  std::unique_ptr<UDDeltaFreqTableManager> _delta_mgt;

 protected:
  void _initDevCmd() override;
  RetType _initStateQuery() override { return getUDState(UDState::NO_SET); }
  // The box has no reference-lock query: its state string, read whole with
  // one "UDGETSTATE", is what it reports of its reference.
  RetType _refLockStateQuery() override { return getUDState(UDState::NO_SET); }

 private:
  // The firmware version the gates compare; the start-up may have found none.
  const VER& firmware() const;
  RetType staticIPGate();
  // Validates the box's answer, stores it and waits for the PLO lock.
  RetType checkUDState(const Value& state_str, UDState item_get = UDState::NO_SET);

  Dict state_;
};

}  // namespace plvcore::vaqdev
