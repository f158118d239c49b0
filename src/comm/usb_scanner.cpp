/*
 * Lists the converter modules reachable through USB-to-SPI bridges. Each scan loads the bridge
 * library anew and walks the bridge's device list. For every entry whose description decodes to
 * "Ozmo-7340", it queues a text of the form serial, location and device type. A missing library or
 * any other exception becomes a RetType error, yet the entries queued before it are still returned
 * as the data.
 */
#include "comm/usb_scanner.hpp"

#include "comm/ft4222.hpp"
#include "comm/serial_port.hpp"
#include "core/numbers.hpp"
#include "plvcore/errors.hpp"

namespace plvcore {

const char* const kFt4222NotFound = "[Import_Exception] USB scan failed due to FT4222 module not found!";
const char* const kFt4222ScanHint =
    "Please install the FT4222 USB-to-SPI bridge library (LibFT4222) to scan USB devices and re-plug the "
    "device, or leave the USB interface out of the scan.";

namespace {

// Bytes that are not UTF-8 raise ValueError, which scan's generic handler turns into ERROR_USB;
// valid text is passed through num::stripUnicode.
std::string decodeText(const std::string& bytes) {
  if (!num::isValidUtf8(bytes)) throw ValueError("device list text is not valid UTF-8");
  return std::string(num::stripUnicode(bytes));
}

}  // namespace

RetType USBScanner::scan(ScanMode /*scanMode*/) {
  // Emptied at the start of each scan, so entries from an earlier call never appear in this one.
  recvQueue_.clear();
  _logger.info("Scan USB");
  RetType ret;
  try {
    std::shared_ptr<ft4222::Library> lib = ft4222::loadLibrary(loader_);
    _logger.debug("Importing: " + lib->describe());
    std::uint32_t count = lib->createDeviceInfoList();
    _logger.info("Scanned " + std::to_string(count) + " USB devices");
    for (std::uint32_t i = 0; i < count; ++i) {
      ft4222::DeviceInfo info = lib->getDeviceInfoDetail(i);
      std::string description = decodeText(info.description);
      std::string sn = "Unknown";
      if (description == "Ozmo-7340") {
        // Removing "Ozmo" leaves "-7340", so a bridge serial "ABC" gives "ABC-7340", the form a
        // USB connection takes as its serial number.
        sn = decodeText(info.serial) + num::replaceAll(description, "Ozmo", "");
        recvQueue_.push_back(sn + "," + std::to_string(info.location) + "," +
                             std::to_string(value(VAQDevType::DEV_OZMO_USB)));
      }
      _logger.info("Device Info: " + ft4222::deviceInfoText(info) + " -> " + sn);
    }
  } catch (const LibraryNotFound&) {
    ret = RetType(RetCode::ERROR_METHOD_NOT_FOUND, std::string(kFt4222NotFound) + "\r\n" + kFt4222ScanHint);
    _logger.error(ret.msg());
  } catch (const std::exception& e) {
    ret = RetType(RetCode::ERROR_USB, "USB scan exception");
    _logger.exception("USB scan exception", e);
  }
  // Set on every path, both failures included, so devices listed before an exception are still
  // reported.
  ret.RetData = Value(recvQueue_);
  return ret;
}

}  // namespace plvcore
