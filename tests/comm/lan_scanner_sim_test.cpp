// The LAN scanner with an injected interface list of loopback addresses and
// a discovery responder on loopback; nothing leaves 127.0.0.0/8.
#include <gtest/gtest.h>

#include "comm/lan_scanner.hpp"
#include "core/logging.hpp"
#include "sim/peers/udp_sim.hpp"

using namespace plvcore;
using plvcore::testing::UdpFault;
using plvcore::testing::UdpSim;

namespace {

// The scanner binds fixed ports (7025 + position) with port reuse on, so
// every test that scans uses interface addresses of its own (127.0.1x.y):
// test processes run in parallel.
constexpr const char* kResponder = "127.0.10.200";
// Mode 1 listens for 0.6 s, which later gives 5 listening slices.
const ScanMode kShort = static_cast<ScanMode>(1);  // 0.6 s listening period

// The fixture aims each scanner at the UdpSim's address and port and gives it an injected
// interface list; the list overload wraps that list in a ListedNetInfo.
class LanScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogLevel(spdlog::level::debug);
    capture = makeCaptureSink();
  }
  void TearDown() override { removeSharedSink(capture->sink()); }

  LANScanner scanner(std::vector<ListedNetInfo::Iface> ifaces, const UdpSim& sim) {
    return scanner(std::make_shared<ListedNetInfo>(std::move(ifaces)), sim);
  }
  LANScanner scanner(std::shared_ptr<NetInfo> info, const UdpSim& sim) {
    LANScanner::Config cfg;
    cfg.netInfo = std::move(info);
    cfg.targetIP = sim.ip();
    cfg.targetPort = sim.port();
    return LANScanner(cfg);
  }

  std::shared_ptr<CaptureSink> capture;
};

// Addresses of an interface that the state listing does not name.
class StatelessNetInfo : public NetInfo {
 public:
  // Listing no states makes every address count as down.
  std::vector<std::pair<std::string, bool>> interfaceStates() const override { return {}; }
  std::vector<std::pair<std::string, std::vector<NicAddress>>> interfaceAddresses() const override {
    return {{"eth9", {NicAddress{AF_INET, "127.0.10.2", "255.0.0.0", "", ""}}}};
  }
};

List texts(std::initializer_list<const char*> l) {
  List out;
  for (auto* s : l) out.push_back(Value(s));
  return out;
}

TEST_F(LanScannerTest, AddressSelectionSkipsLoopbackAndLinkLocalTexts) {
  UdpSim sim({}, kResponder);
  auto s = scanner({{"lo", true, {"127.0.0.1", "127.0.0.12"}},
                    {"eth0", true, {"169.254.3.4", "10.169.254.1", "127.0.11.2"}},
                    {"eth1", false, {"127.0.11.3", "127.0.11.2"}},
                    {"wlan", true, {"127.0.11.4"}}},
                   sim);
  // A repeated address keeps its first position and takes the later state.
  auto nics = s.getNICs();
  ASSERT_EQ(nics.size(), 3u);
  EXPECT_EQ(nics[0], std::make_pair(std::string("127.0.11.2"), false));
  EXPECT_EQ(nics[1], std::make_pair(std::string("127.0.11.3"), false));
  EXPECT_EQ(nics[2], std::make_pair(std::string("127.0.11.4"), true));
  // Down addresses are logged at debug level with their full address record.
  EXPECT_TRUE(capture->contains("debug|Comm|[DOWN] snicaddr(family=AF_INET, address='127.0.11.3'"));
}

TEST_F(LanScannerTest, ListeningSlicesFollowTheScanMode) {
  UdpSim sim({}, kResponder);
  auto s = scanner(std::vector<ListedNetInfo::Iface>{}, sim);
  // SCAN_NORMAL gives 20 slices; an unknown mode such as 2 throws ValueError.
  EXPECT_EQ(s.scanCount(ScanMode::SCAN_NORMAL), 20);
  EXPECT_EQ(s.scanCount(kShort), 5);  // 0.6 / 0.1 is 5.999..., so 5
  EXPECT_THROW(s.scanCount(static_cast<ScanMode>(2)), ValueError);
}

TEST_F(LanScannerTest, NothingUsableStartsNoTask) {
  UdpSim sim({"SN1,127.0.10.50,1"}, kResponder);
  struct Case {
    const char* label;
    std::shared_ptr<NetInfo> info;
    std::optional<std::string> msg;
  };
  using Ifaces = std::vector<ListedNetInfo::Iface>;
  // With no usable up address, the scan returns OK with an empty list. A message lists the down
  // addresses, and only when there are any.
  const Case cases[] = {
      {"no interface", std::make_shared<ListedNetInfo>(Ifaces{}), std::nullopt},
      {"only loopback and link-local",
       std::make_shared<ListedNetInfo>(Ifaces{{"lo", true, {"127.0.0.1"}}, {"eth0", true, {"169.254.0.9"}}}),
       std::nullopt},
      {"all down",
       std::make_shared<ListedNetInfo>(Ifaces{{"eth0", false, {"127.0.13.2"}}, {"eth1", false, {"127.0.13.3"}}}),
       std::string("Down interfaces: ['127.0.13.2', '127.0.13.3']")},
      // An interface the state listing does not know counts as down.
      {"no state", std::make_shared<StatelessNetInfo>(), std::string("Down interfaces: ['127.0.10.2']")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RetType r = scanner(c.info, sim).scan(kShort);
    EXPECT_EQ(r.RetCode, RetCode::OK);
    EXPECT_EQ(r.RetData, Value(List{}));
    EXPECT_EQ(r.RetMsg, c.msg);
  }
  // No case sends a single query.
  EXPECT_EQ(sim.queries(), 0);
}

TEST_F(LanScannerTest, RecordsComeBackTrimmedFromEveryUpAddress) {
  UdpSim sim({"SN-A,127.0.10.50,3", "SN-B,127.0.10.51,7,DFU"}, kResponder);
  // Replies carry trailing NULs that the scanner is expected to strip.
  sim.nulPadding = 3;
  auto s = scanner({{"eth0", true, {"127.0.14.2"}}, {"eth1", false, {"127.0.14.3"}}, {"eth2", true, {"127.0.14.4"}}},
                   sim);
  RetType r = s.scan(kShort);
  ASSERT_EQ(r.RetCode, RetCode::OK) << r.str();
  EXPECT_FALSE(r.RetMsg.has_value());  // a down address is reported only when nothing was found
  List got = r.RetData.asList();
  // Sorted, so the check does not depend on which address's replies came in first.
  std::sort(got.begin(), got.end(), [](const Value& a, const Value& b) { return a.asText() < b.asText(); });
  // Each up address receives both records, so each record appears twice; the down address adds
  // nothing.
  EXPECT_EQ(Value(got), Value(texts({"SN-A,127.0.10.50,3", "SN-A,127.0.10.50,3", "SN-B,127.0.10.51,7,DFU",
                                     "SN-B,127.0.10.51,7,DFU"})));
  // Positions 0 and 2 bind ports 7025 and 7027; the down address uses none.
  auto senders = sim.senders();
  std::sort(senders.begin(), senders.end());
  // The port is 7025 plus the position in the list. Down eth1 still holds position 1, so port 7026
  // goes unused.
  EXPECT_EQ(senders, (std::vector<std::string>{"127.0.14.2:7025", "127.0.14.4:7027"}));
  // The receive line is logged once per record, for each address.
  EXPECT_EQ(capture->count("info|Comm|[127.0.14.2] Recv info from: 127.0.10.200"), 2u);
}

TEST_F(LanScannerTest, ADeviceAnsweringTwiceIsListedTwice) {
  UdpSim sim({"SN-A,127.0.10.50,3"}, kResponder);
  sim.repeat = 2;
  RetType r = scanner({{"eth0", true, {"127.0.15.2"}}}, sim).scan(kShort);
  // Repeated replies are not merged; each answer becomes its own entry.
  EXPECT_EQ(r.RetData, Value(texts({"SN-A,127.0.10.50,3", "SN-A,127.0.10.50,3"})));
}

TEST_F(LanScannerTest, SilentNetworkListensEverySliceAndFindsNothing) {
  UdpSim sim({"SN-A,127.0.10.50,3"}, kResponder);
  sim.setFault(UdpFault::Silent);
  RetType r = scanner({{"eth0", true, {"127.0.16.2"}}}, sim).scan(kShort);
  EXPECT_EQ(r.RetCode, RetCode::OK);
  EXPECT_EQ(r.RetData, Value(List{}));
  EXPECT_FALSE(r.RetMsg.has_value());
  // With 5 slices and no reply, only the first (0) and last (4) timeouts are logged. Note the two
  // spaces before the count.
  EXPECT_TRUE(capture->contains("debug|Comm|[127.0.16.2] UDP Timeout at the count:  0"));
  EXPECT_TRUE(capture->contains("debug|Comm|[127.0.16.2] UDP Timeout at the count:  4"));
  EXPECT_EQ(capture->count("UDP Timeout at the count:"), 2u);
  EXPECT_TRUE(capture->contains("debug|Comm|[127.0.16.2] Found nothing"));
}

TEST_F(LanScannerTest, NonTextReplyIsSkippedAndListeningGoesOn) {
  UdpSim sim({"SN-A,127.0.10.50,3"}, kResponder);
  sim.setFault(UdpFault::Garbled);
  // The garbled reply is skipped with a warning, and listening continues to collect the valid
  // record.
  RetType r = scanner({{"eth0", true, {"127.0.17.2"}}}, sim).scan(kShort);
  EXPECT_EQ(r.RetCode, RetCode::OK) << r.str();
  EXPECT_EQ(r.RetData, Value(texts({"SN-A,127.0.10.50,3"})));
  EXPECT_TRUE(capture->contains("warning|Comm|[127.0.17.2] Skipping a reply that is not UTF-8 text: b'\\xc3('"));
}

TEST_F(LanScannerTest, AFailedAddressKeepsWhatTheOthersFound) {
  UdpSim sim({"SN-A,127.0.10.50,3"}, kResponder);
  // 192.0.2.x is a documentation network: binding it fails on this machine
  // before anything is sent.
  auto s = scanner({{"eth0", true, {"127.0.18.2"}}, {"eth1", true, {"192.0.2.7"}}, {"eth2", true, {"192.0.2.8"}}}, sim);
  RetType r = s.scan(kShort);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SOCKET);
  EXPECT_EQ(r.msg(), "UDP bind error with 192.0.2.7:7026, please check RJ45 cable or network settings");
  EXPECT_EQ(r.RetData, Value(texts({"SN-A,127.0.10.50,3"})));
  EXPECT_TRUE(capture->contains("UDP bind error with 192.0.2.8:7027"));
  EXPECT_EQ(sim.queries(), 1);
}

TEST_F(LanScannerTest, EachScanStartsFromAnEmptyList) {
  UdpSim sim({"SN-A,127.0.10.50,3"}, kResponder);
  auto s = scanner({{"eth0", true, {"127.0.19.2"}}}, sim);
  // The second scan must not return the first scan's record.
  EXPECT_EQ(s.scan(kShort).RetData.asList().size(), 1u);
  sim.setFault(UdpFault::Silent);
  EXPECT_EQ(s.scan(kShort).RetData, Value(List{}));
}

}  // namespace
