// PLVCoreService: the one object an application creates. It keeps the
// working directories, scans, creates and releases devices by serial number
// and forwards every other operation to the device of the serial number
// given first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plvcore/ops.hpp"
#include "plvcore/ret_type.hpp"
#include "plvcore/value.hpp"
#include "plvcore/version.hpp"

namespace plvcore {

namespace vaqdev {
class Device;
}
class ICommService;
class Logger;

// The service's saved state for a web back end: the fields, with shared
// device objects. Nothing is serialised.
struct ServiceState;
// The pieces a service builds its communication service and devices with
// (defined with the library's internals; applications leave it out).
struct ServiceRuntime;

class PLVCoreService : public Invocable {
 public:
  explicit PLVCoreService(Callable web_callback = {}, std::optional<std::string> web_client_id = std::nullopt,
                          std::optional<std::string> working_root = std::nullopt,
                          std::shared_ptr<const ServiceRuntime> runtime = nullptr);
  ~PLVCoreService() override;
  PLVCoreService(const PLVCoreService&) = delete;
  PLVCoreService& operator=(const PLVCoreService&) = delete;

  // ---- service operations ----
  RetType scanDevices(DevInterface interface = DevInterface::LAN, Callable callback = {},
                      std::vector<std::string> keepDevs = {});
  RetType getScanInfo(std::optional<std::string> sn = std::nullopt, ScanFilter filter = ScanFilter::ALL);
  RetType initDev(const std::string& sn, const std::string& address = "", std::int64_t dev_type = -1);
  RetType DeInitDev(const std::string& sn);
  bool running() const;
  std::string version() const;
  RetType queryPLVCoreVer() const;
  void _setWebCallback(Callable web_callback);
  RetType setRootDirectory(std::optional<std::string> base_dir = std::nullopt, const std::string& files_dir_name = "files",
                           const std::string& log_dir_name = "plv_core_log");
  RetType getRootDirectory() const;
  std::shared_ptr<ServiceState> getstate();
  void setstate(const std::shared_ptr<ServiceState>& state);
  void dealloc();

  // ---- calls by name ----
  static const OpTable& classOps();
  const OpTable& opTable() const override { return classOps(); }
  // The service's own names; every other name is forwarded to a device.
  Value invoke(std::string_view name, Args args) override;
  // Forwarding of a device operation (the serial number first).
  Value forward(std::string_view name, Args args);
  // Convenience: call(name, ordered values..., kw).
  Value call(std::string_view name, Args args) { return invoke(name, std::move(args)); }

  // ---- embedding and tests ----
  // Replaces the communication service (local mode).
  void setCommService(std::shared_ptr<ICommService> comm);
  bool hasCommService() const;
  std::shared_ptr<vaqdev::Device> device(const std::string& sn) const;
  std::vector<std::string> deviceSerials() const;
  std::string loggerName() const;

  // The interfaces of `interface` that a local scan can reach on this
  // machine. USB is left out when the USB-to-SPI bridge's vendor library,
  // which is not shipped, cannot be found (the file named by
  // PLVCORE_FT4222_LIB, else libft4222.so and then libft4222.so.1 on the
  // loader's path). A library that is there but cannot be used keeps USB
  // in, so that the scan reports why.
  static DevInterface scannableInterfaces(DevInterface interface);

  // Private operation of the scan, exposed for its tests: parses scan records
  // into the scan table and rewrites the list into normalised records.
  Dict parseScanedResult(List& dev_list);

 private:
  bool createDirectory(const std::string& directory);
  std::unique_ptr<ServiceState> s_;
};

}  // namespace plvcore
