// The VAQDFU console tool: finds the device, checks the image, puts the
// device into its boot loader, sends the image and checks the result.
#include <CLI/CLI.hpp>

#include <sstream>

#include "dfu/dfu_internal.hpp"

namespace plvcore {

namespace {

// Runs the update as a command-line program: parses --dfu, --sn and --ip, finds the device with
// findTargetDevice, builds a VAQDFU from its record, checks the image header, puts the device into
// its boot loader unless it already runs it, sends the image and checks the new firmware version.
// Each step must succeed before the next runs; a failure returns 255, a bad command line returns
// 2, and an exception is logged and printed on err.
constexpr int kUsageError = 2;
constexpr int kFailure = 255;  // exit status -1

std::string usageLine(const CLI::App& app) {
  std::istringstream in(app.help());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Usage:", 0) == 0) return line;
  return "Usage: " + app.get_name() + " [OPTIONS]";
}

}  // namespace

int runDfuTool(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const DfuRuntime& runtime) {
  ensureDfuLogging();
  const Logger log = dfu::dfuLogger();
  DfuRuntime rt = runtime;
  if (!rt.out) rt.out = &out;

  CLI::App app{"Updates the firmware of a LAN device.", "VAQDFU"};
  std::string dfuPath, sn, ip;
  // An option given twice keeps its last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* dfuOpt = app.add_option("--dfu", dfuPath, "DFU mode: image path or url");
  CLI::Option* snOpt = app.add_option("--sn", sn, "The SN to DFU");
  CLI::Option* ipOpt = app.add_option("--ip", ip, "The IP Address to DFU");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << usageLine(app) << "\n" << app.get_name() << ": error: " << e.what() << "\n";
    return kUsageError;
  }
  // Each option takes a value, so the program name plus flag-value pairs give an odd count; an
  // even count shows the help, waits a second and fails.
  if (argc % 2 == 0) {
    out << app.help();
    dfu::clockOf(rt).sleep(1);
    return kFailure;
  }
  auto given = [](const CLI::Option* o, const std::string& v) {
    return o->count() > 0 ? std::optional<std::string>(v) : std::nullopt;
  };

  try {
    const DiscoveryResult found = findTargetDevice(given(snOpt, sn), given(ipOpt, ip), rt);
    if (found.outcome != DiscoveryResult::Outcome::Found) return kFailure;
    const Dict& info = found.dfu_dev_info;

    VAQDFU dfu(info, nullptr, rt);
    if (!dfu.checkDFUHeader(given(dfuOpt, dfuPath)).ok()) {
      log.error("Invalid DFU header");
      return kFailure;
    }
    // Starts as an empty text so that a device already in its boot loader still passes an empty
    // before version to postDFUCheck; setToDFUMode gives nullopt when it cannot connect, and the
    // update still goes on.
    std::optional<std::string> ori_ver = "";
    if (info.at("in_dfu").truthy()) {
      log.info("Device already in DFU mode");
    } else {
      ori_ver = dfu.setToDFUMode({"QUERY_FW_VERSION \n\r", "IAPEnable 1 \n\r", "SystemReboot \n\r"});
    }
    if (!dfu.transmit().ok()) {
      log.error("DFU transmission failed");
      return kFailure;
    }
    // Ten seconds unless the parsed header sets update_time; a plain .bin image has no header and
    // keeps the default.
    double wait_s = 10;
    if (const Value* h = dfu._dfu_struct.find("header"); h && h->isDict() && !h->asDict().empty()) {
      const Value* u = h->asDict().find("update_time");
      if (u && !u->isNone()) wait_s = u->asFloat();
    }
    if (!postDFUCheck(info.at("address").asText(), ori_ver, wait_s, dfu.headerVersion(DFU_HEADER::FW_VER), rt)) {
      log.error("Post DFU check failed");
      return kFailure;
    }
    log.info(dfu::banner(71) + "DFU processing succeeded" + dfu::banner(71));
    return 0;
  } catch (const std::exception& e) {
    log.exception("DFU tool failed", e);
    err << app.get_name() << ": " << describeException(e) << "\n";
    return kFailure;
  }
}

}  // namespace plvcore
