/*
 * Serves the bridge library calls from a scripted device list. attach() adds a peer and a list
 * entry, createDeviceInfoList() fixes how many entries may be read, and openBySerial() hands out a
 * FakeBridgeHandle. That handle forwards each SPI transfer to the serial's peer and records inits
 * and transfers in the library's public vectors. Setting a fail flag makes the matching call throw
 * a RuntimeError.
 */
#include "sim/peers/fake_ft4222.hpp"

#include "core/clock.hpp"
#include "plvcore/errors.hpp"

namespace plvcore::testing {

namespace {

// The simulators keep real time: they stand for the device, not the library.
double now() { return realClock()->now(); }

}  // namespace

class FakeBridgeHandle : public ft4222::Handle {
 public:
  FakeBridgeHandle(std::shared_ptr<FakeFt4222> lib, std::string serial, std::shared_ptr<SpiPeer> peer)
      : lib_(std::move(lib)), serial_(std::move(serial)), peer_(std::move(peer)) {}
  // Closing the handle frees the serial for the next open. Until then, the handle's shared pointer
  // keeps the library alive.
  ~FakeBridgeHandle() override { lib_->open_.erase(serial_); }

  void spiMaster_Init(ft4222::SpiMode mode, ft4222::SpiClock clock, ft4222::ClockPhase phase,
                      ft4222::ClockPolarity polarity, ft4222::SlaveSelect ss) override {
    if (lib_->failInit) throw RuntimeError("SPI master init failed with status 1000");
    lib_->inits.push_back({serial_, mode, clock, phase, polarity, ss});
  }
  Bytes spiMaster_SingleReadWrite(const Bytes& data, bool /*isEndTransaction*/) override {
    if (lib_->failTransfer) throw RuntimeError("SPI single read-write failed with status 4");
    Bytes back = peer_->respond(data);
    lib_->transfers.push_back({serial_, data, back, now()});
    return back;
  }

 private:
  std::shared_ptr<FakeFt4222> lib_;
  std::string serial_;
  std::shared_ptr<SpiPeer> peer_;
};

// Attaching a serial twice replaces its peer but lists the bridge twice.
void FakeFt4222::attach(const std::string& serial, std::shared_ptr<SpiPeer> peer, const std::string& description,
                        std::uint32_t location) {
  peers_[serial] = std::move(peer);
  ft4222::DeviceInfo d;
  d.flags = 2;
  d.type = 10;
  d.id = 0x0403601C;
  d.location = location;
  d.serial = serial;
  d.description = description;
  devices.push_back(d);
}

std::uint32_t FakeFt4222::createDeviceInfoList() {
  if (failList) throw RuntimeError("device list failed with status 4");
  listed_ = devices.size();
  return static_cast<std::uint32_t>(listed_);
}

ft4222::DeviceInfo FakeFt4222::getDeviceInfoDetail(std::uint32_t index) {
  if (failEntryAt && *failEntryAt == index) throw RuntimeError("device list entry failed with status 4");
  // Only indices below the count from the last createDeviceInfoList call can be read, so bridges
  // attached later need a new listing. failEntryAt is checked before the range.
  if (index >= listed_ || index >= devices.size()) throw RuntimeError("device list entry failed with status 2");
  return devices[index];
}

std::unique_ptr<ft4222::Handle> FakeFt4222::openBySerial(const std::string& serial) {
  // Each open attempt is recorded, including those that fail.
  opens.push_back(serial);
  if (failOpen) throw RuntimeError("open " + serial + " failed with status 2");
  auto it = peers_.find(serial);
  if (it == peers_.end()) throw RuntimeError("open " + serial + " failed with status 2");
  // A bridge is open once at a time, as the real device is.
  if (open_.count(serial)) throw RuntimeError("open " + serial + " failed with status 3");
  open_.insert(serial);
  // shared_from_this requires the FakeFt4222 itself to be owned by a shared_ptr.
  return std::make_unique<FakeBridgeHandle>(shared_from_this(), serial, it->second);
}

ft4222::LibraryLoader bridgeLoader(std::shared_ptr<ft4222::Library> lib) {
  return [lib = std::move(lib)]() -> std::shared_ptr<ft4222::Library> {
    if (!lib) throw LibraryNotFound("FT4222 library not found");
    return lib;
  };
}

}  // namespace plvcore::testing
