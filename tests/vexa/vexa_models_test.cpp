// The lite, one and board models of the beamformer box, constructed through
// the registry from their own modules against a simulated box: layouts,
// defaults, kit acceptance lists, chip order of the TC values, their log
// lines and the switching-off of operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "vaqdev/vexa/sarna.hpp"
#include "vaqdev/vexa/vexa_lite.hpp"
#include "vaqdev/vexa/vexa_one.hpp"
#include "vexa/vexa_fixture.hpp"

using namespace plvcore;
using namespace plvcore::testing;
using vaqdev::Sarna;
using vaqdev::Sarna28A;
using vaqdev::Vexa;

// A board whose setBeamAngle is switched off, and an operation the board
// does not have added as switched off.
class BeamOffSarna : public Sarna28A {
  // Pairs with PLVCORE_DEFINE_OPS below, whose body edits the operation table `ops` this class
  // starts from Sarna28A's.
  PLVCORE_OPS()
};
PLVCORE_DEFINE_OPS(BeamOffSarna, Sarna28A) {
  // The class name given here is the one the not-supported message names. A name the board lacks
  // still becomes an operation that answers not supported.
  vaqdev::disable_methods({"setBeamAngle", "noSuchOperation"}).apply(ops, "BeamOffSarna");
}

namespace {

// Devices are built straight from the modules, as the registry builds them, against the fixture's
// simulator.
class Models : public VexaTest {
 protected:
  // Constructs `cls` of module `module` as the registry does.
  std::shared_ptr<Vexa> build(const std::string& module, const std::string& cls, std::int64_t devtype,
                              const std::string& sn = "D1") {
    auto mod = vaqdev::loadModule(module);
    // The device type chosen here must be in the class's kit acceptance list, or construction
    // throws.
    vaqdev::DeviceArgs a{sn, sim.ip(), devtype, Callable{}, std::nullopt, DevInterface::LAN, runtime()};
    // The cast gives null if the constructed device is not a Vexa.
    return std::dynamic_pointer_cast<Vexa>(vaqdev::constructDevice(*mod, cls, a));
  }

  // "NAME=value" of each kit acceptance entry, in order.
  static std::vector<std::string> kitTypes(const Vexa& d) {
    // Kept in key order, so the tests also check which entry comes first, e.g. "DEV_SARNA_28A=9".
    std::vector<std::string> out;
    for (const Value& k : d._supportDevTypes.keys())
      out.push_back(k.asEnum().name + "=" + d._supportDevTypes.at(k).repr());
    return out;
  }
  // Nests chains and chips the way the device values print, e.g. one chain of one chip gives
  // "[[[8, 6, 2, 11]]]".
  static std::string repr(const vaqdev::TCTable& t) {
    List chains;
    for (const auto& chain : t) chains.push_back(Value(List(chain.begin(), chain.end())));
    return Value(chains).repr();
  }
};

// Registration order differs between modules: the one module registers 26A before 28A, the board
// 28A before 26A.
TEST_F(Models, ModulesRegisterTheirClassesInOrder) {
  EXPECT_EQ(vaqdev::loadModule("DevVexaLite")->names(),
            (std::vector<std::string>{"VexaLite", "VexaLite28A", "VexaLite26A", "VexaLite39A"}));
  EXPECT_EQ(vaqdev::loadModule("DevVexaOne")->names(),
            (std::vector<std::string>{"VexaOne", "VexaOne26A", "VexaOne28A", "VexaOne39A"}));
  EXPECT_EQ(vaqdev::loadModule("DevSarna")->names(),
            (std::vector<std::string>{"Sarna", "Sarna28A", "Sarna26A", "Sarna39A"}));
}

TEST_F(Models, ConstructionTable) {
  // The 26A classes share the 28A defaults, and the one models repeat the same four values once
  // per chip.
  const std::string lite28 = "[[[8, 6, 2, 11]]]", lite39 = "[[[9, 20, 6, 23]]]";
  const std::string one28 = "[[[8, 6, 2, 11], [8, 6, 2, 11], [8, 6, 2, 11], [8, 6, 2, 11]]]";
  const std::string one39 = "[[[9, 20, 6, 23], [9, 20, 6, 23], [9, 20, 6, 23], [9, 20, 6, 23]]]";
  struct Row {
    std::string module, cls;
    std::int64_t devtype;
    int boards;
    std::vector<int> chainMap, icOrder;
    int freq;
    std::string tc;
    bool loadBeam;
    std::vector<std::string> kit;
  };
  // The unbanded classes have no TC defaults and accept only their own type. The band classes also
  // accept their sister types, with the constructing type listed first, as VexaLite28A with type 4
  // shows. Only the board model skips beam table loading.
  const std::vector<Row> rows = {
      {"DevVexaLite", "VexaLite", 1, 1, {1}, {0}, 28, "[]", true, {"DEV_VEXA_LITE_28A=1"}},
      {"DevVexaLite", "VexaLite28A", 1, 1, {1}, {0}, 28, lite28, true,
       {"DEV_VEXA_LITE_28A=1", "DEV_SARNA_28A=9", "DEV_VEXA_LITE_28A_QZ=4"}},
      {"DevVexaLite", "VexaLite28A", 4, 1, {1}, {0}, 28, lite28, true,
       {"DEV_VEXA_LITE_28A_QZ=4", "DEV_SARNA_28A=9", "DEV_VEXA_LITE_28A=1"}},
      {"DevVexaLite", "VexaLite26A", 2, 1, {1}, {0}, 26, lite28, true, {"DEV_VEXA_LITE_26A=2", "DEV_SARNA_26A=10"}},
      {"DevVexaLite", "VexaLite39A", 3, 1, {1}, {0}, 39, lite39, true, {"DEV_VEXA_LITE_39A=3", "DEV_SARNA_39A=11"}},
      {"DevVexaOne", "VexaOne", 5, 4, {4}, {3, 2, 1, 0}, 28, "[]", true, {"DEV_VEXA_ONE_28A=5"}},
      {"DevVexaOne", "VexaOne26A", 6, 4, {4}, {3, 2, 1, 0}, 26, one28, true, {"DEV_VEXA_ONE_26A=6"}},
      {"DevVexaOne", "VexaOne28A", 5, 4, {4}, {3, 2, 1, 0}, 28, one28, true,
       {"DEV_VEXA_ONE_28A=5", "DEV_VEXA_ONE_28A_QZ=8"}},
      {"DevVexaOne", "VexaOne28A", 8, 4, {4}, {3, 2, 1, 0}, 28, one28, true,
       {"DEV_VEXA_ONE_28A_QZ=8", "DEV_VEXA_ONE_28A=5"}},
      {"DevVexaOne", "VexaOne39A", 7, 4, {4}, {3, 2, 1, 0}, 39, one39, true, {"DEV_VEXA_ONE_39A=7"}},
      {"DevSarna", "Sarna", 9, 1, {1}, {0}, 28, "[]", false, {"DEV_SARNA_28A=9"}},
      {"DevSarna", "Sarna28A", 9, 1, {1}, {0}, 28, lite28, false,
       {"DEV_SARNA_28A=9", "DEV_VEXA_LITE_28A=1", "DEV_VEXA_LITE_28A_QZ=4"}},
      {"DevSarna", "Sarna26A", 10, 1, {1}, {0}, 26, lite28, false, {"DEV_SARNA_26A=10", "DEV_VEXA_LITE_26A=2"}},
      {"DevSarna", "Sarna39A", 11, 1, {1}, {0}, 39, lite39, false, {"DEV_SARNA_39A=11", "DEV_VEXA_LITE_39A=3"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cls + " type " + std::to_string(r.devtype));
    auto d = build(r.module, r.cls, r.devtype);
    ASSERT_NE(d, nullptr);
    // The layout is (boards, 1, 4), and only the one models have four boards.
    EXPECT_EQ(d->_getRFLayout(), std::make_tuple(r.boards, 1, 4));
    EXPECT_EQ(d->_chain_ic_map, r.chainMap);
    EXPECT_EQ(d->_ic_order, r.icOrder);
    EXPECT_EQ(d->_freq, Value(r.freq));
    EXPECT_EQ(repr(d->TC_config_defalut), r.tc);
    EXPECT_EQ(d->_load_beam_table, r.loadBeam);
    EXPECT_EQ(kitTypes(*d), r.kit);
    // Everything else keeps the box's defaults.
    EXPECT_EQ(d->_num_channel_per_row, 4);
    EXPECT_EQ(d->_num_polarization, 1);
    EXPECT_FALSE(d->_pre_load_table);
    EXPECT_EQ(d->_beam_storage_limit, 64);
    EXPECT_EQ(d->_beam_saving_count, 2);
  }
}

TEST_F(Models, DeviceTypeThatIsNoMemberFailsTheConstruction) {
  for (const auto& [module, cls] : std::vector<std::pair<std::string, std::string>>{
           {"DevVexaLite", "VexaLite"}, {"DevVexaLite", "VexaLite39A"}, {"DevVexaOne", "VexaOne28A"},
           {"DevSarna", "Sarna"}, {"DevSarna", "Sarna26A"}}) {
    SCOPED_TRACE(cls);
    // Type 99 is in no acceptance list, so each of these classes refuses it with ValueError.
    EXPECT_THROW(build(module, cls, 99), ValueError);
  }
}

TEST_F(Models, OneModelStoresTheDevicesTCValuesInChipOrder) {
  auto one = build("DevVexaOne", "VexaOne28A", 5);
  ASSERT_EQ(one->_instanceInit(), RetType());
  sim.setTCSwitch(1);
  // Sixteen values arrive in groups of four, one per chip. Chip order 3, 2, 1, 0 stores the first
  // group 1, 1, 1, 1 in the last slot, giving the reversed result below.
  sim.setTCParams("1,1,1,1,2,2,2,2,3,3,3,3,4,4,4,4");
  RetType r = one->queryTCConfig();
  ASSERT_EQ(r.RetCode, RetCode::OK);
  EXPECT_EQ(r.RetData.repr(), "[[[4, 4, 4, 4], [3, 3, 3, 3], [2, 2, 2, 2], [1, 1, 1, 1]]]");

  // One chip's entry is its own: the others and the defaults stay.
  one->TC_config.at(0).at(1).items().at(0) = Value(30);
  // Writing one chip's value changes that entry only, so the chip entries do not share storage.
  EXPECT_EQ(repr(one->TC_config), "[[[4, 4, 4, 4], [30, 3, 3, 3], [2, 2, 2, 2], [1, 1, 1, 1]]]");
  // Nor does writing TC_config touch the defaults, whose entries are just as separate.
  EXPECT_EQ(repr(one->TC_config_defalut), "[[[8, 6, 2, 11], [8, 6, 2, 11], [8, 6, 2, 11], [8, 6, 2, 11]]]");
  one->TC_config_defalut.at(0).at(2).items().at(3) = Value(0);
  EXPECT_EQ(repr(one->TC_config_defalut), "[[[8, 6, 2, 11], [8, 6, 2, 11], [8, 6, 2, 0], [8, 6, 2, 11]]]");

  // A lite box with the device's compensation off keeps its defaults.
  sim.setTCSwitch(0);
  // With the device's compensation switch at 0, the query answers the class defaults.
  auto lite = build("DevVexaLite", "VexaLite28A", 1, "D2");
  ASSERT_EQ(lite->_instanceInit(), RetType());
  EXPECT_EQ(lite->queryTCConfig().RetData.repr(), "[[[8, 6, 2, 11]]]");
}

TEST_F(Models, ModelAndBandInitLinesFollowTheBoxLines) {
  for (const auto& [module, cls, devtype] : std::vector<std::tuple<std::string, std::string, int>>{
           {"DevVexaLite", "VexaLite26A", 2}, {"DevVexaOne", "VexaOne28A", 5}, {"DevSarna", "Sarna26A", 10}}) {
    SCOPED_TRACE(cls);
    cap->clear();
    ASSERT_NE(build(module, cls, devtype), nullptr);
    const auto lines = cap->lines();
    // A line that is missing gets lines.size(). Since the band line is asserted present, every
    // ordering check below then fails for any other missing line.
    auto at = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const auto box = at("debug|D1|DevVexa init"), fw = at("info|D1|FW: 1.2.10"),
               model = at("debug|D1|" + module + " init"), band = at("debug|D1|" + cls + " init");
    ASSERT_LT(band, static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_LT(box, fw);
    EXPECT_LT(fw, model);
    // The class line comes right after the module line, with nothing logged between them.
    EXPECT_EQ(model + 1, band);
  }
}

TEST_F(Models, SwitchedOffOperationsAnswerNotSupportedAndSendNothing) {
  // A module made in the test that holds only the switched-off class.
  vaqdev::DeviceModule mod("BoardTests", "(test)");
  mod.addClass("BeamOffSarna", [] { return std::make_shared<BeamOffSarna>(); });
  vaqdev::DeviceArgs a{"D1", sim.ip(), 9, Callable{}, std::nullopt, DevInterface::LAN, runtime()};
  auto off = vaqdev::constructDevice(mod, "BeamOffSarna", a);
  ASSERT_EQ(off->_instanceInit(), RetType());
  const std::size_t before = sim.commandCount();
  const RetType beamOff(RetCode::ERROR_NOT_SUPPORT, "setBeamAngle is not supported in BeamOffSarna");
  // Whatever the arguments, the switched-off operation answers not supported without binding them.
  EXPECT_EQ(off->invoke("setBeamAngle", Args{}), Value(beamOff));
  EXPECT_EQ(off->invoke("setBeamAngle", Args{List{Value(0), Value(30), Value(0)}}), Value(beamOff));
  EXPECT_EQ(off->invoke("setBeamAngle", Args{List{Value("x")}, Dict{{"whatever", Value(1.5)}}}), Value(beamOff));
  EXPECT_EQ(off->invoke("noSuchOperation", Args{List{Value(1)}}),
            Value(RetType(RetCode::ERROR_NOT_SUPPORT, "noSuchOperation is not supported in BeamOffSarna")));
  // No command reached the box for any of these calls.
  EXPECT_EQ(sim.commandCount(), before);

  // The parent keeps its operation: the real one binds its arguments.
  auto board = build("DevSarna", "Sarna28A", 9, "D2");
  // The unmodified board still binds arguments, so a call without them throws. The made-up name
  // was added only to the test class.
  EXPECT_THROW(board->invoke("setBeamAngle", Args{}), TypeError);
  EXPECT_FALSE(board->hasOperation("noSuchOperation"));
}

// The lite and one classes have exactly the box's operations; Sarna39A adds six.
TEST_F(Models, OnlyTheBoardAddsOperations) {
  const auto box = Vexa::classOps().names();
  for (const auto& names : {vaqdev::VexaLite::classOps().names(), vaqdev::VexaLite39A::classOps().names(),
                            vaqdev::VexaOne::classOps().names(), vaqdev::VexaOne26A::classOps().names()})
    EXPECT_EQ(names, box);
  std::vector<std::string> added;
  const auto board = vaqdev::Sarna39A::classOps().names();
  std::set_difference(board.begin(), board.end(), box.begin(), box.end(), std::back_inserter(added));
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{"get_disabled_methods", "is_method_disabled", "setChannelGainStep",
                                             "setChannelPhaseStep", "setComGainStep", "setTCConfig"}));
  // With `added` being the board's names minus the box's, equal sizes show the board keeps every
  // box operation.
  EXPECT_EQ(board.size(), box.size() + added.size());
}

// Both questions are asked on the class, not an instance. The board's list is empty, so every
// name, the empty one included, counts as enabled.
TEST_F(Models, DisabledListIsEmptyAndClassLevel) {
  EXPECT_TRUE(Sarna28A::get_disabled_methods().empty());
  EXPECT_TRUE(vaqdev::SARNA_DISABLED_METHODS.empty());
  for (const char* n : {"setBeamAngle", "setTCConfig", "get_disabled_methods", ""})
    EXPECT_FALSE(Sarna28A::is_method_disabled(n)) << n;
}

}  // namespace
