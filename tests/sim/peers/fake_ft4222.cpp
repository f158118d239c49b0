#include "sim/fake_ft4222.hpp"

#include <chrono>

#include "plvcore/errors.hpp"

namespace plvcore::sim {

namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Bytes FakeConverterModule::respond(const Bytes& w) {
  if (w.size() >= 2 && w[0] == 0x00 && w[1] == 0x2F) {
    Bytes out(w.size(), 0x00);
    if (out.size() <= 2) {
      // The bare read header the connection sends when it opens: only the
      // acknowledgement header comes back, and no scripted fault is used up.
      for (auto& b : out) b = 0xF0;
      return out;
    }
    bool badHeader = badReadHeaders > 0 && badReadHeaders--;
    out[0] = out[1] = badHeader ? 0x00 : 0xF0;
    std::uint16_t echo = lastCmd_;
    if (wrongEchoes > 0) {
      --wrongEchoes;
      echo = static_cast<std::uint16_t>(echo + 1);
    }
    if (out.size() > 2) out[2] = static_cast<std::uint8_t>(echo & 0xFF);
    if (out.size() > 3) out[3] = static_cast<std::uint8_t>(echo >> 8);
    if (out.size() > 4) out[4] = retCode;
    Bytes payload;
    if (auto it = replies.find(lastCmd_); it != replies.end())
      payload = it->second;
    else if ((lastCmd_ & 0x1000) == 0)
      payload = lastPayload_;
    for (std::size_t i = 6; i < out.size() && i - 6 < payload.size(); ++i) out[i] = payload[i - 6];
    if (shortReadAcks > 0) {
      --shortReadAcks;
      out.resize(std::min<std::size_t>(out.size(), 4));
    }
    return out;
  }
  writes.push_back(w);
  lastCmd_ = static_cast<std::uint16_t>(w.empty() ? 0 : w[0] | (w.size() > 1 ? w[1] << 8 : 0));
  lastPayload_.assign(w.size() > 2 ? w.begin() + 2 : w.end(), w.end());
  if ((lastCmd_ & 0x1000) == 0) lastSetPayload[lastCmd_] = lastPayload_;
  Bytes out(w.size(), 0x00);
  bool bad = badWriteAcks > 0 && badWriteAcks--;
  for (std::size_t i = 0; i < 2 && i < out.size(); ++i) out[i] = bad ? 0x00 : 0xF0;
  return out;
}

class FakeBridgeHandle : public ft4222::Handle {
 public:
  FakeBridgeHandle(std::shared_ptr<FakeFt4222> lib, std::string serial, std::shared_ptr<FakeConverterModule> module)
      : lib_(std::move(lib)), serial_(std::move(serial)), module_(std::move(module)) {}
  ~FakeBridgeHandle() override { lib_->open_.erase(serial_); }

  void spiMaster_Init(ft4222::SpiMode mode, ft4222::SpiClock clock, ft4222::ClockPhase phase,
                      ft4222::ClockPolarity polarity, ft4222::SlaveSelect ss) override {
    if (lib_->failInit) throw RuntimeError("SPI master init failed with status 1000");
    lib_->inits.push_back({serial_, mode, clock, phase, polarity, ss});
  }
  Bytes spiMaster_SingleReadWrite(const Bytes& data, bool /*isEndTransaction*/) override {
    if (lib_->failTransfer) throw RuntimeError("SPI single read-write failed with status 4");
    Bytes back = module_->respond(data);
    lib_->transfers.push_back({serial_, data, back, now()});
    return back;
  }

 private:
  std::shared_ptr<FakeFt4222> lib_;
  std::string serial_;
  std::shared_ptr<FakeConverterModule> module_;
};

std::shared_ptr<FakeConverterModule> FakeFt4222::attach(const std::string& serial, const std::string& description,
                                                        std::uint32_t location) {
  auto m = std::make_shared<FakeConverterModule>();
  modules_[serial] = m;
  ft4222::DeviceInfo d;
  d.flags = 2;
  d.type = 10;
  d.id = 0x0403601C;
  d.location = location;
  d.serial = serial;
  d.description = description;
  devices.push_back(d);
  return m;
}

std::uint32_t FakeFt4222::createDeviceInfoList() {
  if (failList) throw RuntimeError("device list failed with status 4");
  listed_ = devices.size();
  return static_cast<std::uint32_t>(listed_);
}

ft4222::DeviceInfo FakeFt4222::getDeviceInfoDetail(std::uint32_t index) {
  if (failEntryAt && *failEntryAt == index) throw RuntimeError("device list entry failed with status 4");
  if (index >= listed_ || index >= devices.size()) throw RuntimeError("device list entry failed with status 2");
  return devices[index];
}

std::unique_ptr<ft4222::Handle> FakeFt4222::openBySerial(const std::string& serial) {
  opens.push_back(serial);
  if (failOpen) throw RuntimeError("open " + serial + " failed with status 2");
  auto it = modules_.find(serial);
  if (it == modules_.end()) throw RuntimeError("open " + serial + " failed with status 2");
  // A bridge is open once at a time, as the real device is.
  if (open_.count(serial)) throw RuntimeError("open " + serial + " failed with status 3");
  open_.insert(serial);
  return std::make_unique<FakeBridgeHandle>(shared_from_this(), serial, it->second);
}

ScopedBridgeLibrary::ScopedBridgeLibrary(std::shared_ptr<ft4222::Library> lib) {
  ft4222::setLibraryLoader([lib]() -> std::shared_ptr<ft4222::Library> {
    if (!lib) throw LibraryNotFound("FT4222 library not found");
    return lib;
  });
}

ScopedBridgeLibrary::~ScopedBridgeLibrary() { ft4222::setLibraryLoader(nullptr); }

}  // namespace plvcore::sim
