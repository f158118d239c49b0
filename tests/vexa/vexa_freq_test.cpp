// Operating frequency, kit selection and the beam pattern table of the box
// against its simulator and the real table managers on small files.
#include <gtest/gtest.h>

#include <filesystem>

#include "vexa/vexa_fixture.hpp"

using namespace plvcore;
using namespace plvcore::testing;
using plvcore::vaqdev::Vexa;
namespace fs = std::filesystem;

namespace {

// Records the group stores of a beam table sync; fails the group at `failAt`.
class Synced : public TestLite {
  PLVCORE_OPS()
  RetType _syncBeamPatternTable(const Value& mode, std::int64_t beamId, std::int64_t step) override {
    groups.push_back(mode.asEnum().name + ":" + std::to_string(beamId) + "/" + std::to_string(step));
    if (mode == Value(RFMode::TX) && beamId == failAt) return RetType(RetCode::ERROR_BF_BEAM, "group failed");
    return RetType();
  }

 public:
  std::vector<std::string> groups;
  std::int64_t failAt = -1;
};
PLVCORE_DEFINE_OPS(Synced, TestLite) {}

class VexaFreq : public VexaTest {
 protected:
  void SetUp() override {
    VexaTest::SetUp();
    for (const char* f : {"27", "28", "29"}) writeCali("D1", f);
  }
  std::shared_ptr<TestLite> started() {
    auto dev = make<TestLite>();
    EXPECT_EQ(dev->_instanceInit(), RetType());
    return dev;
  }
  fs::path beamFile(const std::string& name) const { return files / "BeamTable" / name; }
};

TEST_F(VexaFreq, AcceptedFrequencyLoadsTheTablesAndPushesCompensation) {
  auto dev = started();
  EXPECT_EQ(dev->getFrequencyList(), RetType::withData(Value(List{Value(27.0), Value(28.0), Value(29.0)})));
  EXPECT_EQ(dev->setOperatingFreq(28), RetType());
  EXPECT_EQ(dev->getOperatingFreq(), RetType::withData(Value(28)));
  EXPECT_TRUE(dev->getOperatingFreq().RetData.isInt());
  EXPECT_TRUE(cap->contains("info|D1|[D1] Set Freq: 28.000000 OK"));
  // The table's compensation values went to the device, its TX gain range
  // top is every requested TX gain, and the beam table file exists.
  ASSERT_EQ(dev->TC_config.size(), 1u);
  const auto sentTC = sim.tcChains().at(0);
  ASSERT_EQ(sentTC.size(), 5u);
  EXPECT_EQ(sentTC[0], 1);
  for (std::size_t f = 0; f < 4; ++f) EXPECT_EQ(Value(sentTC[f + 1]), dev->TC_config[0][0][f]);
  EXPECT_EQ(dev->_ui_config.at("TX").GAIN[0][0][3].asFloat(), -5.0);
  EXPECT_EQ(dev->_ui_config.at("RX").GAIN[0][0][0].asFloat(), -6.0);
  ASSERT_NE(dev->_beam_mgt, nullptr);
  EXPECT_EQ(dev->_beam_mgt->freq(), Value(28));
  EXPECT_TRUE(fs::exists(beamFile("Beam_Configuration_D1_28GHz.json")));

  // 28.0 matches the list as well and keeps its float form.
  EXPECT_EQ(dev->setOperatingFreq(29.0), RetType());
  EXPECT_TRUE(dev->getOperatingFreq().RetData.isFloat());
}

TEST_F(VexaFreq, RejectedFrequencies) {
  auto dev = started();
  const std::size_t before = sim.commandCount();
  EXPECT_EQ(dev->setOperatingFreq(28.5),
            RetType(RetCode::ERROR_FREQ_RANGE, "Freq: 28.5 is invalid, available frequency range is [27.0, 28.0, 29.0]"));
  EXPECT_TRUE(cap->contains("error|D1|Freq: 28.5 is invalid"));
  EXPECT_EQ(dev->_freq, Value(28));
  EXPECT_EQ(sim.commandCount(), before);
  EXPECT_EQ(dev->_beam_mgt, nullptr);

  auto bare = make<TestLite>("D9");
  ASSERT_EQ(bare->_instanceInit(), RetType());
  EXPECT_EQ(bare->setOperatingFreq(30),
            RetType(RetCode::ERROR_FREQ_RANGE, "Freq: 30 is invalid, available frequency range is []"));

  // By name the frequency must be a number; before start-up there is no
  // calibration manager and the guard answers.
  EXPECT_THROW(dev->invoke("setOperatingFreq", Args{Value("28")}), TypeError);
  EXPECT_THROW(dev->invoke("setOperatingFreq", Args{Value(true)}), TypeError);
  EXPECT_EQ(make<TestLite>("D2")->setOperatingFreq(28), RetType(RetCode::ERROR, "Exception"));
}

TEST_F(VexaFreq, FailedParseRestoresTheFrequency) {
  spit(files / "D1_29GHz.csv", "VER,3.0.0\nSN,D1\n");
  auto dev = started();
  ASSERT_EQ(dev->setOperatingFreq(28), RetType());
  RetType r = dev->setOperatingFreq(29);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_CALI_PARSE) << r.str();
  EXPECT_EQ(dev->_freq, Value(28));
  EXPECT_EQ(dev->_cali_mgt->freq(), Value(28));
  EXPECT_EQ(dev->_beam_mgt->freq(), Value(28));
  EXPECT_FALSE(fs::exists(beamFile("Beam_Configuration_D1_29GHz.json")));
}

TEST_F(VexaFreq, FailureAfterTheParseKeepsTheNewFrequency) {
  auto dev = started();
  ASSERT_EQ(dev->setOperatingFreq(28), RetType());

  // The device refuses the compensation push of the new table.
  sim.failNext("TC_MODULE_CTRL_", VexaSim::Fault::Refuse, 1, 0, true);
  RetType tc = dev->setOperatingFreq(27);
  EXPECT_EQ(tc.RetCode, RetCode::ERROR_BF_TC) << tc.str();
  EXPECT_EQ(dev->_freq, Value(27));
  EXPECT_EQ(dev->_cali_mgt->freq(), Value(27));
  EXPECT_TRUE(cap->contains("error|D1|[D1] Set Freq: frequency changed to 27 but loading did not complete"));

  // The beam table of the new frequency cannot be read.
  fs::create_directories(files / "BeamTable");
  spit(beamFile("Beam_Configuration_D1_29GHz.json"), "{broken");
  RetType beam = dev->setOperatingFreq(29);
  EXPECT_NE(beam.RetCode, RetCode::OK);
  EXPECT_EQ(dev->_freq, Value(29));
  EXPECT_EQ(dev->_cali_mgt->freq(), Value(29));
}

TEST_F(VexaFreq, DualModelRestoresOnAFailedLoadAndLoadsNoBeamTable) {
  auto dev = make<TestDual>();
  ASSERT_EQ(dev->_instanceInit(), RetType());
  const Value listed = dev->getFrequencyList().RetData;
  ASSERT_FALSE(listed.items().empty());
  const Value target = listed.items().back();
  EXPECT_EQ(dev->setOperatingFreq(target), RetType());
  EXPECT_EQ(dev->_freq, target);
  EXPECT_EQ(dev->_beam_mgt, nullptr);

  sim.failNext("QUERY_TC_SWITCH", VexaSim::Fault::Refuse);
  RetType r = dev->setOperatingFreq(listed.items().front());
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(dev->_freq, target);
}

TEST_F(VexaFreq, KitSelection) {
  writeKit("K1");
  auto dev = started();
  // Kit files are read when the list is first asked for.
  EXPECT_EQ(dev->selectKelvo("K1").RetCode, RetCode::ERROR_BF_NO_KELVO);
  EXPECT_EQ(dev->_kelvo_name, "");
  ASSERT_EQ(dev->getKelvoList(), RetType::withData(Value(List{Value("K1")})));

  // Selected before any beam table: the first beam table load takes the kit's table.
  EXPECT_EQ(dev->selectKelvo("K1"), RetType());
  EXPECT_EQ(dev->_kelvo_name, "K1");
  EXPECT_EQ(dev->_beam_mgt, nullptr);
  ASSERT_EQ(dev->setOperatingFreq(28), RetType());
  EXPECT_EQ(dev->_beam_mgt->kelvo(), "K1");
  EXPECT_TRUE(fs::exists(beamFile("Beam_Configuration_D1_28GHz_K1.json")));
  EXPECT_FALSE(fs::exists(beamFile("Beam_Configuration_D1_28GHz.json")));

  RetType unknown = dev->selectKelvo("Nope");
  EXPECT_EQ(unknown, RetType(RetCode::ERROR_BF_NO_KELVO, "There is NOT matched Kelvo name: Nope"));
  EXPECT_EQ(dev->_kelvo_name, "K1");
  EXPECT_EQ(dev->_beam_mgt->kelvo(), "K1");

  // The empty selection loads the table without a kit for the frequency in use.
  EXPECT_EQ(dev->selectKelvo(""), RetType());
  EXPECT_EQ(dev->_kelvo_name, "");
  EXPECT_EQ(dev->_beam_mgt->kelvo(), "");
  EXPECT_TRUE(fs::exists(beamFile("Beam_Configuration_D1_28GHz.json")));
}

TEST_F(VexaFreq, BeamTableFirmwareGate) {
  sim.setFwVersion("1.2.9");
  auto old = started();
  EXPECT_EQ(old->_loadBeamPatternTable(true, true), RetType());
  EXPECT_EQ(old->_beam_mgt, nullptr);
  EXPECT_TRUE(cap->contains("warning|D1|This FW not support FPGA & beam table functions"));
  // Setting the frequency still works, without beam tables.
  EXPECT_EQ(old->setOperatingFreq(28), RetType());
  EXPECT_EQ(old->_beam_mgt, nullptr);
}

TEST_F(VexaFreq, BeamSyncWritesGroupsInOrderAndSavesOnlyAfterAll) {
  auto dev = make<Synced>();
  ASSERT_EQ(dev->_instanceInit(), RetType());
  dev->_beam_storage_limit = 8;  // 4 groups per mode keep the record short
  ASSERT_EQ(dev->setOperatingFreq(28), RetType());
  const fs::path file = beamFile("Beam_Configuration_D1_28GHz.json");
  ASSERT_TRUE(fs::remove(file));

  dev->failAt = 5;
  RetType failed = dev->_loadBeamPatternTable(false, true);
  EXPECT_EQ(failed, RetType(RetCode::ERROR_BF_BEAM, "group failed"));
  EXPECT_EQ(dev->groups, (std::vector<std::string>{"TX:1/2", "TX:3/2", "TX:5/2"}));
  EXPECT_TRUE(cap->contains("error|D1|Sync beam table failed at beamId:5, discard non-saving file"));
  EXPECT_FALSE(fs::exists(file));

  dev->groups.clear();
  dev->failAt = -1;
  EXPECT_EQ(dev->_loadBeamPatternTable(false, true), RetType());
  EXPECT_EQ(dev->groups, (std::vector<std::string>{"TX:1/2", "TX:3/2", "TX:5/2", "TX:7/2", "RX:1/2", "RX:3/2",
                                                    "RX:5/2", "RX:7/2"}));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(VexaFreq, BeamChecksAreTheDevicesOwn) {
  auto dev = started();
  ASSERT_EQ(dev->setOperatingFreq(28), RetType());
  // A steering beam goes through the device's beam check, which needs a
  // selected kit.
  Dict cfg{{"db", Value(1.0)}, {"theta", Value(0)}, {"phi", Value(0)}};
  RetType refused = dev->setBeamPattern(RFMode::TX, 1, Value(0), cfg);
  EXPECT_EQ(refused, RetType(RetCode::ERROR_BF_KELVO, "Fail to getKelvoInfo, please call selectKelvo() first"));
  EXPECT_EQ(dev->invoke("getBeamIdStorage", Args{}).asRecord(), RetType::withData(Value(64)));
  EXPECT_EQ(dev->invoke("getBeamPattern", Args{Value(0), Value(1)}).asRecord(),
            dev->_beam_mgt->getBeamPattern(RFMode::TX, 1));
}

TEST_F(VexaFreq, TableDatabaseFailureInWebModeReturnsItsRecord) {
  dbMaker = [](const std::string&) { return std::make_unique<RefusingDB>(); };
  auto dev = make<TestLite>("D1", "client-7");
  ASSERT_EQ(dev->_instanceInit(), RetType());
  EXPECT_EQ(dev->setOperatingFreq(28), RetType(RetCode::ERROR_DB_FEEDBACK, "table locked"));
  EXPECT_TRUE(cap->contains("Table exception"));

  // The same failure during a start-up that loads the table.
  dev->_pre_load_table = true;
  EXPECT_EQ(dev->_instanceInit(), RetType(RetCode::ERROR_DB_FEEDBACK, "table locked"));
  EXPECT_EQ(dev->_dev_state, DevInitState::ST_CALI_TABLE);
  EXPECT_EQ(dev->_kelvo_mgt, nullptr);
}

}  // namespace
