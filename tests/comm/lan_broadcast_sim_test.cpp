// End to end: a real limited broadcast from the real interface listing
// reaches a real responder. Runs inside a network namespace that the test
// makes for itself (a veth pair, nothing else), so no datagram can leave
// the machine; skipped where namespaces cannot be made.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "comm/lan_scanner.hpp"
#include "sim/peers/udp_sim.hpp"

using namespace plvcore;

namespace {

struct Outcome {
  std::string skip;
  RetType result;
  std::vector<std::string> senders;
};

TEST(LanBroadcast, BroadcastFromEveryAddressReachesTheResponder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace of its own";
  Outcome out;
  // unshare() moves only the calling thread into the new namespace; every
  // thread and process started from it (the scan tasks, the responder,
  // `ip`) lives there too and the namespace goes with them.
  std::thread ns([&out] {
    if (::unshare(CLONE_NEWNET) != 0) {
      out.skip = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    const char* setup =
        "ip link set lo up && ip link add plvscan0 type veth peer name plvscan1 && "
        "ip addr add 10.231.0.1/24 dev plvscan0 && ip addr add 10.231.0.2/24 dev plvscan1 && "
        "ip link set plvscan0 up && ip link set plvscan1 up";
    if (std::system(setup) != 0) {
      out.skip = "cannot set up a veth pair in the test's namespace (iproute2 missing or not permitted)";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    plvcore::testing::UdpSim responder({"SN-NS,10.231.0.2,3"}, "0.0.0.0", LANScanner::BROADCAST_PORT, true);
    LANScanner scanner;  // the machine's (namespace's) interfaces, 255.255.255.255:5025
    out.result = scanner.scan(static_cast<ScanMode>(1));
    out.senders = responder.senders();
  });
  ns.join();
  if (!out.skip.empty()) GTEST_SKIP() << out.skip;

  ASSERT_EQ(out.result.RetCode, RetCode::OK) << out.result.str();
  const auto& records = out.result.RetData.asList();
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) EXPECT_EQ(r, Value("SN-NS,10.231.0.2,3"));
  // Both veth addresses sent the query, each from its own port.
  auto from = [&](const std::string& ip) {
    return std::any_of(out.senders.begin(), out.senders.end(),
                       [&](const std::string& s) { return s.rfind(ip + ":702", 0) == 0; });
  };
  EXPECT_TRUE(from("10.231.0.1"));
  EXPECT_TRUE(from("10.231.0.2"));
}

}  // namespace
