// Base class of every device: identity, connection, command table and the
// command path in local and web mode.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "comm/dev_connection.hpp"
#include "core/logging.hpp"
#include "vaqdev/device_runtime.hpp"
#include "plvcore/ops.hpp"
#include "plvcore/ret_type.hpp"

namespace plvcore::vaqdev {

struct DeviceArgs {
  std::string sn;
  std::string address;
  std::int64_t devtype = 0;
  Callable web_callback;  // empty in local mode
  std::optional<std::string> web_client_id;
  DevInterface devinterface = DevInterface::LAN;
  // Handed on by the service that makes the device.
  DeviceRuntime runtime;
};

// One entry of the command table: the command (text or bytes) and how its
// reply is decoded.
struct CmdEntry {
  Value cmd;
  RspType rsp = RspType::RSP_NONE;
};

class Device : public Invocable {
 public:
  Device() = default;
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Second construction phase; derived classes call their parent's first.
  // Builds the logger and the command table, then opens the connection in
  // local mode. Throws when the device cannot be made.
  virtual void construct(const DeviceArgs& a);

  PLVCORE_OPS()
  // Class operations first, then the command-table entries.
  bool hasOperation(std::string_view name) const override;
  Value invoke(std::string_view name, Args args) override;

  // Sends a command in local mode through the connection, in web mode
  // through the web callback. `trace` false keeps the command out of the
  // debug traffic lines.
  virtual RetType _sendCMD(const Value& cmd, RspType rspType = RspType::RSP_NONE, bool trace = true);
  // Sends the command-table entry `key`, with an optional argument joined
  // to its text (ints in decimal, bools as 1/0, floats in shortest text; see
  // joinArgument).
  RetType _invoke(const std::string& key);
  RetType invokeCmd(const std::string& key, const Value& argument);

  virtual RetType queryFWVer();
  virtual RetType queryHWVer();
  bool _checkState(DevInitState state) const;
  // (module path, class name) of this object's class.
  Value _getCurrentDevClassInfo() const;
  // The base start-up: reaches ST_INIT_OK, unless in local mode the
  // device's own link never opened (ERROR_INIT_OBJECT with the link's reason).
  virtual RetType _instanceInit();
  virtual void _setWebCallback(Callable callback);

  // The class name the registry made this object under (set by the factory).
  const std::string& className() const { return className_; }
  void setClassInfo(std::string modulePath, std::string className);

  std::string sn;
  std::string address;
  std::int64_t devtype = 0;
  Logger _logger;
  Callable _web_callback;
  std::optional<std::string> _web_client_id;
  DevInterface _dev_interface = DevInterface::LAN;
  std::unique_ptr<DevConnection> connection;
  std::map<std::string, CmdEntry, std::less<>> _cmd_list;
  std::string _cmd_ending;
  std::string _endian = "little";
  DevInitState _dev_state = DevInitState::ST_COMM;
  bool _dfu_support = false;

  // The static-address query of the base command table (`_queryStaticIP`),
  // for models that send it without keeping the entry.
  static constexpr const char* kQueryStaticIPCmd = "QUERY_STATIC_IP";
  static constexpr RspType kQueryStaticIPRsp = RspType::RSP_STRING;

  // Text joined to a command for an argument value.
  static std::string argumentText(const Value& v);
  // The wire text of an entry with an argument: the entry alone for an empty
  // argument; directly after an entry ending in "_", ":" or a blank; after
  // one blank otherwise.
  static std::string joinArgument(const std::string& text, const std::string& argument);

  // The run-time pieces the service handed over; the clock is never null.
  const DeviceRuntime& runtime() const { return runtime_; }
  Clock& clock() const { return *runtime_.clock; }
  // Relay texts for the web back end ("disconnect", "conn_param:N",
  // "connect:ADDR:IFACE") never get the command ending.
  static bool isRelayCommand(const Value& cmd);

 protected:
  virtual void _initDevCmd();
  // Logger name of the device; the serial number by default.
  virtual std::string loggerName() const;

 private:
  std::string modulePath_;
  std::string className_;
  DeviceRuntime runtime_;
};

using DevicePtr = std::shared_ptr<Device>;

}  // namespace plvcore::vaqdev
