/*
 * Binds the vendor bridge library at run time: loadVendorLibrary opens it, takes the device-list,
 * open, close and SPI entry points from it or from a separate low-level library, and wraps them in
 * VendorLibrary. One VendorApi holding the libraries and function pointers is shared by that
 * library object and by each VendorHandle it opens, so it lives as long as any of them. check
 * turns every nonzero status into a RuntimeError.
 */
#include "comm/ft4222.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

#include "core/dynlib.hpp"
#include "plvcore/errors.hpp"

namespace plvcore::ft4222 {

// Renders a dict-like line; the serial and description go through quoteText.
std::string deviceInfoText(const DeviceInfo& d) {
  return "{'flags': " + std::to_string(d.flags) + ", 'type': " + std::to_string(d.type) +
         ", 'id': " + std::to_string(d.id) + ", 'location': " + std::to_string(d.location) +
         ", 'serial': " + quoteText(d.serial) + ", 'description': " + quoteText(d.description) + "}";
}

namespace {

// The entry points of the vendor library, declared from their documented
// calling conventions: 32-bit status (0 is success), opaque handle.
using Status = std::uint32_t;
using DevHandle = void*;
using FnCreateDeviceInfoList = Status (*)(std::uint32_t* count);
using FnGetDeviceInfoDetail = Status (*)(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type,
                                         std::uint32_t* id, std::uint32_t* location, char* serial,
                                         char* description, DevHandle* handle);
using FnOpenEx = Status (*)(void* arg, std::uint32_t flags, DevHandle* handle);
using FnClose = Status (*)(DevHandle handle);
using FnSpiMasterInit = Status (*)(DevHandle handle, int mode, int clock, int polarity, int phase,
                                   std::uint8_t slaveSelect);
using FnSpiMasterSingleReadWrite = Status (*)(DevHandle handle, std::uint8_t* readBuffer,
                                              std::uint8_t* writeBuffer, std::uint16_t size,
                                              std::uint16_t* transferred, int isEndTransaction);
using FnUnInitialize = Status (*)(DevHandle handle);

// Tells openEx that its first argument is a serial-number string.
constexpr std::uint32_t OPEN_BY_SERIAL_NUMBER = 1;

struct VendorApi {
  explicit VendorApi(DynLib l) : lib(std::move(l)) {}
  DynLib lib;
  std::optional<DynLib> d2xx;  // a separate low-level library, when the functions are not in `lib`
  FnCreateDeviceInfoList createDeviceInfoList = nullptr;
  FnGetDeviceInfoDetail getDeviceInfoDetail = nullptr;
  FnOpenEx openEx = nullptr;
  FnClose close = nullptr;
  FnSpiMasterInit spiMasterInit = nullptr;
  FnSpiMasterSingleReadWrite spiMasterSingleReadWrite = nullptr;
  FnUnInitialize unInitialize = nullptr;
};

void check(Status st, const char* what) {
  if (st != 0) throw RuntimeError(std::string(what) + " failed with status " + std::to_string(st));
}

class VendorHandle : public Handle {
 public:
  VendorHandle(std::shared_ptr<VendorApi> api, DevHandle h) : api_(std::move(api)), h_(h) {}
  // A null handle is skipped; the statuses of both calls are ignored.
  ~VendorHandle() override {
    if (h_) {
      api_->unInitialize(h_);
      api_->close(h_);
    }
  }
  void spiMaster_Init(SpiMode mode, SpiClock clock, ClockPhase phase, ClockPolarity polarity,
                      SlaveSelect ss) override {
    // The vendor call takes polarity before phase, the reverse of this method's parameter order.
    check(api_->spiMasterInit(h_, static_cast<int>(mode), static_cast<int>(clock), static_cast<int>(polarity),
                              static_cast<int>(phase), static_cast<std::uint8_t>(ss)),
          "SPI master init");
  }
  Bytes spiMaster_SingleReadWrite(const Bytes& data, bool isEndTransaction) override {
    // The vendor size parameter is 16 bits wide, so 65536 bytes would wrap to 0.
    if (data.size() > 0xFFFF) throw ValueError("SPI transfer longer than 65535 bytes");
    Bytes out(data.size());
    // A copy, because the vendor call takes a non-const write buffer.
    Bytes in(data);
    std::uint16_t done = 0;
    check(api_->spiMasterSingleReadWrite(h_, out.data(), in.data(), static_cast<std::uint16_t>(data.size()), &done,
                                         isEndTransaction ? 1 : 0),
          "SPI single read-write");
    // A short transfer counts as a failure too, for example 3 of 4 bytes.
    if (done != data.size())
      throw RuntimeError("SPI single read-write transferred " + std::to_string(done) + " of " +
                         std::to_string(data.size()) + " bytes");
    return out;
  }

 private:
  std::shared_ptr<VendorApi> api_;
  DevHandle h_;
};

class VendorLibrary : public Library {
 public:
  explicit VendorLibrary(std::shared_ptr<VendorApi> api) : api_(std::move(api)) {}
  std::uint32_t createDeviceInfoList() override {
    std::uint32_t n = 0;
    check(api_->createDeviceInfoList(&n), "device list");
    return n;
  }
  DeviceInfo getDeviceInfoDetail(std::uint32_t index) override {
    DeviceInfo d;
    char serial[64] = {};
    char desc[128] = {};
    DevHandle h = nullptr;
    // The handle that the entry returns is not used; only the descriptive fields are kept.
    check(api_->getDeviceInfoDetail(index, &d.flags, &d.type, &d.id, &d.location, serial, desc, &h),
          "device list entry");
    // Forcing the last byte to zero caps an unterminated serial at 63 characters and a description
    // at 127.
    serial[sizeof serial - 1] = '\0';
    desc[sizeof desc - 1] = '\0';
    d.serial = serial;
    d.description = desc;
    return d;
  }
  std::unique_ptr<Handle> openBySerial(const std::string& serial) override {
    DevHandle h = nullptr;
    // A copy, since openEx takes a non-const pointer to the serial.
    std::string arg = serial;
    // The temporary message string lives until check returns, so its c_str stays valid.
    check(api_->openEx(arg.data(), OPEN_BY_SERIAL_NUMBER, &h), ("open " + serial).c_str());
    return std::make_unique<VendorHandle>(api_, h);
  }
  std::string describe() const override { return "<FT4222 library '" + api_->lib.path() + "'>"; }

 private:
  std::shared_ptr<VendorApi> api_;
};

// Tries the main library first with find, which gives null instead of failing, then the separate
// library when it was loaded. Otherwise the main library's symbol() lookup decides, so a missing
// entry is reported against that library.
template <class Fn>
Fn findSymbol(const VendorApi& api, const char* name) {
  if (void* p = api.lib.find(name)) return reinterpret_cast<Fn>(p);
  if (api.d2xx) return api.d2xx->symbol<Fn>(name);
  return api.lib.symbol<Fn>(name);
}

}  // namespace

std::shared_ptr<Library> loadVendorLibrary() {
  std::vector<std::string> names;
  // A non-empty environment value is the only name tried; otherwise the two default names go to
  // openFirst.
  if (const char* env = std::getenv("PLVCORE_FT4222_LIB"); env && *env)
    names.emplace_back(env);
  else
    names = {"libft4222.so", "libft4222.so.1"};

  // Only an absent library counts as "not found"; one that is there but
  // cannot be used is a failure of its own kind (RuntimeError), so that a
  // broken installation is not reported as a missing one.
  try {
    auto api = std::make_shared<VendorApi>(DynLib::openFirst(names));
    // The low-level device calls may live in a library of their own.
    if (!api->lib.find("FT_OpenEx")) {
      try {
        api->d2xx.emplace("libftd2xx.so");
      } catch (const DynLibError& e) {
        if (e.reason() != DynLibFailure::MissingFile) throw;
      }
    }
    api->createDeviceInfoList = findSymbol<FnCreateDeviceInfoList>(*api, "FT_CreateDeviceInfoList");
    api->getDeviceInfoDetail = findSymbol<FnGetDeviceInfoDetail>(*api, "FT_GetDeviceInfoDetail");
    api->openEx = findSymbol<FnOpenEx>(*api, "FT_OpenEx");
    api->close = findSymbol<FnClose>(*api, "FT_Close");
    api->spiMasterInit = findSymbol<FnSpiMasterInit>(*api, "FT4222_SPIMaster_Init");
    api->spiMasterSingleReadWrite = findSymbol<FnSpiMasterSingleReadWrite>(*api, "FT4222_SPIMaster_SingleReadWrite");
    api->unInitialize = findSymbol<FnUnInitialize>(*api, "FT4222_UnInitialize");
    return std::make_shared<VendorLibrary>(std::move(api));
  } catch (const DynLibError& e) {
    // An absent file becomes LibraryNotFound; every other load or lookup failure becomes
    // RuntimeError.
    if (e.reason() == DynLibFailure::MissingFile)
      throw LibraryNotFound(std::string("FT4222 library not found: ") + e.what());
    throw RuntimeError(std::string("FT4222 library unusable: ") + e.what());
  }
}

std::shared_ptr<Library> loadLibrary(const LibraryLoader& loader) { return loader ? loader() : loadVendorLibrary(); }

}  // namespace plvcore::ft4222
