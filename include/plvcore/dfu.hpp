// Firmware update of a LAN device: image loading and checks (plain images
// and signed containers), boot-loader entry, the TFTP transfer, the
// post-update check, target discovery, the firewall probe and the console
// tool's sequence.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plvcore/enum_support.hpp"
#include "plvcore/errors.hpp"
#include "plvcore/ret_type.hpp"
#include "plvcore/value.hpp"
#include "plvcore/version.hpp"

namespace plvcore {

class Clock;
class VAQCommService;

// Keys of a signed container's JSON header; a member's text form (the
// JSON key) is its name in lower case.
#define PLVCORE_DFUHEADER(X, T)                                                                     \
  X(T, VER, 0) X(T, DEV_TYPE, 1) X(T, FW_VER, 2) X(T, DFU_TYPE, 3) X(T, HW_VER_MIN, 4)             \
  X(T, HW_VER_MAX, 5) X(T, LOADER_VER_MIN, 6) X(T, LOADER_VER_MAX, 7) X(T, REBOOT_TIME, 8)          \
  X(T, UPDATE_TIME, 9) X(T, TRANSMIT_TIMEOUT, 10)
PLVCORE_ENUM(DFU_HEADER, "_DFU_HEADER", false, PLVCORE_DFUHEADER)
using DFUH = DFU_HEADER;
// "ver", "dev_type", ... "transmit_timeout".
std::string dfuHeaderKey(DFU_HEADER h);

// How an image reaches the device; only STM_TFTP is served.
#define PLVCORE_DFUTYPE(X, T) X(T, STM_TFTP, 0) X(T, ARDUINO, 1)
PLVCORE_ENUM(DFU_TYPE, "_DFU_TYPE", false, PLVCORE_DFUTYPE)

// A TFTP transfer that failed: the server's ERROR, or no progress within
// the time-out.
class TftpError : public Error {
 public:
  using Error::Error;
  const char* typeName() const noexcept override { return "TftpError"; }
};

// What the firmware update reaches the world with. Every member has a
// default that does the real thing; tests replace them.
struct DfuRuntime {
  // Every pause (reboot wait, progress ticks, retries); null: the real clock.
  std::shared_ptr<Clock> clock;
  // Port of the boot loader's TFTP server (the devices serve on 69).
  int tftpPort = 69;
  // Port of the device's command server for the post-update check.
  int devicePort = 5025;
  // The firewall probe the transfer runs; null: getCurrentFirewall().
  std::function<Dict(const std::string& address)> firewallProbe;
  // The communication service discovery scans with; null: VAQCommService().
  std::function<std::shared_ptr<VAQCommService>()> makeDiscoveryService;
  // Where the lines written straight to standard output go; null: std::cout.
  std::ostream* out = nullptr;
};

class VAQDFU {
 public:
  // dfu_dev_info: "sn" (text), "address" (text), "dev_type" (int), "in_dfu"
  // (bool) required, "hw_ver" and "loader_ver" (dotted text or none)
  // optional. KeyError names a missing key, TypeError a value of the wrong kind.
  explicit VAQDFU(const Dict& dfu_dev_info, std::shared_ptr<VAQCommService> comm_serv = nullptr,
                  DfuRuntime runtime = {});
  ~VAQDFU();
  VAQDFU(const VAQDFU&) = delete;
  VAQDFU& operator=(const VAQDFU&) = delete;

  // Loads the image at a path or web address, checks it and keeps it for
  // the transfer. No path (nullopt) fails like an unreadable image.
  RetType checkDFUHeader(const std::optional<std::string>& image_path);
  // A copy of the header of the last container checkDFUHeader parsed;
  // KeyError "header" when there is none.
  Dict getParsedHeader() const;
  // Puts the device into its boot loader; the firmware version read on the
  // way ("" when no command queried it), or nullopt when the connect failed.
  std::optional<std::string> setToDFUMode(const std::vector<std::string>& cmd_list, double reboot_time = 8);
  // Pushes the checked image to the boot loader by TFTP.
  RetType transmit(bool check_firewall = true, double timeout = 14);

  // The file checks and the parse of a plain image or a signed container.
  // What it loads is unchecked: transmit refuses until checkDFUHeader passes again.
  RetType _parseDFUFile(const std::string& img_path);

  // The image bytes the transfer sends (none before the first parse).
  std::optional<Bytes> _image_data;
  // Path (or address) of the last plain image loaded.
  std::string _bin_path = "fw.bin";
  // The parsed-image record of the last image checkDFUHeader parsed.
  Dict _dfu_struct;

  const std::string& sn() const { return sn_; }
  const std::string& address() const { return address_; }
  std::int64_t devtype() const { return devtype_; }
  bool inDfu() const { return in_dfu_; }
  const std::optional<VER>& hwVer() const { return hw_ver_; }
  const std::optional<VER>& loaderVer() const { return loader_ver_; }
  const std::shared_ptr<VAQCommService>& commServ() const { return comm_serv_; }
  // The header's version entries as versions (none when absent).
  std::optional<VER> headerVersion(DFU_HEADER key) const;

 private:
  RetType parseContainer(Bytes file);
  RetType checkHeader(const std::optional<std::string>& image_path);
  const Dict* header() const;
  Clock& clock() const;

  std::string sn_;
  std::string address_;
  std::int64_t devtype_ = 0;
  bool in_dfu_ = false;
  std::optional<VER> hw_ver_;
  std::optional<VER> loader_ver_;
  std::shared_ptr<VAQCommService> comm_serv_;
  DfuRuntime rt_;
  // Set by a checkDFUHeader that returned OK, withdrawn by any other result
  // and by every parse.
  bool checked_ = false;
};

// Host firewall state: "private"/"public" on Windows, "firewall" elsewhere.
// `address` is not used. Throws when a probe command fails.
struct FirewallEnv {
  // "Windows", "Linux", "Darwin" or another; empty: this build's system.
  std::string osName;
  // Runs a command line through the shell: exit status and standard output.
  std::function<std::pair<int, std::string>(const std::string& cmd)> run;
  std::string osReleasePath = "/etc/os-release";
  std::ostream* out = nullptr;  // null: std::cout
};
Dict getCurrentFirewall(const std::string& address = "127.0.0.1", const FirewallEnv& env = {});
// The os-release entries, or nullopt when the file does not exist.
std::optional<Dict> get_linux_distribution(const std::string& path = "/etc/os-release");

// Waits for the flashing, then reads the new firmware version. `ver` is the
// version before the update ("" when unknown, nullopt when the entry failed);
// `image_ver` the version a signed container names.
bool postDFUCheck(const std::string& target_ip, const std::optional<std::string>& ver, double wait_s = 10,
                  const std::optional<VER>& image_ver = std::nullopt, const DfuRuntime& runtime = {});

// Turns scan records into the scan table {sn: (address, dev_type, in_dfu)};
// the list is emptied and refilled with the normalised records.
Dict parseScanedResult(List& dev_list);

// Discovery's outcome: the device data, no match, or a failed empty scan.
struct DiscoveryResult {
  enum class Outcome { Found, NotFound, ScanFailed };
  Outcome outcome = Outcome::NotFound;
  Dict dfu_dev_info;
};
DiscoveryResult findTargetDevice(const std::optional<std::string>& target_sn,
                                 const std::optional<std::string>& target_ip, const DfuRuntime& runtime = {});

// The console tool's sequence; returns the exit status (255 for -1).
int runDfuTool(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
               const DfuRuntime& runtime = {});

// Installs the console log output of the firmware update once, when nothing
// else has installed an output in this process yet.
void ensureDfuLogging();

}  // namespace plvcore
