// Base class of the up/down frequency converters: start-up from the
// device's versions, capability and range, the LO frequency setting with its
// equation, harmonic and status checks, the reference clock and the state.
// A converter model derives from it, calls _initDevStruct at the end of its
// own construct and replaces the device-level steps it does differently.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plvcore/version.hpp"
#include "vaqdev/device.hpp"
#include "vaqdev/udconverter/udconverter_protocol.hpp"

namespace plvcore::vaqdev {

// One reference source: the frequencies it supports (kHz, in order), the
// one last set or read, and for the internal source whether it is put out.
struct RefRecord {
  bool output = false;  // internal source only
  List supported_freq;
  Value freq;
  // {"output": ..., "supported_freq": [...], "freq": ...} (no "output" for
  // the external record).
  Value toValue(bool withOutput) const;
};

// The reference configuration: the source the converter last reported as
// locked, and the two source records, shared with _ref_internal and
// _ref_external (one object each, not copies).
struct RefConfig {
  UD_REF source = UD_REF::INTERNAL;
  std::shared_ptr<RefRecord> internal;
  std::shared_ptr<RefRecord> external;
  // The record of a source by member or by name ("INTERNAL", "EXTERNAL");
  // KeyError for another name.
  RefRecord& at(UD_REF s) const;
  RefRecord& at(std::string_view name) const;
  Value toValue() const;
};

class UDConverter : public Device {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override;

  // ---- start-up, capability and range ----
  // Versions, type, frequency maps and reference records (not for the
  // "DEV_UD_" types), then the state query. Models call it last in their
  // construct.
  virtual void _initDevStruct();
  RetType getRecommendLO(const Value& freq_rf, const Value& freq_if, const Value& bandwidth);
  RetType getInjectionLO(const Value& freq_rf, const Value& freq_if);
  virtual RetType getUDFreqLimit();
  virtual RetType getUDFreqRange();

  // ---- LO frequency ----
  virtual RetType getUDFreq();
  virtual RetType _sendUDFreqCmd(const Value& freq_ud, const Value& freq_rf, const Value& freq_if, bool forceSend = false);
  RetType setUDFreq(const Value& freq_ud, const Value& freq_rf = Value(0), const Value& freq_if = Value(0),
                    const Value& bandwidth = Value(100000), bool forceSend = false);
  RetType getHarmonic(const Value& freq_ud, const Value& freq_if, const Value& bandwidth);

  // ---- reference clock ----
  // Data: [source value, frequency index], or the failed query's record.
  virtual RetType _getRefConfigList();
  RetType getRefFrequencyList(UD_REF source);
  RetType getRefConfig(bool returnIntSource = false);
  // The configuration member (of any enumeration) whose value _setRefConfig
  // sends for the source and frequency; 0 kHz: internal without output.
  virtual Value _convertToRefEnum(UD_REF source, const Value& ref_freq = Value(0));
  virtual RetType _setRefConfig(UD_REF source, std::int64_t type_idx);
  RetType setRefSource(UD_REF source, const Value& ext_ref_freq = Value(0), double timeout = 0);
  RetType getOutputReference();
  RetType setOutputReference(bool output, const Value& ref_freq = Value(0));

  // ---- state ----
  Value _transformFWState(const Value& value);
  virtual Value _convertUDState(const Value& state);
  virtual RetType getUDState(OzmoState item = OzmoState::ALL, bool returnIntState = false);

  // ---- what the models read and change ----
  std::optional<VER> _fw_ver;
  VAQDevType _ud_type = VAQDevType::DEV_MOSK_BOARD;
  // "IFFreq", "UDFreq", "RFFreq" -> {"min", "max"} in kHz; none on the
  // "DEV_UD_" types.
  std::optional<Dict> _ud_limit_dict;
  std::optional<Dict> _ud_range_dict;
  std::shared_ptr<RefRecord> _ref_internal;
  std::shared_ptr<RefRecord> _ref_external;
  std::optional<RefConfig> _ref;

 protected:
  void _initDevCmd() override;
  // The state query of the start-up: getUDState() with its defaults. A
  // model whose getUDState takes other parameters overrides this one.
  virtual RetType _initStateQuery();
  // The state query getOutputReference makes to refresh the locked source:
  // getUDState(REF_LOCK). Its record is not used. A model whose getUDState
  // takes other parameters overrides this one with its own query.
  virtual RetType _refLockStateQuery();
  // Checked access; KeyError naming what this converter does not have.
  Dict& limitDict();
  Dict& rangeDict();
  RefConfig& refConfig();

 private:
  RetType checkSupportedRef(const std::string& source_name, const Value& freq);
  RetType fillLimits(const char* entry, std::optional<Dict>& map, const char* mapName, const char* logLabel);
};

}  // namespace plvcore::vaqdev
