// A scriptable stand-in for the USB-to-SPI bridge library, with a model of
// the converter module's SPI side behind each bridge. Install it for a scope
// with ScopedBridgeLibrary; production code then finds it where it would
// find the vendor library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "comm/ft4222.hpp"

namespace plvcore::sim {

// The converter module as the bridge sees it. A write frame is acknowledged
// with F0 F0 and zeros; a read request (00 2F and zeros) is answered with
// F0 F0, the echoed command id, the return code, a reserved byte and the
// reply payload of the last command written.
class FakeConverterModule {
 public:
  // Reply payload by command id, padded with zeros or cut to the size the
  // read request asks for. A set command without an entry echoes its payload.
  std::map<std::uint16_t, Bytes> replies;
  int badWriteAcks = 0;    // the next N write acknowledgements have header 00 00
  int badReadHeaders = 0;  // the next N read acknowledgements have header 00 00
  int wrongEchoes = 0;     // the next N read acknowledgements echo command id + 1
  int shortReadAcks = 0;   // the next N read acknowledgements are cut to 4 bytes
  std::uint8_t retCode = 0;

  std::vector<Bytes> writes;                        // write frames, in order
  std::map<std::uint16_t, Bytes> lastSetPayload;    // payload of each set command

  Bytes respond(const Bytes& written);

 private:
  std::uint16_t lastCmd_ = 0;
  Bytes lastPayload_;
};

class FakeFt4222 : public ft4222::Library, public std::enable_shared_from_this<FakeFt4222> {
 public:
  struct Transfer {
    std::string serial;
    Bytes written;
    Bytes read;
    double at;  // steady-clock seconds
  };
  struct InitCall {
    std::string serial;
    ft4222::SpiMode mode;
    ft4222::SpiClock clock;
    ft4222::ClockPhase phase;
    ft4222::ClockPolarity polarity;
    ft4222::SlaveSelect ss;
  };

  // Adds a bridge to the device list with a converter module behind it.
  std::shared_ptr<FakeConverterModule> attach(const std::string& serial, const std::string& description = "Ozmo-7340",
                                              std::uint32_t location = 0);

  // The device list as createDeviceInfoList builds it.
  std::vector<ft4222::DeviceInfo> devices;
  std::optional<std::uint32_t> failEntryAt;  // getDeviceInfoDetail throws for this index
  bool failList = false;
  bool failOpen = false;
  bool failInit = false;
  bool failTransfer = false;

  std::vector<Transfer> transfers;
  std::vector<InitCall> inits;
  std::vector<std::string> opens;
  std::size_t openHandles() const { return open_.size(); }

  std::uint32_t createDeviceInfoList() override;
  ft4222::DeviceInfo getDeviceInfoDetail(std::uint32_t index) override;
  std::unique_ptr<ft4222::Handle> openBySerial(const std::string& serial) override;
  std::string describe() const override { return "<fake FT4222 library>"; }

 private:
  friend class FakeBridgeHandle;
  std::map<std::string, std::shared_ptr<FakeConverterModule>> modules_;
  std::set<std::string> open_;
  std::size_t listed_ = 0;
};

// Makes the bridge loader return `lib` for the scope; a null `lib` makes the
// library count as not present.
class ScopedBridgeLibrary {
 public:
  explicit ScopedBridgeLibrary(std::shared_ptr<ft4222::Library> lib);
  ~ScopedBridgeLibrary();
  ScopedBridgeLibrary(const ScopedBridgeLibrary&) = delete;
  ScopedBridgeLibrary& operator=(const ScopedBridgeLibrary&) = delete;
};

}  // namespace plvcore::sim
