// A scriptable stand-in for the USB-to-SPI bridge library, with a model of
// the converter module's SPI side behind each bridge. Hand it to the
// scanner, the connection or the service with bridgeLoader().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "comm/ft4222.hpp"

namespace plvcore::testing {

// What sits on the SPI side of a bridge: answers every transfer with the
// bytes clocked back. The family simulators (e.g. the converter module)
// implement it.
class SpiPeer {
 public:
  virtual ~SpiPeer() = default;
  virtual Bytes respond(const Bytes& written) = 0;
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

  // Adds a bridge to the device list with `peer` behind it.
  void attach(const std::string& serial, std::shared_ptr<SpiPeer> peer, const std::string& description,
              std::uint32_t location = 0);
  // The same with a new peer of type `Peer`, which is returned for scripting.
  template <class Peer>
  std::shared_ptr<Peer> attach(const std::string& serial, const std::string& description, std::uint32_t location = 0) {
    auto peer = std::make_shared<Peer>();
    attach(serial, peer, description, location);
    return peer;
  }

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
  std::map<std::string, std::shared_ptr<SpiPeer>> peers_;
  std::set<std::string> open_;
  std::size_t listed_ = 0;
};

// A bridge library loader that gives `lib`; with a null `lib` the library
// counts as not present (LibraryNotFound).
ft4222::LibraryLoader bridgeLoader(std::shared_ptr<ft4222::Library> lib);

}  // namespace plvcore::testing
