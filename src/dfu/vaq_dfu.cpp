// The firmware-update class: image loading and checks, boot-loader entry
// and the TFTP transfer.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "comm/vaq_comm_service.hpp"
#include "core/guard.hpp"
#include "core/json_value.hpp"
#include "core/numbers.hpp"
#include "dfu/dfu_crypto.hpp"
#include "dfu/dfu_internal.hpp"
#include "dfu/tftp_client.hpp"

namespace plvcore {

using dfu::dfuLogger;

namespace {

// VAQDFU prepares and sends one firmware image to one LAN device. checkDFUHeader runs checkHeader,
// which loads the image from a file or web address through _parseDFUFile: a .bin file is taken
// whole, while parseContainer splits a .vbin container, compares its device type and verifies its
// JSON header and image by HMAC-SHA256 with a key built from the environment's digits and the type
// codes. The parsed record goes into _dfu_struct and the image bytes into _image_data; checked_
// records whether the last check passed, and transmit refuses to run without it. setToDFUMode
// reads the firmware version and sends the boot-loader commands, and transmit uploads the image
// over TFTP, both taking timings from the header when there is one.
constexpr std::size_t kFixedPart = 80;
constexpr std::size_t kHashSize = 32;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// An absent key throws KeyError with the quoted key name.
const Value& requiredKey(const Dict& d, const char* key) {
  const Value* v = d.find(key);
  if (!v) throw KeyError(quoteText(key));
  return *v;
}

// A missing or null entry means there is no bound to check; a value of another kind throws
// TypeError, and text that is no version fails in VER.
std::optional<VER> optionalVersion(const Dict& d, const char* key) {
  const Value* v = d.find(key);
  if (!v || v->isNone()) return std::nullopt;
  if (!v->isText()) throw TypeError(std::string("'") + key + "' must be a version text, got " + v->kindName());
  return VER(v->asText());
}

// The version a header entry holds: its text (a number is read as written).
VER headerVer(const Value& v) {
  if (v.isText()) return VER(v.asText());
  if (v.isInt() || v.isFloat()) return VER(v.str());
  throw TypeError(std::string("a version must be text, got ") + v.kindName());
}

// The eight digits of the signing key, from the environment.
std::string signingDigits() {
  // Read at each signature check, so a changed variable counts from the next image; an unset
  // value, or one that is not exactly eight ASCII digits, is logged and throws ValueError.
  const char* env = std::getenv(dfu::kKeyVariable);
  if (!env) {
    dfuLogger().error(std::string("DFU signing key is not configured: set ") + dfu::kKeyVariable +
                      " to the image signer's eight digits");
    throw ValueError(std::string("signing key not configured (") + dfu::kKeyVariable + " is unset)");
  }
  const std::string s(env);
  if (s.size() != 8 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    dfuLogger().error(std::string("DFU signing key is malformed: ") + dfu::kKeyVariable +
                      " must hold exactly eight decimal digits");
    throw ValueError(std::string("signing key malformed (") + dfu::kKeyVariable + ")");
  }
  return s;
}

// At least three digits, zero-padded: 7 gives "007", while 1234 stays "1234".
std::string code3(std::int64_t code) { return fmt::format("{:03d}", code); }

// A header wait or time-out: a number (not a truth value) within its range.
void checkSeconds(const Dict& header, const char* key, bool zeroAllowed) {
  const Value* v = header.find(key);
  if (!v || v->isNone()) return;
  const bool number = v->isInt() || v->isFloat();
  const double s = number ? v->asFloat() : 0;
  // NaN fails the upper-bound test as well; e.g. transmit_timeout 0 is refused while reboot_time 0
  // is allowed, and any value above 3600 fails.
  if (!number || !(zeroAllowed ? s >= 0 : s > 0) || !(s <= 3600))
    throw ValueError(std::string("header ") + key + " " + v->repr() + " is not a number of seconds " +
                     (zeroAllowed ? "from 0" : "above 0") + " up to 3600");
}

// The header may name the type by its number or by its name text; any other kind is not STM_TFTP.
bool denotesStmTftp(const Value& v) {
  if (v.isInt()) return v.asInt() == value(DFU_TYPE::STM_TFTP);
  if (v.isText()) return v.asText() == name(DFU_TYPE::STM_TFTP);
  return false;
}

}  // namespace

// Header keys are the enum names in lower case.
std::string dfuHeaderKey(DFU_HEADER h) { return num::toLower(name(h)); }

// comm_serv may be null; setToDFUMode then makes its own service. The four keys findTargetDevice
// fills in are required with their kinds, while hw_ver and loader_ver are optional and only turn
// on the version windows in checkHeader.
VAQDFU::VAQDFU(const Dict& dfu_dev_info, std::shared_ptr<VAQCommService> comm_serv, DfuRuntime runtime)
    : comm_serv_(std::move(comm_serv)), rt_(std::move(runtime)) {
  ensureDfuLogging();
  const Value& sn = requiredKey(dfu_dev_info, "sn");
  const Value& address = requiredKey(dfu_dev_info, "address");
  const Value& devtype = requiredKey(dfu_dev_info, "dev_type");
  const Value& in_dfu = requiredKey(dfu_dev_info, "in_dfu");
  if (!sn.isText()) throw TypeError(std::string("'sn' must be text, got ") + sn.kindName());
  if (!address.isText()) throw TypeError(std::string("'address' must be text, got ") + address.kindName());
  if (!devtype.isInt() && !devtype.isEnum())
    throw TypeError(std::string("'dev_type' must be an integer, got ") + devtype.kindName());
  if (!in_dfu.isBool()) throw TypeError(std::string("'in_dfu' must be a truth value, got ") + in_dfu.kindName());
  sn_ = sn.asText();
  address_ = address.asText();
  devtype_ = devtype.asInt();
  in_dfu_ = in_dfu.asBool();
  hw_ver_ = optionalVersion(dfu_dev_info, "hw_ver");
  loader_ver_ = optionalVersion(dfu_dev_info, "loader_ver");
}

VAQDFU::~VAQDFU() = default;

Clock& VAQDFU::clock() const { return dfu::clockOf(rt_); }

// Null for a plain .bin record, which has no header, and for an empty or non-dictionary header, so
// callers fall back to their defaults.
const Dict* VAQDFU::header() const {
  const Value* h = _dfu_struct.find("header");
  if (!h || !h->isDict() || h->asDict().empty()) return nullptr;
  return &h->asDict();
}

std::optional<VER> VAQDFU::headerVersion(DFU_HEADER key) const {
  const Dict* h = header();
  if (!h) return std::nullopt;
  const Value* v = h->find(dfuHeaderKey(key));
  if (!v || v->isNone()) return std::nullopt;
  return headerVer(*v);
}

// Unlike header(), returns an empty header as it is and throws KeyError when there is none.
Dict VAQDFU::getParsedHeader() const {
  const Value* h = _dfu_struct.find("header");
  if (!h || !h->isDict()) throw KeyError("'header'");
  return h->asDict();
}

RetType VAQDFU::_parseDFUFile(const std::string& img_path) {
  // Whatever this parse yields has not been checked: the transfer waits for
  // the next successful checkDFUHeader.
  checked_ = false;
  const Logger log = dfuLogger();
  auto refuse = [&](const std::string& what) {
    const std::string msg = "DFU file: " + img_path + " " + what;
    log.error(msg);
    return RetType(RetCode::ERROR_DFU_HEADER, msg);
  };
  Bytes data;
  bool plain = false;
  // For a web address the extension is read from the path alone, so a query string does not hide
  // .bin or .vbin.
  if (dfu::isUrl(img_path)) {
    // The kind of a web address is the extension of its path.
    const std::string path = dfu::urlPath(img_path);
    plain = num::endsWith(path, ".bin");
    if (!plain && !num::endsWith(path, ".vbin")) return refuse("is not a valid image file");
    log.info("Downloading file from website");
    data = dfu::downloadToMemory(img_path);
    // An empty download is refused rather than taken as an empty image.
    if (data.empty()) return refuse("is empty or invalid");
  } else {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(img_path, ec);
    // Local checks run in order: existence, extension, regular file, read access, non-zero size;
    // the first that fails names the refusal.
    if (!fs::exists(st)) return refuse("does not exist");
    plain = num::endsWith(img_path, ".bin");
    if (!plain && !num::endsWith(img_path, ".vbin")) return refuse("is not a valid image file");
    if (!fs::is_regular_file(st)) return refuse("is not a valid file");
    if (::access(img_path.c_str(), R_OK) != 0) return refuse("is not readable");
    const auto size = fs::file_size(img_path, ec);
    if (ec || size == 0) return refuse("is empty or invalid");
    data = dfu::readBytes(img_path);
  }
  // A .vbin goes to the container parser; a .bin image is used as it is, with only its MD5
  // computed.
  if (!plain) return parseContainer(std::move(data));

  _bin_path = img_path;
  _image_data = data;
  log.info("image: " + _bin_path + " is a pure FW image");
  Dict rec;
  rec.set("image_length", static_cast<std::int64_t>(data.size()));
  rec.set("image_hash", dfu::md5Hex(data));
  rec.set("image_data", Value(std::move(data)));
  return RetType::withData(Value(std::move(rec)));
}

RetType VAQDFU::parseContainer(Bytes file) {
  const Logger log = dfuLogger();
  if (file.size() < kFixedPart)
    throw ValueError("container of " + std::to_string(file.size()) + " bytes is shorter than its " +
                     std::to_string(kFixedPart) + "-byte fixed part");
  const std::uint32_t header_length = be32(&file[0]);
  const std::uint32_t image_length = be32(&file[4]);
  const std::uint32_t image_start_addr = be32(&file[8]);
  log.info("header_length = " + std::to_string(header_length));
  log.info("image_length = " + std::to_string(image_length));
  log.info("image_start_addr = " + std::to_string(image_start_addr));
  const std::span<const std::uint8_t> header_hash(&file[16], kHashSize);
  const std::span<const std::uint8_t> image_hash(&file[48], kHashSize);
  log.info("header_hash = " + dfu::hexText(header_hash));
  log.info("image_hash = " + dfu::hexText(image_hash));

  // Both regions must lie inside the file; ends computed in 64 bits.
  const std::uint64_t size = file.size();
  // The sums are 64-bit so a length near 2^32 cannot wrap: e.g. a 100-byte file with header length
  // 4294967295 is refused instead of passing.
  if (std::uint64_t{kFixedPart} + header_length > size)
    throw ValueError("header field (offset 80, " + std::to_string(header_length) +
                     " bytes) reaches past the end of the file (" + std::to_string(size) + " bytes)");
  if (std::uint64_t{image_start_addr} + image_length > size)
    throw ValueError("image region (offset " + std::to_string(image_start_addr) + ", " +
                     std::to_string(image_length) + " bytes) reaches past the end of the file (" +
                     std::to_string(size) + " bytes)");

  const std::span<const std::uint8_t> header_bytes(file.data() + kFixedPart, header_length);
  // Leading and trailing NUL padding is dropped for the JSON parse only; the HMAC below covers all
  // header_length bytes, padding included.
  std::string_view json_str(reinterpret_cast<const char*>(header_bytes.data()), header_bytes.size());
  while (!json_str.empty() && json_str.front() == '\0') json_str.remove_prefix(1);
  while (!json_str.empty() && json_str.back() == '\0') json_str.remove_suffix(1);
  if (!num::isValidUtf8(json_str)) throw ValueError("container header is not UTF-8 text");
  // The nesting is bounded before anything is parsed.
  const Json parsed = parseJson(json_str);
  if (!parsed.is_object()) throw TypeError("container header is no JSON object");
  Value header_json = fromJson(parsed);
  Dict& header = header_json.asDict();

  log.info("header_json = " + header_json.repr());
  Value* dtp = header.find("dev_type");
  if (!dtp) throw KeyError("'dev_type'");
  Value& dev_type = *dtp;
  std::string devtype_str;
  bool match = false;
  if (dev_type.isList()) {
    List& codes = dev_type.asList();
    for (const auto& c : codes)
      if (!c.isInt()) throw TypeError("dev_type code " + c.repr() + " is no integer");
    // The codes are sorted in place inside the header value, so both the key and the stored header
    // follow ascending order; e.g. [12, 3] becomes [3, 12] and adds "003012" to the key.
    std::sort(codes.begin(), codes.end(), [](const Value& a, const Value& b) { return a.asInt() < b.asInt(); });
    for (const auto& c : codes) {
      if (c.asInt() == devtype_) match = true;
      devtype_str += code3(c.asInt());
    }
  } else {
    if (!dev_type.isInt()) throw TypeError("dev_type " + dev_type.repr() + " is no integer");
    match = dev_type.asInt() == devtype_;
    devtype_str = code3(dev_type.asInt());
  }
  // A list matches when any one code equals the device's type.
  if (!match) {
    const std::string msg = "DFU header device type mismatch: " + std::to_string(devtype_) + " & " + dev_type.repr();
    log.error(msg);
    return RetType(RetCode::ERROR_DFU_HEADER, msg);
  }

  // A type mismatch returns before the key is read, so it is reported even when no key is set.
  const std::string key = signingDigits() + devtype_str;
  const std::span<const std::uint8_t> keyBytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  // Compared in constant time; a mismatch of either signature returns ERROR_DFU_HEADER rather than
  // throwing.
  if (!dfu::equalConstantTime(dfu::hmacSha256(keyBytes, header_bytes), header_hash)) {
    log.error("Header hash mismatch");
    return RetType(RetCode::ERROR_DFU_HEADER, "Header hash mismatch");
  }
  const std::span<const std::uint8_t> image(file.data() + image_start_addr, image_length);
  if (!dfu::equalConstantTime(dfu::hmacSha256(keyBytes, image), image_hash)) {
    log.error("Image hash mismatch");
    return RetType(RetCode::ERROR_DFU_HEADER, "Image hash mismatch");
  }

  Bytes image_data(image.begin(), image.end());
  // Set once both signatures pass, while checkHeader still has versions to check; transmit stays
  // blocked by checked_ until that check succeeds.
  _image_data = image_data;
  Dict rec;
  rec.set("header", std::move(header_json));
  rec.set("image_length", static_cast<std::int64_t>(image_length));
  rec.set("image_hash", dfu::md5Hex(image_data));
  rec.set("image_data", Value(std::move(image_data)));
  return RetType::withData(Value(std::move(rec)));
}

RetType VAQDFU::checkDFUHeader(const std::optional<std::string>& image_path) {
  RetType r = guarded(dfuLogger(), RetCode::ERROR_DFU_HEADER, "DFU header check failed",
                      [&] { return checkHeader(image_path); });
  // checked_ follows every call, so a failed check also blocks a transmit that an earlier check
  // allowed.
  checked_ = r.ok();
  return r;
}

RetType VAQDFU::checkHeader(const std::optional<std::string>& image_path) {
  const Logger log = dfuLogger();
  if (!image_path) throw ValueError("no image path or address given");
  // _dfu_struct is replaced only when parsing succeeds; a refused image leaves the previous record
  // in place, with checked_ false.
  RetType parsed = _parseDFUFile(*image_path);
  if (!parsed.ok()) return parsed;
  _dfu_struct = std::move(parsed.RetData.asDict());

  Value* hv = _dfu_struct.find("header");
  // A plain .bin record has no header and passes without version or timing checks.
  if (!hv || hv->isNone()) {
    log.info("DFU header not found in the image(.bin)");
    return RetType();
  }
  Dict& header = hv->asDict();
  const VER ver = headerVer(requiredKey(header, "ver"));
  // ver and fw_ver are rewritten as normalised version text, so later readers get text whether the
  // header held text or a number.
  header.set("ver", ver.str());
  log.info("Header version: " + ver.str());
  const VER fw_ver = headerVer(requiredKey(header, "fw_ver"));
  header.set("fw_ver", fw_ver.str());

  // A window is checked only when the device reported that version, and then both bounds are
  // required; e.g. hw_ver 2.0 against min 1.0 and max 1.5 fails with "... 2.0 > 1.5".
  auto window = [&](const std::optional<VER>& target, const char* minKey, const char* maxKey,
                    const std::string& prefix) -> std::optional<RetType> {
    if (!target) return std::nullopt;
    const Value& lo = requiredKey(header, minKey);
    if (*target < headerVer(lo)) {
      const std::string msg = prefix + target->str() + " < " + lo.str();
      log.error(msg);
      return RetType(RetCode::ERROR_DFU_HEADER, msg);
    }
    const Value& hi = requiredKey(header, maxKey);
    if (*target > headerVer(hi)) {
      const std::string msg = prefix + target->str() + " > " + hi.str();
      log.error(msg);
      return RetType(RetCode::ERROR_DFU_HEADER, msg);
    }
    return std::nullopt;
  };
  if (auto r = window(hw_ver_, "hw_ver_min", "hw_ver_max", "DFU header HW version mismatch: ")) return *r;
  if (auto r = window(loader_ver_, "loader_ver_min", "loader_ver_max", "DFU header Loader version mismatch: "))
    return *r;

  // Timings are validated here so that setToDFUMode and transmit can read them as plain numbers.
  checkSeconds(header, "reboot_time", true);
  checkSeconds(header, "update_time", true);
  checkSeconds(header, "transmit_timeout", false);
  return RetType();
}

std::optional<std::string> VAQDFU::setToDFUMode(const std::vector<std::string>& cmd_list, double reboot_time) {
  const Logger log = dfuLogger();
  std::string version;
  if (!comm_serv_) {
    log.warning("VAQCommService is not initialized, initialize it first");
    comm_serv_ = std::make_shared<VAQCommService>();
  }
  // A failed connect returns nullopt without sending any command or waiting.
  if (!comm_serv_->connectDevice(sn_, address_, DevInterface::LAN).ok()) {
    log.info("Device connect failed");
    return std::nullopt;
  }
  log.info("Device into DFU mode");
  for (const auto& cmd : cmd_list) {
    const RetType reply = comm_serv_->sendDevice(sn_, Value(cmd), RspType::RSP_STRING);
    // Replies are read only for QUERY_FW_VERSION commands; the others are sent and their answers
    // dropped.
    if (cmd.find("QUERY_FW_VERSION") == std::string::npos) continue;
    // Cleared for each query, so the last query decides; an unreadable reply leaves the empty
    // text, which is what gets returned.
    version.clear();
    if (!reply.ok() || !reply.RetData.isText()) {
      log.warning("FW version query before upgrade failed: " + reply.str());
      continue;
    }
    try {
      version = VER(reply.RetData.asText()).str();
      log.info("FW version before upgrade: " + version);
    } catch (const ValueError&) {
      log.warning("FW version query before upgrade gave no version: " + reply.RetData.repr());
    }
  }
  comm_serv_->disConnDevice(sn_);
  if (const Dict* h = header()) {
    // Checked with the header; a record that failed its check may hold anything.
    const Value* t = h->find("reboot_time");
    if (t && (t->isInt() || t->isFloat())) {
      reboot_time = t->asFloat();
      log.info("Update reboot time to " + t->str() + "s");
    }
  }
  // Waits for the device to reboot into its boot loader: the header's reboot_time when set,
  // otherwise the argument.
  clock().sleep(reboot_time);
  return version;
}

RetType VAQDFU::transmit(bool check_firewall, double timeout) {
  const Logger log = dfuLogger();
  if (!checked_) {
    const std::string msg = "DFU image not checked: transmit needs a successful checkDFUHeader";
    log.error(msg);
    return RetType(RetCode::ERROR_DFU_HEADER, msg);
  }
  if (const Dict* h = header()) {
    const Value* t = h->find("dfu_type");
    // Only images with a header are type-checked; a plain .bin is sent without a dfu_type check.
    if (!t || !denotesStmTftp(*t)) {
      const std::string msg = "DFU type not support: " + (t ? t->str() : std::string("None"));
      log.error(msg);
      return RetType(RetCode::ERROR_DFU_TYPE, msg);
    }
  }
  const Value* length = _dfu_struct.find("image_length");
  const Value* hash = _dfu_struct.find("image_hash");

  try {
    Dict firewall;
    if (check_firewall) {
      try {
        // rt can replace the probe; its result only shapes the failure message below.
        firewall = rt_.firewallProbe ? rt_.firewallProbe(address_) : getCurrentFirewall(address_);
      } catch (const std::exception& e) {
        // The probe only words a failure message; without it the state is unknown.
        log.warning("Firewall probe failed, firewall state unknown: " + describeException(e));
      }
    }
    // tsize and md5 give the image length and its MD5 hex; a missing entry is sent as the text
    // None.
    dfu::TftpOptions options{{"blksize", "512"},
                             {"tsize", length ? length->str() : "None"},
                             {"md5", hash ? hash->str() : "None"}};
    dfu::TftpClient client(address_, options, rt_.tftpPort);
    if (const Dict* h = header()) {
      const Value* t = h->find("transmit_timeout");
      if (t && !t->isNone()) {
        // checkHeader has already bounded this to above 0 and at most 3600 seconds.
        timeout = t->asFloat();
        log.info("Update transmission timeout to " + t->str() + "s");
      }
    }
    log.info(fmt::format("TFTP transmission start with timeout: {:.1f}s", timeout));
    try {
      static const Bytes none;
      // A missing image uploads zero bytes, which goes out as one empty DATA block.
      client.upload(_image_data ? *_image_data : none, "hello.txt", timeout);
    } catch (const TftpError& e) {
      bool active = false;
      // Any truthy probe entry, such as public on Windows or firewall elsewhere, adds the firewall
      // hint to the message.
      for (const auto& [k, v] : firewall) active = active || v.truthy();
      std::string msg = dfu::banner(45) + "TFTP exception occurs! ";
      msg += check_firewall ? "Please check your firewall or network. " + std::string(active ? "Detected firewall activated, " : "")
                            : std::string("Please check your firewall or network");
      msg += "\r\nReboot device and retry again" + dfu::banner(45);
      log.error(std::string("TFTP transfer failed: ") + e.what());
      log.error(msg);
      return RetType(RetCode::ERROR_DFU_TRANSMIT, msg);
    }
    log.info(dfu::banner(71) + "TFTP transmission completed ! Waiting for device flashing and reboot..." +
             dfu::banner(71));
    return RetType();
  } catch (const std::exception& e) {
    log.exception("DFU transmission exception", e);
    return RetType(RetCode::ERROR_DFU_TRANSMIT, "DFU transmission failed");
  }
}

}  // namespace plvcore
