// A surface controller and a tool board found by a LAN scan and driven
// through the service, against simulated controllers on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "comm/vaq_comm_service.hpp"
#include "plvcore/service.hpp"
#include "service/service_runtime.hpp"
#include "sim/peers/lan_comm.hpp"
#include "sim/peers/udp_sim.hpp"
#include "support/loopback_service.hpp"
#include "surface/ris_fixture.hpp"

using namespace plvcore;
using namespace plvcore::testing;

namespace {

std::shared_ptr<ServiceRuntime> scanningRuntime(const UdpSim& discovery) {
  auto runtime = std::make_shared<ServiceRuntime>();
  runtime->makeComm = [&discovery] {
    return plvcore::testing::loopbackLanComm("127.0.41.2", discovery.ip(), discovery.port());
  };
  return runtime;
}

// The four patterns of a 2 x 2 array of 28 GHz modules, computed and turned
// here, apart from the controller.
surface::PatternList expectedArray(const Value& inc, const Value& ref, const std::vector<std::int64_t>& turns) {
  // The frequency is given in MHz times a million (2.8e10 Hz), and the 5400 * 0.001 spacing is 5.4
  // per element, with 32 x 32 elements per module. These match the module settings the controller
  // uses for a 28000 MHz request, so both sides should compute the same patterns.
  Value cfg(Dict{{Value("freq_hz"), Value(28000 * 1000000.0)},
                 {Value("element_spacing"), Value(List{Value(5400 * 0.001), Value(5400 * 0.001)})},
                 {Value("antenna_size"), Value(List{32, 32})},
                 {Value("edge_gap_size"), Value(List{Value(49.1), Value(50.5), Value(49.76), Value(49.84)})},
                 {Value("module_mn"), Value::tuple({Value(2), Value(2)})},
                 {Value("incident"), inc},
                 {Value("reflection"), ref}});
  surface::PatternList p = surface::calc_numpy(cfg);
  // Pattern k is turned turns[k] quarter turns. For example, rotation {1: 90, 4: -180} gives turns
  // {1, 0, 0, 2}.
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = surface::rotate_pattern_90(p[k], turns[k]);
  return p;
}

// A bare client socket, to cut a command into segments of our choosing.
class TCPConnProbe {
 public:
  explicit TCPConnProbe(const std::string& ip) {
    // The socket is opened without checks; a failed connect shows only through connected().
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // 5025 is the command port the simulated controller listens on.
    a.sin_port = htons(5025);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TCPConnProbe() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE and
  // ending the test process.
  void sendText(const std::string& t) { ::send(fd_, t.data(), t.size(), MSG_NOSIGNAL); }
  // Sends the bytes cut at the given offsets, a pause between the pieces.
  void sendSegments(const Bytes& b, std::vector<std::size_t> cuts) {
    // Adding the block's size as a final cut sends the tail after the last offset. With cuts {10,
    // 25, 60}, the pieces are [0,10), [10,25), [25,60) and [60,size). The cuts must be ascending
    // and no larger than the size.
    cuts.push_back(b.size());
    std::size_t from = 0;
    for (std::size_t to : cuts) {
      ::send(fd_, b.data() + from, to - from, MSG_NOSIGNAL);
      from = to;
      // The 20 ms pause after each piece keeps the receiver from getting two pieces in one read.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string read() {
    pollfd p{fd_, POLLIN, 0};
    // Waits up to 2 s. A timeout returns "(nothing)", and an EOF or error returns "(closed)", so a
    // test fails on a comparison instead of hanging.
    if (::poll(&p, 1, 2000) <= 0) return "(nothing)";
    char buf[256];
    // At most 256 bytes are returned per call, which is enough for the short replies these tests
    // expect.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(closed)");
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace

TEST(RisService, ScanInitSteerAndReadBack) {
  RisSim ctrl("127.0.41.20");
  RisSim tool("127.0.41.21");
  UdpSim discovery({"RIS-CTRL-01,127.0.41.20,30", "RIS-TOOL-01,127.0.41.21,31"}, "127.0.41.200");
  const auto root = std::filesystem::path(::testing::TempDir()) / "plv_ris_service";
  {
    // The scanning runtime makes the service find devices through the UdpSim. The service lives in
    // its own scope so it is destroyed before its root folder is removed.
    PLVCoreService service({}, std::nullopt, root.string(), scanningRuntime(discovery));
    RetType scan = service.scanDevices();
    ASSERT_EQ(scan.RetCode, RetCode::OK) << scan.str();
    // Each reply holds a name, an address and a port, in the order the responder lists them.
    EXPECT_EQ(scan.RetData, Value(List{"RIS-CTRL-01,127.0.41.20,30", "RIS-TOOL-01,127.0.41.21,31"}));
    // The device is initialised by name alone, so its address and port must come from the scan
    // above.
    ASSERT_EQ(service.initDev("RIS-CTRL-01"), RetType());
    ASSERT_EQ(service.initDev("RIS-TOOL-01"), RetType());

    // Steering a 2 x 2 array; modules 1 and 4 are mounted turned.
    const Value inc = dir(Value(15), Value(30), 1.2), ref = dir(Value(40), Value(-60), 3.0);
    const Value arr(List{Value(List{1, 2}), Value(List{3, 4})});
    const Value rot(Dict{{Value(1), Value(90)}, {Value(4), Value(-180)}});
    // The rotation map is keyed by module number. Module 1 is turned 90 degrees and module 4 is
    // turned -180, which comes to 2 quarter turns.
    RetType r = recordOf(service.call("setRISAngle", Args{Value("RIS-CTRL-01"), inc, ref, moduleConfig(arr, Value(28000), rot)}));
    ASSERT_EQ(r, RetType());
    const surface::PatternList expected = expectedArray(inc, ref, {1, 0, 0, 2});
    // Port p of the controller carries module p, in the row-major order of arr.
    for (int port = 1; port <= 4; ++port)
      EXPECT_EQ(ctrl.words(port), wordsOf(expected[static_cast<std::size_t>(port - 1)])) << port;
    // Each module is selected with its own SET_RIS_CHANNEL, so a 4-module upload sends exactly 4
    // of them.
    EXPECT_EQ(ctrl.count("SET_RIS_CHANNEL"), 4u);

    // The request asks for [2, 1], 3 and 4. The answer flattens the nested list and lists the keys
    // in ascending order.
    RetType back = recordOf(service.call("getRISPattern", Args{Value("RIS-CTRL-01"), Value(List{Value(List{2, 1}), 3, 4})}));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(Value(back.RetData.asDict().keys()), Value(List{"1", "2", "3", "4"}));
    for (int port = 1; port <= 4; ++port)
      EXPECT_EQ(back.RetData[std::to_string(port)], surface::toValue(expected[static_cast<std::size_t>(port - 1)]));

    // The tool board has no network information and sends nothing for it.
    const std::size_t toolSent = tool.commands().size();
    // Getting network info is refused for the tool board before any command is built, so its
    // command count stays the same.
    EXPECT_EQ(recordOf(service.call("getNetInfo", Args{Value("RIS-TOOL-01")})),
              RetType(RetCode::ERROR_METHOD_NOT_SUPPORT, "Not support for getting network info on RD Tool"));
    EXPECT_EQ(tool.commands().size(), toolSent);
    EXPECT_EQ(tool.count("GET_FE_INFO"), 0u);

    // A failure inside an operation comes back from the forwarding.
    RetType missing = recordOf(service.call("getRISPattern", Args{Value("RIS-CTRL-01"), Value(9)}));
    // Module 9 is not in the array. The failure inside the operation reaches the caller as a plain
    // ERROR.
    EXPECT_EQ(missing.RetCode, RetCode::ERROR);
  }
  // Removal runs after the service scope has closed.
  std::filesystem::remove_all(root);
}

TEST(RisService, SilentControllerDuringOneModuleUpload) {
  RisSim ctrl("127.0.41.22");
  const auto root = std::filesystem::path(::testing::TempDir()) / "plv_ris_service_silent";
  {
    PLVCoreService service({}, std::nullopt, root.string());
    ASSERT_EQ(service.initDev("RIS-CTRL-02", "127.0.41.22", 30), RetType());
    // The short 0.2 s timeout makes the silent module fail quickly instead of stalling the test.
    service.device("RIS-CTRL-02")->connection->setConnTimeout(0.2);

    // The simulator stays silent only for uploads to port 3.
    ctrl.setUpload(RisSim::Upload::Silent, 3);
    const Value inc = dir(Value(5)), ref = dir(Value(25), Value(45));
    const Value arr(List{Value(List{1, 2}), Value(List{3, 4})});
    RetType r = recordOf(service.call("setRISAngle", Args{Value("RIS-CTRL-02"), inc, ref, moduleConfig(arr)}));
    EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD_TIMEOUT) << r.str();
    // rfind at offset 0 checks that the message starts with the failing module's number.
    EXPECT_EQ(r.msg().rfind("Module 3: TCP cmd exception: ", 0), 0u) << r.msg();

    const surface::PatternList expected = expectedArray(inc, ref, {0, 0, 0, 0});
    // Modules 1, 2 and 4 are still stored, so one module's timeout does not stop the rest of the
    // upload.
    for (int port : {1, 2, 4}) EXPECT_EQ(ctrl.words(port), wordsOf(expected[static_cast<std::size_t>(port - 1)])) << port;
    EXPECT_TRUE(ctrl.words(3).empty());
    // Reading back the module that timed out gives the controller's all-zero 32 x 32 pattern.
    EXPECT_EQ(recordOf(service.call("getRISPattern", Args{Value("RIS-CTRL-02"), Value(3)})).RetData,
              surface::toValue(vaqdev::ris::zeroPattern(32, 32)));

    // The controller answers again: the next command works.
    ctrl.setUpload(RisSim::Upload::Answer, 3);
    // setRISPattern takes a map from module number to pattern and uploads only module 3.
    EXPECT_EQ(recordOf(service.call("setRISPattern",
                                  Args{Value("RIS-CTRL-02"), Value(Dict{{Value(3), surface::toValue(expected[2])}})})),
              RetType());
    EXPECT_EQ(ctrl.words(3), wordsOf(expected[2]));
  }
  std::filesystem::remove_all(root);
}

// A central frequency that is no number equals none of the band's
// frequencies: it is refused like one off the grid, logged, nothing sent.
TEST(RisService, CentralFrequencyThatIsNoNumberIsNotAllowed) {
  RisSim ctrl("127.0.41.24");
  auto logs = makeCaptureSink();
  const auto root = std::filesystem::path(::testing::TempDir()) / "plv_ris_service_freq";
  {
    PLVCoreService service({}, std::nullopt, root.string());
    ASSERT_EQ(service.initDev("RIS-CTRL-03", "127.0.41.24", 30), RetType());
    struct Case {
      Value freq;
      std::string message;  // empty: accepted
    } cases[] = {
        {Value("28000"), "Given freq: 28000 MHz is not allowed!"},
        {Value(), "Given freq: None MHz is not allowed!"},
        {Value(true), "Given freq: True MHz is not allowed!"},
        {Value(List{28000}), "Given freq: [28000] MHz is not allowed!"},
        {Value(28000.0), ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.freq.repr());
      // Commands are counted before the call so a refused request can be shown to send nothing at
      // all.
      const std::size_t before = ctrl.commands().size();
      RetType r = recordOf(service.call(
          "setRISAngle", Args{Value("RIS-CTRL-03"), dir(Value(10)), dir(Value(20)), moduleConfig(Value(1), c.freq)}));
      if (c.message.empty()) {
        EXPECT_EQ(r, RetType()) << r.str();
        EXPECT_GT(ctrl.commands().size(), before);
      } else {
        EXPECT_EQ(r, RetType(RetCode::ERROR_CMD_PARAM, c.message)) << r.str();
        EXPECT_EQ(ctrl.commands().size(), before);
        // The log line takes the form level|device|message, and each refusal is logged exactly
        // once.
        EXPECT_EQ(logs->count("error|RIS-CTRL-03|" + c.message), 1u);
      }
    }
  }
  // The capture sink is detached after the service is gone so it does not catch later tests' logs.
  removeSharedSink(logs->sink());
  std::filesystem::remove_all(root);
}

// Rotations and rotation keys of any size get the check any other value
// gets: the whole part, exact, in the refusal; a huge multiple of 90 turns
// its module by its remainder; a key past the 64-bit range names no port.
// NaN keeps the forwarding's failure.
TEST(RisService, RotationsOfAnySizeGetTheirOwnAnswer) {
  RisSim ctrl("127.0.41.25");
  auto logs = makeCaptureSink();
  const auto root = std::filesystem::path(::testing::TempDir()) / "plv_ris_service_rotate";
  {
    PLVCoreService service({}, std::nullopt, root.string());
    ASSERT_EQ(service.initDev("RIS-CTRL-04", "127.0.41.25", 30), RetType());
    // This is the exact whole value of the double nearest 1e30. The refusal prints that value in
    // full, not the rounded 1e30.
    const std::string e30 = "1000000000000000019884624838656";
    // The helper builds a one-module, 28000 MHz config whose rotation map holds the single entry
    // key: deg.
    auto rotated = [](Value key, Value deg) { return moduleConfig(Value(1), Value(28000), Value(Dict{{key, deg}})); };
    struct Case {
      Value cfg;
      RetType want;
      std::string log;  // a line an accepted request logs
    } cases[] = {
        {rotated(Value(1), Value(1e30)),
         RetType(RetCode::ERROR_CMD_PARAM, "Invalid rotate degree: " + e30 + ", must be multiple of 90"), ""},
        {rotated(Value(1), Value(-1e30)),
         RetType(RetCode::ERROR_CMD_PARAM, "Invalid rotate degree: -" + e30 + ", must be multiple of 90"), ""},
        {rotated(Value(1), Value(9.3e18)),
         RetType(RetCode::ERROR_CMD_PARAM, "Invalid rotate degree: 9300000000000000000, must be multiple of 90"), ""},
        {rotated(Value(1), Value(std::numeric_limits<std::int64_t>::min())),
         RetType(RetCode::ERROR_CMD_PARAM, "Invalid rotate degree: -9223372036854775808, must be multiple of 90"), ""},
        // 90 x 2^61: past the 64-bit range, a whole number of turns.
        {rotated(Value(1), Value(207525870829232455680.0)), RetType(),
         "Rotating(counter-clockwise) pattern of module: 1 for 0 times"},
        {rotated(Value(1), Value(std::int64_t{9223372036854775710})), RetType(),
         "Rotating(counter-clockwise) pattern of module: 1 for 3 times"},
        {rotated(Value(1e30), Value(90)), RetType(), "Module rotating deg90 times info: {1e+30: 1}"},
        {rotated(Value(-9.3e18), Value(45)),
         RetType(RetCode::ERROR_CMD_PARAM, "Invalid rotate degree: 45, must be multiple of 90"), ""},
        {rotated(Value(1), Value(std::nan(""))), RetType(RetCode::ERROR, "Exception from calling: setRISAngle"), ""},
        {rotated(Value(std::nan("")), Value(90)), RetType(RetCode::ERROR, "Exception from calling: setRISAngle"), ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.cfg.repr());
      // Clearing the log first means contains() and count() see only this case's lines.
      logs->clear();
      const std::size_t before = ctrl.commands().size();
      RetType r = recordOf(
          service.call("setRISAngle", Args{Value("RIS-CTRL-04"), dir(Value(10)), dir(Value(20)), c.cfg}));
      EXPECT_EQ(r, c.want) << r.str();
      if (c.want.ok()) {
        EXPECT_GT(ctrl.commands().size(), before);
        EXPECT_TRUE(logs->contains(c.log)) << c.log;
      } else {
        EXPECT_EQ(ctrl.commands().size(), before);
        // NaN cases fail with a generic ERROR, so only parameter refusals are checked for an error
        // log line.
        if (c.want.RetCode == RetCode::ERROR_CMD_PARAM) {
          EXPECT_EQ(logs->count("error|RIS-CTRL-04|" + c.want.msg()), 1u);
        }
      }
    }
  }
  removeSharedSink(logs->sink());
  std::filesystem::remove_all(root);
}

// Block commands reach the handler whole and raw, however they are cut.
TEST(RisSimBlocks, ABlockInSegmentsWithBlankAndLineFeedBytes) {
  RisSim ctrl("127.0.41.23");
  std::vector<std::uint32_t> words(32, 0);
  // This word and the last one put blank, carriage-return and line-feed bytes inside the block,
  // where a line-based reader would split it.
  words[0] = 0x200A0D20u;  // low byte 0x20 first on the wire: a blank, then a carriage return, a line feed
  words[31] = 0x0A202020u;
  Bytes block = vaqdev::ris::patternBlock("SET_PATTERN_DIRECT", words, "");
  TCPConnProbe probe("127.0.41.23");
  ASSERT_TRUE(probe.connected());
  // The channel is selected first, so the block below lands on port 2.
  probe.sendText("SET_RIS_CHANNEL 2");
  EXPECT_EQ(probe.read(), "OK");
  // The block is cut into four pieces at the given offsets.
  probe.sendSegments(block, {10, 25, 60});
  EXPECT_EQ(probe.read(), "OK");
  EXPECT_EQ(ctrl.words(2), words);
  // The recorded command equals the block's raw bytes, so the simulator did not end it at the
  // line-feed bytes inside it.
  EXPECT_EQ(ctrl.commands().back(), std::string(block.begin(), block.end()));
}
