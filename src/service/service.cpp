/*
 * Runs a device-management service: it sets up a working directory tree and logger, keeps a table
 * of scanned devices and a list of opened devices keyed by serial number, and answers calls by
 * name. Names in the operation table run here, and any other name is forwarded to the opened
 * device whose serial is the first argument. Construction must finish, which is marked by
 * `complete`, before scanning, opening or releasing devices works. The usual order is scanDevices
 * to fill the scan table, initDev to open a device from it (or from a given address), forwarded
 * calls, then DeInitDev. The whole state can be copied out and put back through the saved-state
 * operations.
 */
#include "plvcore/service.hpp"

#include <filesystem>
#include <iostream>

#include "comm/comm_service_iface.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/utils.hpp"
#include "service/service_runtime.hpp"
#include "vaqdev/registry.hpp"
#ifdef PLVCORE_HAVE_COMM
#include "comm/connection_factory.hpp"
#include "comm/ft4222.hpp"
#include "comm/vaq_comm_service.hpp"
#endif

namespace fs = std::filesystem;

namespace plvcore {

using vaqdev::Device;
using vaqdev::DevicePtr;

// One scan-table row: where the device is reached, its numeric type, and whether the scan marked
// it as in firmware-update mode.
struct ScanEntry {
  std::string address;
  std::int64_t devType = 0;
  bool dfu = false;
};

// Shared by every method; copying it copies the device and communication pointers, so a copy and
// the original reach the same device objects.
struct ServiceState {
  // Set true only at the end of a successful construction, and false again by dealloc.
  bool running = false;
  std::string working_root;
  std::string files_dir;
  std::string log_dir;
  Logger logger;
  Callable web_callback;
  std::optional<std::string> web_client_id;
  std::shared_ptr<ICommService> comm;
  ServiceRuntime runtime;
  // Replaced as a whole by each scan that yields records; keys are unique because they come from a
  // dictionary.
  std::vector<std::pair<std::string, ScanEntry>> scan_info;
  // Kept in opening order; initDev keeps at most one entry per serial.
  std::vector<std::pair<std::string, DevicePtr>> deviceList;
  // False while construction stopped early: only the queries that need no
  // logger and no table work then.
  bool complete = false;
};

namespace {

// Absolute form without normalising: the current directory joined with the
// path; "." parts and repeated separators are dropped, ".." and links kept.
std::string absoluteText(const std::string& p) {
  fs::path path(p);
  fs::path joined = path.is_absolute() ? path : fs::current_path() / path;
  std::string out;
  for (const auto& part : joined) {
    std::string s = part.string();
    // An absolute path iterates as an empty root name, then "/", then its parts; skipping "/"
    // keeps it from being doubled.
    if (s == "/") continue;
    // An empty part comes from a trailing separator; with current directory "/w", "a/./b/" gives
    // "/w", "a", ".", "b", "" and ends as "/w/a/b".
    if (s.empty() || s == ".") continue;
    out += "/" + s;
  }
  // Only a path that is the root alone drops every part.
  return out.empty() ? "/" : out;
}

std::string joinPath(const std::string& base, const std::string& name) {
  // If `name` is absolute, the standard path join keeps `name` and drops `base`.
  return absoluteText((fs::path(base) / fs::path(name)).string());
}

// Builds the same serial to (address, type, dfu) shape that parseScanedResult returns, so both
// tables read alike.
Value scanTableValue(const std::vector<std::pair<std::string, ScanEntry>>& entries) {
  Dict d;
  for (const auto& [sn, e] : entries) d.set(Value(sn), Value::tuple({Value(e.address), Value(e.devType), Value(e.dfu)}));
  return Value(std::move(d));
}

// Linear search returning the first match; the pointer is valid only while the vector is
// unchanged.
const std::pair<std::string, ScanEntry>* findScan(const std::vector<std::pair<std::string, ScanEntry>>& t,
                                                  const std::string& sn) {
  for (const auto& e : t)
    if (e.first == sn) return &e;
  return nullptr;
}

}  // namespace

// ---- construction ----------------------------------------------------------

PLVCoreService::PLVCoreService(Callable web_callback, std::optional<std::string> web_client_id,
                               std::optional<std::string> working_root,
                               std::shared_ptr<const ServiceRuntime> runtime)
    : s_(std::make_unique<ServiceState>()) {
  auto& s = *s_;
  s.running = false;
  // The caller's runtime is copied, then any hooks it left empty get defaults below.
  if (runtime) s.runtime = *runtime;
  if (!s.runtime.device.clock) s.runtime.device.clock = realClock();
#ifdef PLVCORE_HAVE_COMM
  if (!s.runtime.device.makeConnection) s.runtime.device.makeConnection = connectionMaker();
  if (!s.runtime.makeComm) s.runtime.makeComm = [] { return std::make_shared<VAQCommService>(); };
#endif
  s.working_root = absoluteText(working_root ? *working_root : fs::current_path().string());
  s.files_dir = joinPath(s.working_root, "files");
  s.log_dir = joinPath(s.working_root, "plv_core_log");
  // Each early return leaves `complete` false and the logger unset, so only the plain queries work
  // on such an object.
  if (!createDirectory(s.files_dir)) return;
  if (!createDirectory(s.log_dir)) return;
  try {
    Utils::_initRoot(s.working_root, s.files_dir, s.log_dir);
  } catch (const ValueError& e) {
    std::cout << "Error setting root directories: " << e.what() << std::endl;
    return;
  }
  // Logging setup is applied before the logger is fetched, so the logger picks it up.
  VAQLogging().applyLogger();
  // A non-empty client id gives a logger tagged with that user; an empty one counts as no id.
  if (web_client_id && !web_client_id->empty())
    s.logger = getLoggerWithUser("PLVCoreServiceJson", *web_client_id);
  else
    s.logger = getLogger("PLVCoreService");
  s.web_callback = std::move(web_callback);
  s.web_client_id = std::move(web_client_id);
  s.logger.info(std::string("========= PLVService v") + packageVersion() + " - " + (s.web_callback ? "web" : "local") +
                " =========");
  s.logger.info("Working Root directory: " + s.working_root);
  s.logger.info("Files        directory: " + s.files_dir);
  s.logger.info("Log file     directory: " + s.log_dir);
  // Set only after directories, roots and logger are in place.
  s.running = true;
  s.logger.info("Init successfully");
  // Local mode scans through the communication service; devices open their
  // own links through the runtime's connection maker in either mode.
  if (!s.web_callback && s.runtime.makeComm) s.comm = s.runtime.makeComm();
  s.scan_info.clear();
  s.deviceList.clear();
  s.complete = true;
}

namespace {
// Throws rather than returning a RetType, so callers of the guarded methods see an exception on an
// incomplete service.
void requireComplete(const ServiceState& s) {
  if (!s.complete) throw RuntimeError("the service did not finish its construction");
}
}  // namespace

// Reports failure on stdout, not through the logger, because during construction it runs before
// any logger exists.
bool PLVCoreService::createDirectory(const std::string& directory) {
  std::error_code ec;
  bool ok = true;
  try {
    fs::create_directories(directory, ec);
    // Success needs both no error reported and a directory at the path afterwards.
    if (ec || !fs::is_directory(directory)) ok = false;
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    std::cout << "Wrong permission to create " << absoluteText(directory)
              << "! please check your permission -> init failed" << std::endl;
  }
  return ok;
}

PLVCoreService::~PLVCoreService() {
  if (!s_) return;
  try {
    s_->logger.debug("DeInit PLVCore Service");
    std::vector<std::string> sns;
    // Serials are copied first because DeInitDev erases from deviceList, which would break a live
    // loop over it.
    for (const auto& d : s_->deviceList) sns.push_back(d.first);
    for (const auto& sn : sns) DeInitDev(sn);
  } catch (...) {
    // A failure ends the release; the remaining devices go with the object.
  }
}

// ---- operation table ----------------------------------------------------------

const OpTable& PLVCoreService::classOps() {
  // Built once on first use; every service object shares it.
  static const OpTable t = [] {
    OpTable o;
    // Defaults: LAN interface, no callback (a local scan) and no devices kept.
    o.def("scanDevices", &PLVCoreService::scanDevices,
          {arg("interface", Value(DevInterface::LAN)), arg("callback", Value()), arg("keepDevs", Value(List{}))});
    o.def("getScanInfo", &PLVCoreService::getScanInfo, {arg("sn", Value()), arg("filter", Value(ScanFilter::ALL))});
    // An empty address makes initDev look the serial up in the scan table, and then dev_type is
    // not used.
    o.def("initDev", &PLVCoreService::initDev, {arg("sn"), arg("address", Value("")), arg("dev_type", Value(-1))});
    o.def("DeInitDev", &PLVCoreService::DeInitDev, {arg("sn")});
    o.def("running", &PLVCoreService::running);
    o.def("version", &PLVCoreService::version);
    o.def("queryPLVCoreVer", &PLVCoreService::queryPLVCoreVer);
    o.def("_setWebCallback", &PLVCoreService::_setWebCallback, {arg("web_callback")});
    o.def("setRootDirectory", &PLVCoreService::setRootDirectory,
          {arg("base_dir", Value()), arg("files_dir_name", Value("files")), arg("log_dir_name", Value("plv_core_log"))});
    o.def("getRootDirectory", &PLVCoreService::getRootDirectory);
    o.defRaw("__getstate__", [](Invocable& self, Args& args) -> Value {
      bindArguments("__getstate__", {}, args);
      auto st = dynamic_cast<PLVCoreService&>(self).getstate();
      return Value(Opaque{"ServiceState", st});
    });
    o.defRaw("__setstate__", [](Invocable& self, Args& args) -> Value {
      auto bound = bindArguments("__setstate__", {arg("state")}, args);
      const auto& obj = bound[0].asObject();
      // The type name is checked first so the static cast below only ever sees a saved service
      // state.
      if (obj.typeName != "ServiceState") throw TypeError("__setstate__() expects a saved service state");
      dynamic_cast<PLVCoreService&>(self).setstate(std::static_pointer_cast<ServiceState>(obj.ptr));
      return Value();
    });
    // Only clears the running flag; devices stay open.
    o.defRaw("__dealloc__", [](Invocable& self, Args& args) -> Value {
      bindArguments("__dealloc__", {}, args);
      dynamic_cast<PLVCoreService&>(self).dealloc();
      return Value();
    });
    return o;
  }();
  return t;
}

Value PLVCoreService::invoke(std::string_view name, Args args) {
  // Local operations win; every other name is taken as a device operation.
  if (opTable().has(name)) return Invocable::invoke(name, std::move(args));
  return forward(name, std::move(args));
}

// ---- forwarding ----------------------------------------------------------------

Value PLVCoreService::forward(std::string_view name, Args args) {
  auto& s = *s_;
  const std::string op(name);
  // A service whose construction stopped early has no logger, so forwarding raises here rather
  // than returning a RetType.
  if (!s.logger) throw RuntimeError("the service did not finish its construction");
  if (s.logger.debugEnabled())
    s.logger.debug("Calling func: '" + op + "()' with " + Value(args.pos).repr() + " and " + Value(args.kw).repr());
  try {
    Value snValue;
    Args pass;
    // Example: pos ["S1", 5] with kw {unit: 1} looks up "S1" and the device gets pos [5] and kw
    // {unit: 1}; a named `sn` is dropped here.
    if (!args.pos.empty()) {
      // The serial number is the first ordered value; the other ordered
      // values and every named value but `sn` go on to the device.
      snValue = args.pos.front();
      pass.pos.assign(std::make_move_iterator(args.pos.begin() + 1), std::make_move_iterator(args.pos.end()));
      for (auto& [k, v] : args.kw)
        if (!(k == Value("sn"))) pass.kw.set(k, v);
    } else if (!args.kw.empty()) {
      if (auto* v = args.kw.find(Value("sn"))) snValue = *v;
      args.kw.erase(Value("sn"));
      pass.kw = std::move(args.kw);
    } else {
      RetType r(RetCode::ERROR_GET_SN,
                "Invalid parameter: parameters is empty, please input device sn or check this function exists or not");
      s.logger.error(*r.RetMsg);
      return Value(r);
    }
    DevicePtr dev;
    // Only a text serial can match an opened device.
    if (snValue.isText())
      for (const auto& d : s.deviceList)
        if (d.first == snValue.asText()) dev = d.second;
    if (!dev) {
      RetType r(RetCode::ERROR_GET_SN, "Can not find sn: " + snValue.str());
      s.logger.error(*r.RetMsg);
      return Value(r);
    }
    if (!dev->hasOperation(op)) {
      RetType r(RetCode::ERROR_METHOD_NOT_FOUND, "Device not support func: '" + op + "'");
      s.logger.error(*r.RetMsg);
      return Value(r);
    }
    // From here on every failure, including one thrown by the device, is returned as an ERROR
    // RetType rather than raised.
    return dev->invoke(op, std::move(pass));
  } catch (const std::exception& e) {
    RetType r(RetCode::ERROR, "Exception from calling: " + op);
    s.logger.exception(*r.RetMsg, e);
    return Value(r);
  } catch (...) {
    RetType r(RetCode::ERROR, "Exception from calling: " + op);
    s.logger.error(*r.RetMsg + " (unknown failure)");
    return Value(r);
  }
}

// ---- scan ------------------------------------------------------------------------

RetType PLVCoreService::scanDevices(DevInterface interface, Callable callback, std::vector<std::string> keepDevs) {
  auto& s = *s_;
  requireComplete(s);
  std::vector<std::string> sns;
  // Copied for the same reason as in the destructor: DeInitDev erases entries.
  for (const auto& d : s.deviceList) sns.push_back(d.first);
  for (const auto& sn : sns) {
    // keepDevs is honoured only when scanning through a callback; a local scan releases every
    // opened device.
    if (callback && std::find(keepDevs.begin(), keepDevs.end(), sn) != keepDevs.end()) continue;
    DeInitDev(sn);
  }
  RetType r;
  if (callback) {
    // The callback receives the positional values (SCAN_NORMAL, interface) and must return a
    // RetType record.
    Value v = callback(Args{List{Value(ScanMode::SCAN_NORMAL), Value(interface)}});
    if (!v.isRecord()) throw TypeError("scan callback must return a RetType, not " + std::string(v.kindName()));
    r = v.asRecord();
  } else {
    // With no communication service the caller must scan through a callback.
    if (!s.comm) throw RuntimeError("no communication service: scan through a callback in web mode");
    r = s.comm->scanDevices(ScanMode::SCAN_NORMAL, interface);
  }
  if (!r.RetData.isList()) throw TypeError("scan result data must be a list of scan records");
  List& L = r.RetData.asList();
  // A failed scan with no records returns at once, leaving the previous scan table in place.
  if (r.RetCode != RetCode::OK) {
    if (L.empty()) return r;
    s.logger.warning("There is some errors while scanning but still found devices in another interface");
  }
  // Rewrites L in place into normalised records, so the returned RetType carries those records
  // rather than the raw ones.
  Dict table = parseScanedResult(L);
  std::vector<std::pair<std::string, ScanEntry>> entries;
  for (const auto& [k, v] : table) {
    const auto& t = v.items();
    // Each table value is the three-part tuple built in parseScanedResult.
    entries.push_back({k.asText(), ScanEntry{t[0].asText(), t[1].asInt(), t[2].asBool()}});
  }
  // A power detector never counts as in firmware-update mode.
  const std::string pd = std::to_string(value(VAQDevType::DEV_PD_COMPORT));
  // Every normalised record has at least three fields, since records without a type get type 0
  // appended; a matching serial is reset to its address and that type with dfu false, even if the
  // record ended in ",DFU".
  for (const auto& rec : L) {
    auto f = num::split(rec.asText(), ",");
    if (f.size() >= 3 && f[2] == pd) {
      for (auto& e : entries)
        if (e.first == f[0]) e.second = ScanEntry{f[1], value(VAQDevType::DEV_PD_COMPORT), false};
    }
  }
  s.scan_info = std::move(entries);
  return r;
}

Dict PLVCoreService::parseScanedResult(List& dev_list) {
  auto& s = *s_;
  Dict T;
  // The list is moved out and refilled, so the caller's list holds only the records that were
  // kept, in normalised form.
  List copy = std::move(dev_list);
  dev_list.clear();
  for (const auto& recv : copy) {
    if (!recv.isText()) {
      s.logger.warning("Skipping scan record that is not text: " + recv.repr());
      continue;
    }
    const std::string& rec = recv.asText();
    auto f = num::split(rec, ",");
    // Non-text records and those with fewer than two fields are dropped from both the list and the
    // table.
    if (f.size() < 2) {
      s.logger.warning("Skipping malformed scan record: " + quoteText(rec));
      continue;
    }
    std::string sn(num::strip(f[0]));
    std::string addr(num::strip(f[1]));
    std::int64_t devType = 0;
    bool dfu = false;
    // Only three or four fields carry a type; two fields, or five and more, keep type 0 and dfu
    // false, and extra fields are ignored.
    if (f.size() == 3 || f.size() == 4) {
      auto t = num::strip(f[2]);
      auto parsed = num::parseInt(t);
      if (!parsed) {
        s.logger.warning("Skipping scan record with a bad device type: " + quoteText(rec));
        continue;
      }
      devType = *parsed;
      // The flag needs the exact text "DFU" after trimming; example " S1 , A1 , 7 , DFU " becomes
      // "S1,A1,7,DFU" and S1 -> (A1, 7, true).
      if (f.size() == 4) dfu = num::strip(f[3]) == "DFU";
    }
    dev_list.push_back(Value(sn + "," + addr + "," + std::to_string(devType) + (dfu ? ",DFU" : "")));
    // A repeated serial overwrites its earlier table entry, while the list keeps both records.
    T.set(Value(sn), Value::tuple({Value(addr), Value(devType), Value(dfu)}));
    // Skips building the debug text when debug output is off.
    if (!s.logger.debugEnabled()) continue;
    s.logger.debug("[__parseScanedResult] SN          : " + sn);
    s.logger.debug("[__parseScanedResult] ADDRESS     : " + addr);
    s.logger.debug("[__parseScanedResult] DEVICE_TYPE : " + std::to_string(devType));
    s.logger.debug(std::string("[__parseScanedResult] DFU_STATUS  : ") + (dfu ? "True" : "False"));
  }
  return T;
}

RetType PLVCoreService::getScanInfo(std::optional<std::string> sn, ScanFilter filter) {
  auto& s = *s_;
  requireComplete(s);
  std::vector<std::pair<std::string, ScanEntry>> cands;
  if (sn) {
    const auto* e = findScan(s.scan_info, *sn);
    if (!e) {
      RetType r(RetCode::ERROR_SCAN, "CAN NOT find key:'" + *sn + "' from scan result");
      s.logger.error(*r.RetMsg);
      return r;
    }
    cands.push_back(*e);
  } else {
    cands = s.scan_info;
  }
  std::vector<std::pair<std::string, ScanEntry>> sel;
  for (const auto& c : cands) {
    switch (filter) {
      // NONE selects nothing, so the result is an empty table.
      case ScanFilter::NONE: break;
      case ScanFilter::NORMAL:
        if (!c.second.dfu) sel.push_back(c);
        break;
      case ScanFilter::DFU:
        if (c.second.dfu) sel.push_back(c);
        break;
      case ScanFilter::ALL: sel.push_back(c); break;
    }
  }
  return RetType::withData(scanTableValue(sel));
}

// ---- device creation and release ---------------------------------------------------

RetType PLVCoreService::initDev(const std::string& sn, const std::string& address, std::int64_t dev_type) {
  auto& s = *s_;
  requireComplete(s);
  std::string addr = address;
  std::int64_t type = dev_type;
  if (!address.empty()) {
    // Runs outside the try below, so an invalid type is raised rather than returned as
    // ERROR_INIT_OBJECT.
    enumFromInt<VAQDevType>(dev_type);  // a type that is no device type is raised to the caller
    s.logger.info("Directly init device: " + sn + " with address: " + address + ", dev_type: " + std::to_string(dev_type));
  } else {
    RetType info = getScanInfo(sn);
    if (!info.ok()) return info;
    // The lookup by serial with the default ALL filter returns exactly this one entry, so the key
    // is present.
    const Value& entry = info.RetData.asDict().at(Value(sn));
    if (!entry.isSequence() || entry.items().size() != 3)
      return RetType(RetCode::ERROR_SCAN, "Invalid scan result: " + entry.repr());
    addr = entry[0].asText();
    type = entry[1].asInt();
    // The duplicate check comes only on the scan path, after the lookup, so an opened serial
    // missing from the scan table still fails with ERROR_SCAN.
    for (const auto& d : s.deviceList) {
      if (d.first == sn) {
        RetType r(RetCode::OK, "There is device with the same SN(" + sn + "), skip this init");
        s.logger.warning(*r.RetMsg);
        return r;
      }
    }
  }
  try {
    auto [module, cls] = vaqdev::getDevClassInfo(type);
    std::string names;
    for (const auto& n : module->names()) names += (names.empty() ? "" : ", ") + quoteText(n);
    s.logger.debug("Loading " + cls + " from: " + module->str() + " dir : [" + names + "]");
    // Every device is built with the LAN interface and the service's current web callback, client
    // id and device runtime.
    vaqdev::DeviceArgs a{sn, addr, type, s.web_callback, s.web_client_id, DevInterface::LAN, s.runtime.device};
    DevicePtr dev = vaqdev::constructDevice(*module, cls, a);
    bool replaced = false;
    // On the direct-address path an opened serial is replaced by the new device.
    for (auto& d : s.deviceList) {
      if (d.first == sn) {
        d.second = dev;
        replaced = true;
      }
    }
    if (!replaced) s.deviceList.emplace_back(sn, dev);
    // The device is already listed, so it stays in deviceList even when its own init fails or
    // throws.
    return dev->_instanceInit();
  } catch (const std::exception& e) {
    // Only standard exceptions become ERROR_INIT_OBJECT; others pass to the caller.
    s.logger.exception("Dev init exception", e);
    return RetType(RetCode::ERROR_INIT_OBJECT, "Dev init exception");
  }
}

RetType PLVCoreService::DeInitDev(const std::string& sn) {
  auto& s = *s_;
  requireComplete(s);
  auto it = s.deviceList.begin();
  while (it != s.deviceList.end() && it->first != sn) ++it;
  if (it == s.deviceList.end()) {
    RetType r(RetCode::ERROR_GET_SN, "[DeInit] Can not find sn: " + sn);
    s.logger.error(*r.RetMsg);
    return r;
  }
  // In web mode the device is told to disconnect before it leaves the list.
  if (s.web_callback) it->second->_sendCMD(Value("disconnect"));
  // Drops only the list's pointer; anyone holding the pointer from device() keeps the object.
  s.deviceList.erase(it);
  s.logger.debug("DeInit for " + sn);
  return RetType();
}

// ---- directories and queries ------------------------------------------------------

bool PLVCoreService::running() const { return s_->running; }
std::string PLVCoreService::version() const { return packageVersion(); }
RetType PLVCoreService::queryPLVCoreVer() const { return RetType::withData(Value(packageVersion())); }

void PLVCoreService::_setWebCallback(Callable web_callback) {
  auto& s = *s_;
  s.logger.info(std::string(web_callback ? "Set" : "Clear") + " web callback");
  s.web_callback = web_callback;
  // The communication service is dropped in both cases, so after a clear a local scan raises until
  // setCommService provides one.
  s.comm.reset();
  for (auto& d : s.deviceList) d.second->_setWebCallback(web_callback);
}

RetType PLVCoreService::setRootDirectory(std::optional<std::string> base_dir, const std::string& files_dir_name,
                                         const std::string& log_dir_name) {
  auto& s = *s_;
  try {
    // Example: base "/d" with default names gives "/d/files" and "/d/plv_core_log".
    std::string root = absoluteText(base_dir ? *base_dir : fs::current_path().string());
    std::string files = joinPath(root, files_dir_name);
    std::string logs = joinPath(root, log_dir_name);
    // Both directories are created before any field changes, so a creation failure leaves the old
    // paths.
    if (!createDirectory(files)) return RetType(RetCode::ERROR, "Failed to create files directory: " + files);
    if (!createDirectory(logs)) return RetType(RetCode::ERROR, "Failed to create log directory: " + logs);
    std::string oldRoot = s.working_root, oldFiles = s.files_dir, oldLogs = s.log_dir;
    s.working_root = root;
    s.files_dir = files;
    s.log_dir = logs;
    try {
      Utils::_initRoot(s.working_root, s.files_dir, s.log_dir);
    } catch (const ValueError& e) {
      RetType r(RetCode::ERROR, std::string("Error updating root directories: ") + e.what());
      s.logger.error(*r.RetMsg);
      return r;
    }
    s.logger.info("Directories updated:");
    s.logger.info("  Root directory: " + oldRoot + " -> " + root);
    s.logger.info("  Files dir: " + oldFiles + " -> " + files);
    s.logger.info("  Log dir: " + oldLogs + " -> " + logs);
    // The data is the same dictionary that getRootDirectory returns, built from the new paths.
    return RetType::withData(getRootDirectory().RetData);
  } catch (const std::exception& e) {
    // Also catches a failure to read the current directory when no base is given.
    RetType r(RetCode::ERROR, std::string("Error setting working directories: ") + e.what());
    s.logger.error(*r.RetMsg);  // raises on a service without logger, as it should
    return r;
  }
}

RetType PLVCoreService::getRootDirectory() const {
  const auto& s = *s_;
  Dict d;
  d.set(Value("root_directory"), Value(s.working_root));
  d.set(Value("files_dir"), Value(s.files_dir));
  d.set(Value("log_dir"), Value(s.log_dir));
  return RetType::withData(Value(std::move(d)));
}

// ---- saved state --------------------------------------------------------------------

std::shared_ptr<ServiceState> PLVCoreService::getstate() {
  requireComplete(*s_);
  // Devices are shared with the copy, so clearing their web callbacks here also clears them on
  // this live service.
  for (auto& d : s_->deviceList) d.second->_setWebCallback(Callable());
  return std::make_shared<ServiceState>(*s_);
}

void PLVCoreService::setstate(const std::shared_ptr<ServiceState>& state) {
  if (!state) throw ValueError("empty service state");
  *s_ = *state;
}

void PLVCoreService::dealloc() { s_->running = false; }

// ---- embedding ------------------------------------------------------------------------

void PLVCoreService::setCommService(std::shared_ptr<ICommService> comm) { s_->comm = std::move(comm); }
bool PLVCoreService::hasCommService() const { return static_cast<bool>(s_->comm); }

DevInterface PLVCoreService::scannableInterfaces(DevInterface interface) {
  // Clears the given bits from the requested mask.
  const auto without = [&](DevInterface i) { return static_cast<DevInterface>(value(interface) & ~value(i)); };
#ifdef PLVCORE_HAVE_COMM
  // Only the USB bit depends on the vendor library; other requests pass through unchanged.
  if (!contains(interface, DevInterface::USB)) return interface;
  try {
    ft4222::loadVendorLibrary();
  } catch (const LibraryNotFound&) {
    // Example: LAN|USB with the library absent gives LAN.
    return without(DevInterface::USB);
  } catch (const std::exception&) {
    // Present but unusable: the scan tells the user what is wrong with it.
  }
  return interface;
#else
  // Without the communication library nothing is scanned locally.
  return without(interface);
#endif
}

// Returns null when no opened device has this serial.
std::shared_ptr<vaqdev::Device> PLVCoreService::device(const std::string& sn) const {
  for (const auto& d : s_->deviceList)
    if (d.first == sn) return d.second;
  return nullptr;
}

std::vector<std::string> PLVCoreService::deviceSerials() const {
  std::vector<std::string> out;
  // Serials come back in the order the devices were opened.
  for (const auto& d : s_->deviceList) out.push_back(d.first);
  return out;
}

std::string PLVCoreService::loggerName() const { return s_->logger.name(); }

}  // namespace plvcore
