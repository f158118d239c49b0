// Test-only converter models, built as a module of their own and loaded by
// the registry through dlopen like the real models:
//   TestConverter     a text-command converter whose construct only runs
//                     the base's start-up;
//   TestBoxConverter  a "DEV_UD_" converter with a start-up state query of
//                     its own, as the converter box has;
//   TestUsbConverter  a converter on the USB bridge whose LO setting is one
//                     frame to the converter module (no start-up).
#include "vaqdev/registry.hpp"
#include "vaqdev/udconverter/udconverter.hpp"

namespace {

using plvcore::RetType;
using plvcore::Value;
using plvcore::vaqdev::DeviceArgs;
using plvcore::vaqdev::UDConverter;

class TestConverter : public UDConverter {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override {
    UDConverter::construct(a);
    _initDevStruct();
  }
};
PLVCORE_DEFINE_OPS(TestConverter, UDConverter) {}

class TestBoxConverter : public UDConverter {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override {
    UDConverter::construct(a);
    _initDevStruct();
  }

 protected:
  // Only the system state: a box has no reference records in the base.
  RetType _initStateQuery() override { return getUDState(plvcore::OzmoState::SYSTEM, false); }
};
PLVCORE_DEFINE_OPS(TestBoxConverter, UDConverter) {}

class TestUsbConverter : public UDConverter {
  PLVCORE_OPS()
  void construct(const DeviceArgs& a) override {
    DeviceArgs usb = a;
    usb.devinterface = plvcore::DevInterface::USB;
    UDConverter::construct(usb);
  }
  // Frame 0x0100: the LO frequency in kHz, four bytes little-endian.
  RetType _sendUDFreqCmd(const Value& freq_ud, const Value&, const Value&, bool) override {
    const auto khz = static_cast<std::uint32_t>(freq_ud.asInt());
    plvcore::Bytes frame{0x00, 0x01, static_cast<std::uint8_t>(khz & 0xFF), static_cast<std::uint8_t>((khz >> 8) & 0xFF),
                         static_cast<std::uint8_t>((khz >> 16) & 0xFF), static_cast<std::uint8_t>(khz >> 24)};
    return _sendCMD(Value(frame), plvcore::RspType::RSP_LIST);
  }
};
PLVCORE_DEFINE_OPS(TestUsbConverter, UDConverter) {}

}  // namespace

PLVCORE_DEVICE_MODULE(reg) {
  reg.add<TestConverter>("TestConverter");
  reg.add<TestBoxConverter>("TestBoxConverter");
  reg.add<TestUsbConverter>("TestUsbConverter");
}
