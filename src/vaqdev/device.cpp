/*
 * Implements the base device. construct copies the identity and the run-time pieces, builds the
 * logger and the command table, and in local mode opens a link through the runtime's connection
 * maker. Every command ends in _sendCMD, whether it comes from a class operation or from a table
 * entry reached through invoke. _sendCMD appends the command ending and hands the command to
 * either the web callback or the connection. _instanceInit moves the state from ST_COMM to
 * ST_INIT_OK unless the local link never opened, so construct must run before it and before any
 * command.
 */
#include "vaqdev/device.hpp"

#include "core/numbers.hpp"
#include "core/web_callback.hpp"

namespace plvcore::vaqdev {

Device::~Device() = default;

PLVCORE_DEFINE_ROOT_OPS(Device) {
  // These defaults match the C++ defaults of _sendCMD, so a call through the operation table
  // behaves the same: the reply is not decoded and the traffic is traced.
  ops.def("_sendCMD", &Device::_sendCMD, {arg("cmd"), arg("rspType", Value(RspType::RSP_NONE)), arg("trace", Value(true))});
  ops.def("_invoke", &Device::_invoke, {arg("key")});
  ops.def("queryFWVer", &Device::queryFWVer);
  ops.def("queryHWVer", &Device::queryHWVer);
  ops.def("_checkState", &Device::_checkState, {arg("state")});
  ops.def("_getCurrentDevClassInfo", &Device::_getCurrentDevClassInfo);
  ops.def("_instanceInit", &Device::_instanceInit);
  ops.def("_setWebCallback", &Device::_setWebCallback, {arg("callback")});
}

std::string Device::loggerName() const { return sn; }

void Device::construct(const DeviceArgs& a) {
  sn = a.sn;
  address = a.address;
  devtype = a.devtype;
  _web_callback = a.web_callback;
  _web_client_id = a.web_client_id;
  _dev_interface = a.devinterface;
  runtime_ = a.runtime;
  // A runtime handed in with a null clock gets the real one, so clock() never dereferences null.
  if (!runtime_.clock) runtime_.clock = realClock();
  // A client id that is present but empty is treated like no id at all.
  _logger = (_web_client_id && !_web_client_id->empty()) ? getLoggerWithUser(loggerName(), *_web_client_id)
                                                          : getLogger(loggerName());
  _endian = "little";
  // construct runs after the constructor, so this call reaches the most derived _initDevCmd, which
  // fills the freshly cleared table.
  _cmd_list.clear();
  _initDevCmd();
  // In web mode no connection is made, and every command goes through the callback.
  if (!_web_callback) {
    if (!runtime_.makeConnection)
      throw RuntimeError("no connection maker: the device was made without the communication library");
    connection = runtime_.makeConnection(_dev_interface, address, sn);
    if (!connection) throw RuntimeError("no connection for interface " + name(_dev_interface));
    // A link that fails to open is only logged here: construction goes on, and _instanceInit
    // reports the failure later.
    if (!connection->initConnection())
      _logger.error("[" + sn + "] Connection to " + address + " could not be opened");
  }
  _dev_state = DevInitState::ST_COMM;
}

void Device::_initDevCmd() {
  _cmd_list["_qMAC"] = {Value("QUERY_MAC"), RspType::RSP_STRING};
  _cmd_list["_qHWVer"] = {Value("QUERY_HW_VER"), RspType::RSP_STRING};
  _cmd_list["_qFWVer"] = {Value("QUERY_FW_VER"), RspType::RSP_STRING};
  _cmd_list["_querySN"] = {Value("QUERY_SN"), RspType::RSP_STRING};
  _cmd_list["_queryStaticIP"] = {Value(kQueryStaticIPCmd), kQueryStaticIPRsp};
  _cmd_list["_qLoaderVer"] = {Value("QUERY_LOADER_VER"), RspType::RSP_STRING};
  _cmd_list["_setDFUMode"] = {Value("DFU_MODE 1"), RspType::RSP_INT};
  _cmd_list["_reboot"] = {Value("REBOOT"), RspType::RSP_NONE};
}

bool Device::hasOperation(std::string_view name) const {
  // Class operations are checked first, so an operation hides a table entry of the same name.
  return opTable().has(name) || _cmd_list.find(name) != _cmd_list.end();
}

Value Device::invoke(std::string_view name, Args args) {
  if (opTable().has(name)) return Invocable::invoke(name, std::move(args));
  auto it = _cmd_list.find(name);
  if (it == _cmd_list.end()) throw AttributeError("'" + className_ + "' object has no attribute '" + std::string(name) + "'");
  const std::string key(name);
  if (!args.kw.empty()) throw TypeError(key + "() takes no keyword arguments");
  if (args.pos.size() > 1)
    throw TypeError(key + "() takes at most 1 argument (" + std::to_string(args.pos.size()) + " given)");
  // With no argument the entry is sent as it stands; for example, _setDFUMode() sends "DFU_MODE
  // 1". A single argument goes through invokeCmd.
  return Value(args.pos.empty() ? _invoke(key) : invokeCmd(key, args.pos[0]));
}

std::string Device::argumentText(const Value& v) {
  switch (v.kind()) {
    // Truth values become 1 or 0; for example, True on an entry "ATC_EN" sends "ATC_EN 1".
    case Value::Kind::Bool: return v.asBool() ? "1" : "0";
    case Value::Kind::Int:
    case Value::Kind::Enum: return std::to_string(v.asInt());
    case Value::Kind::Float: return num::floatText(v.asFloat());
    case Value::Kind::Text: return v.asText();
    default: throw TypeError(std::string("a command argument must be text, a number or a truth value, not ") + v.kindName());
  }
}

bool Device::isRelayCommand(const Value& cmd) {
  if (!cmd.isText()) return false;
  const auto& t = cmd.asText();
  // Only these exact texts and prefixes skip the command ending.
  return t == "disconnect" || num::startsWith(t, "conn_param:") || num::startsWith(t, "connect:");
}

RetType Device::_invoke(const std::string& key) {
  // at throws std::out_of_range for an unknown key, and nothing is sent.
  const auto& e = _cmd_list.at(key);
  return _sendCMD(e.cmd, e.rsp);
}

std::string Device::joinArgument(const std::string& text, const std::string& argument) {
  if (argument.empty()) return text;
  // Entries that end in a separator take the argument right after it
  // ("FAST_BEAM_MODE_1", "ExternalSPI:EN_0"); every other command is
  // written with one blank before its argument ("SET_LO_FREQ 24000000000").
  if (!text.empty() && (text.back() == '_' || text.back() == ':' || text.back() == ' ')) return text + argument;
  return text + " " + argument;
}

RetType Device::invokeCmd(const std::string& key, const Value& argument) {
  const auto& e = _cmd_list.at(key);
  // A None argument sends the bare entry, just as _invoke does.
  if (argument.isNone()) return _sendCMD(e.cmd, e.rsp);
  // A bytes entry refuses any argument that is not None before anything is sent.
  if (!e.cmd.isText()) throw TypeError(key + "(): a binary command takes no argument");
  return _sendCMD(Value(joinArgument(e.cmd.asText(), argumentText(argument))), e.rsp);
}

RetType Device::_sendCMD(const Value& cmd, RspType rspType, bool trace) {
  Value wire = cmd;
  // The ending is added before the web/local split, so both paths send the same wire text.
  if (cmd.isText() && !_cmd_ending.empty() && !isRelayCommand(cmd)) wire = Value(cmd.asText() + _cmd_ending);
  if (_web_callback) {
    // Web mode: the back end relays the command; it answers with a record
    // (or a plain value, taken as the reply data of a success).
    return callWebCallback(_web_callback, Args{List{Value(sn), wire, Value(rspType)}});
  }
  // Without a callback or a connection the caller gets ERROR_COMM_NOT_INIT rather than an
  // exception.
  if (!connection) return RetType(RetCode::ERROR_COMM_NOT_INIT, "[" + sn + "] Device has no connection");
  return connection->sendCmd(wire, rspType, 0.01, trace);
}

RetType Device::queryFWVer() { return _invoke("_qFWVer"); }
RetType Device::queryHWVer() { return _invoke("_qHWVer"); }

// States compare by numeric value, so any state numbered at or above the requested one passes.
bool Device::_checkState(DevInitState state) const { return value(_dev_state) >= value(state); }

Value Device::_getCurrentDevClassInfo() const { return Value::tuple({Value(modulePath_), Value(className_)}); }

RetType Device::_instanceInit() {
  // In local mode every command goes over the device's own link; one that
  // never opened refuses them all, so the device has not started.
  if (!_web_callback && connection && !connection->everOpened()) {
    const std::string& why = connection->openFailure();
    RetType e(RetCode::ERROR_INIT_OBJECT,
              "[" + sn + "] Connection to " + address + " could not be opened: " +
                  (why.empty() ? std::string("no reason given") : why));
    _logger.error(e.msg());
    return e;
  }
  // In web mode the link is never checked, and the device always reaches ST_INIT_OK here.
  _dev_state = DevInitState::ST_INIT_OK;
  return RetType();
}

// Clearing the callback sends later commands to the connection, which exists only if construct ran
// in local mode; otherwise they get ERROR_COMM_NOT_INIT.
void Device::_setWebCallback(Callable callback) { _web_callback = std::move(callback); }

void Device::setClassInfo(std::string modulePath, std::string className) {
  modulePath_ = std::move(modulePath);
  className_ = std::move(className);
}

}  // namespace plvcore::vaqdev
