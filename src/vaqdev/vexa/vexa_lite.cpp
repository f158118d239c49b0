/*
 * Constructs the lite box classes. The base runs Vexa::construct, then sets one board with one
 * four-channel chip as a single one-chip chain and accepts its own device type. Each band class
 * runs the base first, logs its class name, and sets its default TC list and the device types it
 * also accepts. The 26 and 39 classes also set their frequency.
 */
#include "vaqdev/vexa/vexa_lite.hpp"

#include "vaqdev/vexa/vexa_models.hpp"

namespace plvcore::vaqdev {

using namespace models;
using T = VAQDevType;

PLVCORE_DEFINE_OPS(VexaLite, Vexa) {}
void VexaLite::construct(const DeviceArgs& a) {
  Vexa::construct(a);
  _logger.debug("DevVexaLite init");
  // These assignments come after Vexa::construct, so they take precedence over the base's layout
  // values.
  _num_board = 1;
  _num_ic_per_board = 1;
  _num_channel_per_ic = 4;
  _chain_ic_map = {1};
  acceptOwnType(*this);
}

PLVCORE_DEFINE_OPS(VexaLite28A, VexaLite) {}
void VexaLite28A::construct(const DeviceArgs& a) {
  VexaLite::construct(a);
  logBandInit(*this);
  _constructDefaultTC(tcList(8, 6, 2, 11));
  acceptDevTypes(*this, {T::DEV_SARNA_28A, T::DEV_VEXA_LITE_28A, T::DEV_VEXA_LITE_28A_QZ});
}

PLVCORE_DEFINE_OPS(VexaLite26A, VexaLite) {}
void VexaLite26A::construct(const DeviceArgs& a) {
  VexaLite::construct(a);
  logBandInit(*this);
  _freq = Value(26);
  _constructDefaultTC(tcList(8, 6, 2, 11));
  acceptDevTypes(*this, {T::DEV_SARNA_26A});
}

PLVCORE_DEFINE_OPS(VexaLite39A, VexaLite) {}
void VexaLite39A::construct(const DeviceArgs& a) {
  VexaLite::construct(a);
  logBandInit(*this);
  _freq = Value(39);
  _constructDefaultTC(tcList(9, 20, 6, 23));
  acceptDevTypes(*this, {T::DEV_SARNA_39A});
}

}  // namespace plvcore::vaqdev
