// The converter module: an up/down converter behind the USB-to-SPI bridge
// that takes binary frames (a 2-byte command id, then payload bytes) and
// reports frequencies in kHz. Its identity queries, capability, range, LO
// frequency, reference configuration and state replies are frames; the
// public frequency, reference and state operations are the converter base's.
#pragma once

#include <cstdint>

#include "vaqdev/udconverter/udconverter.hpp"

namespace plvcore {

// The module's reference type index for each source.
#define PLVCORE_INTREFTYPE(X, T) X(T, INTERNAL, 0) X(T, INTERNAL_OUT_10M, 1) X(T, INTERNAL_OUT_100M, 2)
PLVCORE_ENUM(IntRef_Type, "_IntRef_Type", false, PLVCORE_INTREFTYPE)

#define PLVCORE_EXTREFTYPE(X, T) X(T, EXTERNAL, 0)
PLVCORE_ENUM(ExtRef_Type, "_ExtRef_Type", false, PLVCORE_EXTREFTYPE)

}  // namespace plvcore

namespace plvcore::vaqdev {

class Ozmo : public UDConverter {
  PLVCORE_OPS()
  // The service's arguments on the USB interface, the converter start-up,
  // then the module's own IF bounds (1 to 10 GHz).
  void construct(const DeviceArgs& a) override;

  // ---- identity ----
  RetType queryDevType();
  // Sixteen characters, one per reply byte, NULs kept.
  RetType querySN();
  RetType queryHWVer() override;
  RetType queryFWVer() override;

  // ---- hooks of the converter base ----
  RetType getUDFreqLimit() override;
  RetType getUDFreqRange() override;
  RetType getUDFreq() override;
  RetType _sendUDFreqCmd(const Value& freq_ud, const Value& freq_rf, const Value& freq_if,
                         bool forceSend = false) override;
  RetType _getRefConfigList() override;
  Value _convertToRefEnum(UD_REF source, const Value& ref_freq = Value(0)) override;
  RetType _setRefConfig(UD_REF source, std::int64_t type_idx) override;
  Value _convertUDState(const Value& state) override;

 protected:
  // The module's thirteen query frames; none of the bases' text commands.
  void _initDevCmd() override;

 private:
  Bytes genCMD(const Value& header, const Value& payload = Value(List{})) const;
  RetType sendCMDBytes(const Value& header, const Value& payload);
  RetType fillLimits(const char* entry, Dict& map, const char* logLabel);
};

}  // namespace plvcore::vaqdev
