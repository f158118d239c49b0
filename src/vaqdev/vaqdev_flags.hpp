// The device package's own `fromLib` flag. It has the meaning of
// Utils::fromLib(): when it is set, operations record their label with
// Utils::_setFuncName and prefix their log lines with Utils::_getFuncName(),
// as in "label: text". The two flags are set apart: the multi-chip family
// reads this one, the beamformer box's operations read the utilities' one.
#pragma once

namespace plvcore::vaqdev {

bool fromLib();
void setFromLib(bool on);

}  // namespace plvcore::vaqdev
