// A simulated beamformer box on a loopback TCP port: answers the box's text
// commands as the TCP connection decodes them (integers big-endian binary,
// truth values one byte, text as UTF-8, 0xFF for a refusal), records what
// the set commands carried and plays a device log dump of a chosen shape.
// Faults per command text or prefix for the next n commands come on top of
// TcpSim's own link faults (tcp()). A command whose number field the box
// cannot read ("1e+30", twenty digits, a field missing) is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/peers/tcp_sim.hpp"

namespace plvcore::testing {

class VexaSim {
 public:
  // What the box does with the dump command.
  struct Dump {
    enum class End {
      Silence,   // send everything, then nothing more
      Close,     // send everything, then close the link
      CloseMid,  // send the first half, then close the link
      Endless,   // repeat the log until `endlessSeconds` have passed
    };
    std::string bytes;                // the log as the box sends it
    std::size_t pieceSize = 1024;     // bytes per send
    double pauseSeconds = 0;          // between pieces
    End end = End::Silence;
    double endlessSeconds = 3;        // bound of the endless sender
  };

  enum class Fault { Refuse, Integer, Silence, Close };

  // The steps one chip block of a chain command carried, decoded.
  struct ChipSteps {
    std::vector<int> disable, phase, gain;
    int com = 0;
    bool operator==(const ChipSteps&) const = default;
  };

  explicit VexaSim(std::string ip = "127.0.0.1", int port = 0);
  // A simulator of a family built on the box: `extend` adds that family's
  // entries to the box's table (they win over the box's prefixes when they
  // are longer). Wrap their handlers in withFaults() so failNext applies.
  using Extension = std::function<void(VexaSim&, CommandTable&)>;
  VexaSim(std::string ip, int port, const Extension& extend);
  virtual ~VexaSim();
  VexaSim(const VexaSim&) = delete;
  VexaSim& operator=(const VexaSim&) = delete;

  const std::string& ip() const { return tcp_->ip(); }
  int port() const { return tcp_->port(); }
  TcpSim& tcp() { return *tcp_; }

  // Replies.
  void setFwVersion(std::string v);
  void setHwVersion(std::string v);
  void setMac(std::string v);
  void setInitReply(std::uint64_t code);
  void setTCSwitch(std::uint64_t on);
  void setTCParams(std::string text);
  // Reply text of "MODULE_READBACK:M<chain>".
  void setReadback(int chain, std::string text);
  void setDump(Dump d);
  // Beam switch states ("QUERY_TDBS_SWITCH", "QUERY_FBS_SWITCH"; both set by
  // "FAST_BEAM_MODE_<0|1>") and external SPI control ("ExternalSPI:EN_").
  void setBeamSwitches(bool tdbs, bool fbs);
  void setExtSpi(bool on);
  bool tdbsSwitch() const;
  bool fbsSwitch() const;
  bool extSpi() const;
  // Channels per chip block of the beam store commands (4 by default).
  void setChannelsPerChip(int n);

  // For the next `times` commands that equal `cmd`, or start with it when
  // `prefix` is true: refuse (0xFF), answer `integer`, stay silent or
  // close the link.
  void failNext(const std::string& cmd, Fault f, int times = 1, std::uint64_t integer = 0, bool prefix = false);

  // What arrived.
  std::vector<std::string> commands() const { return tcp_->commands(); }
  std::size_t commandCount() const { return tcp_->commandCount(); }
  std::vector<std::string> commandsSince(std::size_t mark) const { return tcp_->commandsSince(mark); }
  std::size_t count(const std::string& cmd) const;
  // Mode numbers and slot masks of the "TDD" commands, in order.
  std::vector<int> tddModes() const;
  std::vector<std::optional<int>> tddSlotMasks() const;
  // Values of the last "TC_MODULE_CTRL_" command per chain: chip count
  // first, then the chips' values.
  std::map<int, std::vector<int>> tcChains() const;
  // The chip blocks of the last "MODULE_CTRL_" command of a mode and chain,
  // in command order (empty when none came).
  std::vector<ChipSteps> moduleCtrl(int mode, int chain) const;
  // The "CH_MODULE_CTRL" commands taken (all fields integers), as received.
  std::vector<std::string> chModuleCtrl() const;
  // Beam memory of a mode, chain and device beam index: the chip blocks of
  // the last stores, in command order (chip position, then configuration);
  // disable, gain and COM from the TDBS store, phases from the FBS store.
  std::vector<ChipSteps> beamMemory(int mode, int chain, int index) const;
  std::size_t beamMemorySize() const;
  // Commands that start with `prefix`.
  std::size_t countPrefix(const std::string& prefix) const;

  // `h` behind the fault rules of failNext.
  Handler withFaults(Handler h);

 private:
  struct FaultRule {
    std::string cmd;
    bool prefix;
    Fault fault;
    int times;
    std::uint64_t integer;
  };
  CommandTable table(const Extension& extend = {});
  // The fault that applies to `cmd`, used up by one.
  std::optional<FaultRule> takeFault(const std::string& cmd);
  std::optional<Bytes> faulted(const FaultRule& rule);
  std::optional<Bytes> dump(CmdContext& ctx);

  mutable std::mutex mu_;
  std::string fw_ = "1.2.10", hw_ = "HW-1.0", mac_ = "00:11:22:33:44:55";
  std::uint64_t init_ = 0, tcSwitch_ = 0;
  std::string tcParams_ = "8,6,2,11";
  std::map<int, std::string> readback_;
  Dump dump_;
  std::vector<FaultRule> faults_;
  std::vector<int> tddModes_;
  std::vector<std::optional<int>> tddMasks_;
  std::map<int, std::vector<int>> tcChains_;
  bool tdbs_ = false, fbs_ = false, extSpi_ = false;
  int channelsPerChip_ = 4;
  std::map<std::pair<int, int>, std::vector<ChipSteps>> module_;
  std::vector<std::string> chModule_;
  std::map<std::tuple<int, int, int>, std::vector<ChipSteps>> beams_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<TcpSim> tcp_;
};

}  // namespace plvcore::testing
