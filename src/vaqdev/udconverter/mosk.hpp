// The converter board: a LAN converter with the converter base's text
// commands that carries a converter module of its own. It adds the serial
// numbers of board and module, the LO configuration and an external
// reference of 100 MHz besides 10 MHz.
#pragma once

#include "vaqdev/udconverter/udconverter.hpp"

namespace plvcore::vaqdev {

class Mosk : public UDConverter {
  PLVCORE_OPS()
  // The converter base and its start-up; the board takes firmware updates
  // and an external 100 MHz reference.
  void construct(const DeviceArgs& a) override;

  // Data: the text for one kind, {"TARROW": ..., "UD_MODULE": ...} for both,
  // an empty map for neither.
  RetType querySN(UD_SN_TYPE sn_type = UD_SN_TYPE::TARROW);
  // Data: {"lo": member, or its integer with returnIntValue}.
  RetType getLOConfig(bool returnIntValue = false);
  RetType setLOConfig(UD_LO_CONFIG config);

 protected:
  void _initDevCmd() override;
};

}  // namespace plvcore::vaqdev
