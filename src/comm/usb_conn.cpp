/*
 * Runs the USB device link through an FT4222 USB-to-SPI bridge. The constructor loads the bridge
 * library; a missing library is only logged and leaves lib_ empty, so initConnection fails.
 * initConnection opens the bridge by serial, sets SPI master mode, makes one test exchange and
 * only then keeps the handle and marks the link ready. sendCmd runs a write phase and a read phase
 * of up to three transfers each, parsing every reply through dumpBytesArray and judging it with
 * checkReadback. closeLink releases the handle.
 */
#include "comm/usb_conn.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "comm/usb_scanner.hpp"
#include "core/numbers.hpp"
#include "plvcore/errors.hpp"

namespace plvcore {

const char* const kFt4222ConnHint =
    "Please install the FT4222 USB-to-SPI bridge library (LibFT4222) to use USB devices.";

namespace {

std::string hex2(std::uint8_t b) {
  char s[4];
  std::snprintf(s, sizeof s, "%02X", b);
  return s;
}

std::string hex4(std::int64_t v) {
  char s[8];
  // Only the low 16 bits are shown, so 0x12345 prints as "2345".
  std::snprintf(s, sizeof s, "%04X", static_cast<unsigned>(v & 0xFFFF));
  return s;
}

// Little-endian number of the bytes [from, from+2) that exist.
std::int64_t le16(const Bytes& b, std::size_t from) {
  std::int64_t v = 0;
  // Missing bytes count as zero: {0x34} gives 0x34, and {0x34,0x12} gives 0x1234.
  for (std::size_t i = from, shift = 0; i < from + 2 && i < b.size(); ++i, shift += 8)
    v |= static_cast<std::int64_t>(b[i]) << shift;
  return v;
}

std::uint8_t byteAt(const Bytes& b, std::size_t i) {
  if (i >= b.size())
    throw IndexError("acknowledgement of " + std::to_string(b.size()) + " bytes too short to decode");
  return b[i];
}

// The frame as messages show it: "01 10 00 00".
std::string frameText(const Bytes& b) {
  std::string s;
  for (auto x : b) {
    if (!s.empty()) s += ' ';
    s += hex2(x);
  }
  return s;
}

Bytes toFrame(const Value& cmd) {
  if (cmd.isBytes()) return cmd.asBytes();
  if (cmd.isList()) {
    Bytes out;
    for (const auto& v : cmd.asList()) {
      // Each element must be an integer 0..255: [1,16] gives {0x01,0x10}, and 256 raises
      // ValueError.
      if (!v.isInt() || v.asInt() < 0 || v.asInt() > 255) throw ValueError("frame byte out of range: " + v.repr());
      out.push_back(static_cast<std::uint8_t>(v.asInt()));
    }
    return out;
  }
  throw TypeError(std::string("command frame must be bytes, not ") + cmd.kindName());
}

Value payloadList(const Bytes& b) {
  List l;
  l.reserve(b.size());
  for (auto x : b) l.emplace_back(static_cast<int>(x));
  return Value(std::move(l));
}

}  // namespace

USBConn::USBConn(std::string sn, const ft4222::LibraryLoader& loader)
    : _usb_serial(num::replaceAll(sn, "-7340", "")) {
  try {
    lib_ = ft4222::loadLibrary(loader);
  } catch (const LibraryNotFound&) {
    _logger.error(std::string(kFt4222NotFound) + "\r\n" + kFt4222ConnHint);
  }
}

USBConn::~USBConn() = default;  // an open bridge is released with its handle

// The bridge has no time-out to set; the value is ignored.
void USBConn::setConnTimeout(std::optional<double> /*timeout*/) {}

bool USBConn::initConnection() {
  _logger.info("initUSBConnection");
  if (!lib_) {
    _logger.error(std::string(kFt4222NotFound) + "\r\n" + kFt4222ConnHint);
    noteOpenFailure(kFt4222NotFound);
    return false;
  }
  try {
    // A bridge held by this object is released first: the device can only
    // be open once.
    handle_.reset();
    std::unique_ptr<ft4222::Handle> h = lib_->openBySerial(_usb_serial);
    h->spiMaster_Init(ft4222::SpiMode::SINGLE, ft4222::SpiClock::DIV_4, ft4222::ClockPhase::CLK_LEADING,
                      ft4222::ClockPolarity::IDLE_LOW, ft4222::SlaveSelect::SS0);
    // The reply is only logged, not checked. A throw here releases h, and handle_ stays empty.
    Bytes back = h->spiMaster_SingleReadWrite(Bytes{0x00, 0x2F}, true);
    dumpBytesArray(back, SPITracSeq::SEQ_ORIGINAL);
    handle_ = std::move(h);
    markReady();
    _logger.debug("initUSBConnection for USB/SPI OK");
    return true;
  } catch (const std::exception& e) {
    _logger.exception("USB exception while connecting to " + _usb_serial, e);
    noteOpenFailure("USB exception while connecting to " + _usb_serial + ": " + e.what());
    return false;
  }
}

Bytes USBConn::transfer(const Bytes& frame, double delay) {
  // The delay comes before every transfer, retries included.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  if (!handle_) throw RuntimeError("USB bridge is not open");
  return handle_->spiMaster_SingleReadWrite(frame, true);
}

RetType USBConn::sendCmd(const Value& cmd, RspType /*rspType*/, double user_delay, bool /*trace*/) {
  if (!connReady().has_value()) {
    RetType ret(RetCode::ERROR_COMM_NOT_INIT, "USB connection not ready, please check USB status");
    _logger.error(ret.msg());
    return ret;
  }
  // Updated at each stage so that the exception message shows the frame being handled when the
  // failure came.
  std::string lastFrame = cmd.isBytes() ? frameText(cmd.asBytes()) : cmd.repr();
  try {
    const Bytes frame = toFrame(cmd);
    // An empty frame succeeds without any transfer.
    if (frame.empty()) return RetType();
    lastFrame = frameText(frame);
    dumpBytesArray(frame, SPITracSeq::SEQ_ORIGINAL);
    const std::int64_t cmdId = le16(frame, 0);
    // The command id is the first two bytes, little-endian. When it carries READ_FLAG, only those
    // two bytes are written; otherwise the whole frame is.
    Bytes writeFrame = (cmdId & READ_FLAG) == READ_FLAG ? Bytes(frame.begin(), frame.begin() + std::min<std::size_t>(2, frame.size()))
                                                        : frame;
    lastFrame = frameText(writeFrame);
    dumpBytesArray(writeFrame, SPITracSeq::SEQ_WRITE_SEND);

    // Write phase. A write the device did not acknowledge is repeated; when
    // it never is, the transaction fails here rather than reading a reply
    // to a command the device may not have taken.
    RetType check;
    // Any failed check, a wrong header included, repeats the write, up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
      Bytes ack = transfer(writeFrame, user_delay);
      check = checkReadback(dumpBytesArray(ack, SPITracSeq::SEQ_WRITE_ACK));
      if (check.ok()) break;
    }
    if (!check.ok()) return check;
    // A reboot command gets no read phase.
    if (cmdId == CMD_REBOOT) return check;

    // Read phase.
    Bytes request{0x00, 0x2F};
    // The request is {0x00,0x2F} followed by frame.size()+2 zeros. For a 4-byte frame that makes 8
    // bytes, whose acknowledgement holds 6 header bytes and a 2-byte payload.
    request.resize(2 + frame.size() + 2, 0x00);
    lastFrame = frameText(request);
    dumpBytesArray(request, SPITracSeq::SEQ_READ_SEND);
    for (int attempt = 0; attempt < 3; ++attempt) {
      Bytes ack = transfer(request, user_delay);
      SpiFrame rb = dumpBytesArray(ack, SPITracSeq::SEQ_READ_ACK);
      check = checkReadback(rb, cmdId);
      if (check.ok()) return RetType::withData(payloadList(rb.payload));
      // A firmware error ends the read phase at once; a wrong header or id is read again.
      if (check.RetCode == RetCode::ERROR) return check;
    }
    return check;
  } catch (const std::exception& e) {
    RetType ret(RetCode::ERROR_SEND_CMD, "USB/SPI cmd exception: " + lastFrame);
    _logger.exception(ret.msg(), e);
    return ret;
  }
}

RetType USBConn::checkReadback(const SpiFrame& readback, std::optional<std::int64_t> cmdId) const {
  RetType ret(RetCode::ERROR_SEND_CMD, "");
  if (readback.header != ACK_HEADER) {
    ret.RetMsg = "Wrong ACK, please check USB connection and your device is powered on.";
    _logger.error(ret.msg());
    return ret;
  }
  // The id is compared only when one is given, so a write acknowledgement is judged by header and
  // firmware code alone.
  if (cmdId && readback.cmd_id != *cmdId) {
    ret.RetMsg = "cmd_id(0x" + hex4(readback.cmd_id.value_or(0)) + ") of READ ACK is NOT equal to previous WRITE SEND(0x" +
                 hex4(*cmdId) + ")";
    _logger.error(ret.msg());
    return ret;
  }
  if (readback.ret_code) {
    SPIRet code = enumFromInt<SPIRet>(*readback.ret_code);  // throws for a code the device cannot send
    if (code != SPIRet::SPI_RET_OK) {
      ret.RetCode = RetCode::ERROR;
      ret.RetMsg = "FW return error: " + std::to_string(*readback.ret_code) + ":_SPIRet." + name(code);
      _logger.error(ret.msg());
      return ret;
    }
  }
  return RetType();
}

SpiFrame USBConn::dumpBytesArray(const Bytes& frame, SPITracSeq seq) const {
  SpiFrame out;
  std::string text;
  // The original frame is only logged, and the returned SpiFrame stays empty.
  if (seq == SPITracSeq::SEQ_ORIGINAL) {
    for (auto b : frame) text += "0x" + hex2(b) + " ";
  } else {
    out.header = le16(frame, 0);
    text = "0x" + hex4(out.header) + " ";
    std::size_t payloadAt = 2;
    if (seq == SPITracSeq::SEQ_READ_ACK) {
      out.cmd_id = le16(frame, 2);
      // A read acknowledgement shorter than 6 bytes throws IndexError here; the header and id
      // reads before it take missing bytes as zero.
      out.ret_code = byteAt(frame, 4);
      out.reserved = byteAt(frame, 5);
      text += "0x" + hex4(*out.cmd_id) + " 0x" + hex2(static_cast<std::uint8_t>(*out.ret_code)) + " 0x" +
              hex2(static_cast<std::uint8_t>(*out.reserved)) + " ";
      payloadAt = 6;
    }
    if (frame.size() > payloadAt) out.payload.assign(frame.begin() + static_cast<std::ptrdiff_t>(payloadAt), frame.end());
    text += "[";
    for (auto b : out.payload) text += hex2(b) + " ";
    text = std::string(num::strip(text)) + "]";
  }
  std::string label = name(seq);
  // Labels are padded to 14 characters so the log columns line up.
  if (label.size() < 14) label.append(14 - label.size(), ' ');
  _logger.info("[" + label + "](" + std::to_string(frame.size()) + "): " + text);
  return out;
}

void USBConn::closeLink() {
  _logger.info("closeUSBConn");
  handle_.reset();
}

}  // namespace plvcore
