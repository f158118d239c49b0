// The up/down converter module's SPI side, as it sits behind a fake bridge
// (FakeFt4222::attach<FakeConverterModule>(serial, description)).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/peers/fake_ft4222.hpp"

namespace plvcore::testing {

// The converter module as the bridge sees it. A write frame is acknowledged
// with F0 F0 and zeros; a read request (00 2F and zeros) is answered with
// F0 F0, the echoed command id, the return code, a reserved byte and the
// reply payload of the last command written.
class FakeConverterModule : public SpiPeer {
 public:
  // Reply payload by command id, padded with zeros or cut to the size the
  // read request asks for. A set command without an entry echoes its payload.
  // Writing the LO frequency (0x0100) or the reference configuration
  // (0x0200) sets what 0x1100 or 0x1200 reads back; the state bytes
  // (0x1040 to 0x1043), capability (0x1030) and range (0x1031) are entries
  // a test sets (le32pair() for the last two).
  std::map<std::uint16_t, Bytes> replies;
  int badWriteAcks = 0;    // the next N write acknowledgements have header 00 00
  int badReadHeaders = 0;  // the next N read acknowledgements have header 00 00
  int wrongEchoes = 0;     // the next N read acknowledgements echo command id + 1
  int shortReadAcks = 0;   // the next N read acknowledgements are cut to 4 bytes
  std::uint8_t retCode = 0;

  std::vector<Bytes> writes;                        // write frames, in order
  std::map<std::uint16_t, Bytes> lastSetPayload;    // payload of each set command

  Bytes respond(const Bytes& written) override;

  // Two unsigned 32-bit numbers, little-endian: a capability or range reply.
  static Bytes le32pair(std::uint32_t min, std::uint32_t max);

 private:
  std::uint16_t lastCmd_ = 0;
  Bytes lastPayload_;
};

}  // namespace plvcore::testing
