// The readiness flag and the close sequence that every kind of link shares.
#include <gtest/gtest.h>

#include <vector>

#include "comm/dev_connection.hpp"
#include "core/logging.hpp"
#include "plvcore/errors.hpp"

using namespace plvcore;

namespace {

// A link whose release can be made to fail; it records every release.
class ProbeLink : public DevConnection {
 public:
  bool opens = true;
  bool failClose = false;
  int released = 0;

  bool initConnection() override {
    if (opens) markReady();
    return opens;
  }
  void setConnTimeout(std::optional<double>) override {}
  RetType sendCmd(const Value&, RspType, double, bool) override { return RetType(); }

 protected:
  void closeLink() override {
    ++released;
    if (failClose) throw OSError(EIO, "release failed");
  }
  std::string notOpenedText() const override { return "Probe not init, skip closing"; }
};

TEST(DevConnection, FlagAndCloseFollowTheLinkStates) {
  auto logs = makeCaptureSink();
  ProbeLink link;
  // Never opened: nothing to release, the flag stays none.
  EXPECT_EQ(link.getConnAvailable(), std::nullopt);
  EXPECT_TRUE(link.closeConnection());
  EXPECT_EQ(link.released, 0);
  EXPECT_EQ(link.getConnAvailable(), std::nullopt);
  EXPECT_TRUE(logs->contains("debug|Comm|Probe not init, skip closing"));

  // A failed open leaves the flag as it was.
  link.opens = false;
  EXPECT_FALSE(link.initConnection());
  EXPECT_EQ(link.getConnAvailable(), std::nullopt);

  link.opens = true;
  ASSERT_TRUE(link.initConnection());
  EXPECT_EQ(link.getConnAvailable(), std::optional<bool>(true));

  // A release that fails is logged, gives false and keeps the link open.
  link.failClose = true;
  EXPECT_FALSE(link.closeConnection());
  EXPECT_EQ(link.getConnAvailable(), std::optional<bool>(true));
  EXPECT_TRUE(logs->contains("error|Comm|exception\nOSError: release failed"));

  // Closing works, and closing again releases again and stays closed.
  link.failClose = false;
  EXPECT_TRUE(link.closeConnection());
  EXPECT_EQ(link.getConnAvailable(), std::optional<bool>(false));
  EXPECT_TRUE(link.closeConnection());
  EXPECT_EQ(link.getConnAvailable(), std::optional<bool>(false));
  EXPECT_EQ(link.released, 3);

  // Reopened after a close.
  ASSERT_TRUE(link.initConnection());
  EXPECT_EQ(link.getConnAvailable(), std::optional<bool>(true));
  removeSharedSink(logs->sink());
}

}  // namespace

TEST(DevConnection, LinksOtherThanTcpOfferNoRawOperations) {
  ProbeLink link;
  EXPECT_THROW(link.pureSendTcpCmd("DUMP_LOG 127\r\n"), TypeError);
  EXPECT_THROW(link.pureRecvTcp(), TypeError);
  try {
    (void)link.storedTimeout();
    FAIL() << "storedTimeout must fail";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "storedTimeout(): this connection offers no raw TCP operations");
  }
}
