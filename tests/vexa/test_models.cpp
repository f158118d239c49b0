/*
 * Defines four Vexa model subclasses and registers each with the device registry under its own
 * class name. Every construct runs Vexa::construct first and only then overwrites the layout
 * fields and builds the default TC, so the base defaults never survive where a model sets its own.
 * TestLite, TestOne and TestTwoChain also add their own device type to the accepted kit types;
 * TestDual does not, and instead replaces kit construction and device control, the latter with a
 * recorder that returns a reply chosen by the test.
 */
#include "vexa/test_models.hpp"

#include "vaqdev/registry.hpp"

namespace plvcore::testing {

using vaqdev::DeviceArgs;
using vaqdev::Vexa;

namespace {
// Four integer values, the form of one default TC that _constructDefaultTC takes; TestDual passes
// a list of two such lists instead.
List tc(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
  return List{Value(a), Value(b), Value(c), Value(d)};
}
// Adds the model's own devtype to _supportDevTypes, keyed by its enum value, so kit files of that
// type are accepted; a devtype outside VAQDevType leaves the set unchanged.
void acceptOwnType(Vexa& v) {
  if (isEnumValue<VAQDevType>(v.devtype)) v._supportDevTypes.set(Value(enumFromInt<VAQDevType>(v.devtype)), Value(v.devtype));
}
}  // namespace

PLVCORE_DEFINE_OPS(TestLite, Vexa) {}
void TestLite::construct(const DeviceArgs& a) {
  Vexa::construct(a);
  _num_board = 1;
  _num_ic_per_board = 1;
  _num_channel_per_ic = 4;
  _chain_ic_map = {1};
  _constructDefaultTC(tc(8, 6, 2, 11));
  acceptOwnType(*this);
}

PLVCORE_DEFINE_OPS(TestOne, Vexa) {}
void TestOne::construct(const DeviceArgs& a) {
  Vexa::construct(a);
  _num_board = 4;
  _chain_ic_map = {4};
  _ic_order = {3, 2, 1, 0};
  _constructDefaultTC(tc(8, 6, 2, 11));
  acceptOwnType(*this);
}

PLVCORE_DEFINE_OPS(TestTwoChain, Vexa) {}
void TestTwoChain::construct(const DeviceArgs& a) {
  Vexa::construct(a);
  _num_board = 2;
  _chain_ic_map = {1, 1};
  _constructDefaultTC(tc(8, 6, 2, 11));
  acceptOwnType(*this);
}

PLVCORE_DEFINE_OPS(TestDual, Vexa) {}
void TestDual::construct(const DeviceArgs& a) {
  Vexa::construct(a);
  _num_polarization = 2;
  _chain_ic_map = {1};
  _pre_load_table = true;
  _load_beam_table = false;
  // One TC list per polarisation, matching _num_polarization = 2.
  _constructDefaultTC(List{Value(tc(8, 3, 2, 11)), Value(tc(8, 3, 2, 11))});
}

RetType TestDual::_constructDefaultKelvo() {
  const List zeros{Value(0), Value(0), Value(0), Value(0)};
  const Value offsets(Dict{{"HORIZON", Value(zeros)}, {"VERTICAL", Value(zeros)}});
  // Spacing (5, 5) and steering ±45 on both axes with zero offsets for each polarisation; a
  // failure here returns before the kit is selected.
  RetType r = _kelvo_mgt->setKelvoInfo(kKitName, List{Value(5.0), Value(5.0)}, List{Value(-45.0), Value(45.0)},
                                       List{Value(-45.0), Value(45.0)}, offsets, offsets, 0);
  if (!r.ok()) return r;
  r = _kelvo_mgt->_selectKelvo(kKitName);
  if (!r.ok()) return r;
  return RetType();
}

RetType TestDual::_setDeviceControl(vaqdev::ICMode mode, std::int64_t beamID,
                                   std::vector<vaqdev::ChainConfig>* refConfigList) {
  // Records mode name, beam ID and "+list" when refConfigList is non-null, then returns
  // deviceControlReply unchanged, so a test sets that field to make the push fail.
  deviceControlCalls.push_back(name(mode) + ":" + std::to_string(beamID) + (refConfigList ? "+list" : ""));
  return deviceControlReply;
}

}  // namespace plvcore::testing

PLVCORE_DEVICE_MODULE(reg) {
  reg.add<plvcore::testing::TestLite>("TestLite");
  reg.add<plvcore::testing::TestOne>("TestOne");
  reg.add<plvcore::testing::TestTwoChain>("TestTwoChain");
  reg.add<plvcore::testing::TestDual>("TestDual");
}
