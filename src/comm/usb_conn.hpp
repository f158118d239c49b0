// The link to the converter module behind a USB-to-SPI bridge. One command
// is one SPI transaction: a write phase (the frame, acknowledged by the
// header 0xF0F0) and, for every command but the reboot 0x0050, a read phase
// that fetches the reply payload.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "comm/dev_connection.hpp"
#include "comm/ft4222.hpp"

namespace plvcore {

// The step of a transaction a frame belongs to: how it is decoded and how
// its log line is labelled.
#define PLVCORE_SPITRACSEQ(X, T) \
  X(T, SEQ_ORIGINAL, 0) X(T, SEQ_WRITE_SEND, 1) X(T, SEQ_WRITE_ACK, 2) X(T, SEQ_READ_SEND, 3) X(T, SEQ_READ_ACK, 4)
PLVCORE_ENUM(SPITracSeq, "_SPITracSeq", false, PLVCORE_SPITRACSEQ)

// The device's return code in a read acknowledgement.
#define PLVCORE_SPIRET(X, T) \
  X(T, SPI_RET_OK, 0) X(T, SPI_RET_ERROR_PAYLOAD, 1) X(T, SPI_RET_ERROR_OPERATION, 2) X(T, SPI_RET_ERROR, 3)
PLVCORE_ENUM(SPIRet, "_SPIRet", false, PLVCORE_SPIRET)

// A frame taken apart by its step. Only read acknowledgements carry the
// command id echo, the return code and the reserved byte.
struct SpiFrame {
  std::int64_t header = 0;
  std::optional<std::int64_t> cmd_id;
  std::optional<std::int64_t> ret_code;
  std::optional<std::int64_t> reserved;
  Bytes payload;
};

// Logged when the bridge's vendor library is missing; the hint follows CR LF.
extern const char* const kFt4222ConnHint;

class USBConn : public DevConnection {
 public:
  // `sn` is the scan record's serial number: the bridge's own serial
  // followed by "-7340". Loads the bridge library through `loader` (empty:
  // the vendor library); opens nothing.
  explicit USBConn(std::string sn = "", const ft4222::LibraryLoader& loader = {});
  ~USBConn() override;

  bool initConnection() override;
  // The bridge has no time-out of ours to set.
  void setConnTimeout(std::optional<double> timeout = std::nullopt) override;
  // `cmd` is the command frame (bytes, or a list of byte values); the reply
  // type is not used: the data of a success is the reply payload as a list
  // of byte values. `user_delay` is the pause before every transfer.
  RetType sendCmd(const Value& cmd, RspType rspType = RspType::RSP_NONE, double user_delay = 0.01,
                  bool trace = true) override;

  const std::string& usbSerial() const { return _usb_serial; }

  // Frame decoding with its log line; public for the converter module's
  // tests of the frame layout.
  SpiFrame dumpBytesArray(const Bytes& frame, SPITracSeq seq = SPITracSeq::SEQ_ORIGINAL) const;
  RetType checkReadback(const SpiFrame& readback, std::optional<std::int64_t> cmdId = std::nullopt) const;

  static constexpr std::uint16_t ACK_HEADER = 0xF0F0;
  static constexpr std::uint16_t CMD_REBOOT = 0x0050;
  static constexpr std::uint16_t READ_FLAG = 0x1000;

 protected:
  void closeLink() override;
  std::string notOpenedText() const override { return "USB connection not init, skip closing"; }

 private:
  Bytes transfer(const Bytes& frame, double delay);

  const std::string _usb_serial;
  std::shared_ptr<ft4222::Library> lib_;
  std::unique_ptr<ft4222::Handle> handle_;
};

}  // namespace plvcore
