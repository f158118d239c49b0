/*
 * Plays the converter module's SPI side: respond() treats a frame starting 00 2F as a read request
 * and anything else as a write, and each write records the command id and payload that the next
 * read answers for. Each scripted fault counter drops by one as it is used.
 */
#include "sim/udconverter/fake_converter_module.hpp"

#include <algorithm>

namespace plvcore::testing {

Bytes FakeConverterModule::respond(const Bytes& w) {
  if (w.size() >= 2 && w[0] == 0x00 && w[1] == 0x2F) {
    Bytes out(w.size(), 0x00);
    if (out.size() <= 2) {
      // The bare read header the connection sends when it opens: only the
      // acknowledgement header comes back, and no scripted fault is used up.
      for (auto& b : out) b = 0xF0;
      return out;
    }
    // The post-decrement runs only when the count is positive, so one scripted fault is used per
    // read.
    bool badHeader = badReadHeaders > 0 && badReadHeaders--;
    out[0] = out[1] = badHeader ? 0x00 : 0xF0;
    std::uint16_t echo = lastCmd_;
    if (wrongEchoes > 0) {
      --wrongEchoes;
      echo = static_cast<std::uint16_t>(echo + 1);
    }
    if (out.size() > 2) out[2] = static_cast<std::uint8_t>(echo & 0xFF);
    if (out.size() > 3) out[3] = static_cast<std::uint8_t>(echo >> 8);
    if (out.size() > 4) out[4] = retCode;
    Bytes payload;
    // A replies entry wins; otherwise a set command (bit 0x1000 clear) gets its own payload back,
    // and a query without an entry gets zeros.
    if (auto it = replies.find(lastCmd_); it != replies.end())
      payload = it->second;
    else if ((lastCmd_ & 0x1000) == 0)
      payload = lastPayload_;
    // Byte 5 stays reserved; the payload starts at byte 6 and is cut to the frame size.
    for (std::size_t i = 6; i < out.size() && i - 6 < payload.size(); ++i) out[i] = payload[i - 6];
    if (shortReadAcks > 0) {
      --shortReadAcks;
      out.resize(std::min<std::size_t>(out.size(), 4));
    }
    return out;
  }
  writes.push_back(w);
  // The id is little-endian: a frame starting 00 01 gives 0x0100.
  lastCmd_ = static_cast<std::uint16_t>(w.empty() ? 0 : w[0] | (w.size() > 1 ? w[1] << 8 : 0));
  lastPayload_.assign(w.size() > 2 ? w.begin() + 2 : w.end(), w.end());
  if ((lastCmd_ & 0x1000) == 0) lastSetPayload[lastCmd_] = lastPayload_;
  // What the module stores is what its query reads back.
  if (lastCmd_ == 0x0100) replies[0x1100] = lastPayload_;
  if (lastCmd_ == 0x0200) replies[0x1200] = lastPayload_;
  Bytes out(w.size(), 0x00);
  bool bad = badWriteAcks > 0 && badWriteAcks--;
  for (std::size_t i = 0; i < 2 && i < out.size(); ++i) out[i] = bad ? 0x00 : 0xF0;
  return out;
}

Bytes FakeConverterModule::le32pair(std::uint32_t min, std::uint32_t max) {
  Bytes out;
  for (std::uint32_t v : {min, max})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace plvcore::testing
