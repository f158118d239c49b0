/*
 * Constructs the one box classes. The base lays out four single-chip boards of four channels as
 * one chain of four chips, reverses the chip order used by the chain command, and accepts its own
 * device type. The band classes add their class-name log, their frequency where set and a default
 * TC list. Only 28A accepts further device types.
 */
#include "vaqdev/vexa/vexa_one.hpp"

#include "vaqdev/vexa/vexa_models.hpp"

namespace plvcore::vaqdev {

using namespace models;
using T = VAQDevType;

PLVCORE_DEFINE_OPS(VexaOne, Vexa) {}
void VexaOne::construct(const DeviceArgs& a) {
  Vexa::construct(a);
  _logger.debug("DevVexaOne init");
  _num_board = 4;
  _num_ic_per_board = 1;
  _num_channel_per_ic = 4;
  // The chain command carries the last board's chip first.
  _ic_order.clear();
  // Example: four boards give _ic_order {3, 2, 1, 0}. The list is cleared first, so the base's
  // order is replaced rather than extended.
  for (int b = _num_board - 1; b >= 0; --b) _ic_order.push_back(b);
  _chain_ic_map = {4};
  acceptOwnType(*this);
}

PLVCORE_DEFINE_OPS(VexaOne26A, VexaOne) {}
void VexaOne26A::construct(const DeviceArgs& a) {
  VexaOne::construct(a);
  logBandInit(*this);
  _freq = Value(26);
  _constructDefaultTC(tcList(8, 6, 2, 11));
}

PLVCORE_DEFINE_OPS(VexaOne28A, VexaOne) {}
void VexaOne28A::construct(const DeviceArgs& a) {
  VexaOne::construct(a);
  logBandInit(*this);
  _constructDefaultTC(tcList(8, 6, 2, 11));
  acceptDevTypes(*this, {T::DEV_VEXA_ONE_28A, T::DEV_VEXA_ONE_28A_QZ});
}

PLVCORE_DEFINE_OPS(VexaOne39A, VexaOne) {}
void VexaOne39A::construct(const DeviceArgs& a) {
  VexaOne::construct(a);
  logBandInit(*this);
  _freq = Value(39);
  _constructDefaultTC(tcList(9, 20, 6, 23));
}

}  // namespace plvcore::vaqdev
