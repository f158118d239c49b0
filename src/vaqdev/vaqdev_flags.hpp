// The device package's own `fromLib` flag. It is the same process-wide flag
// as Utils::fromLib(): when it is set, operations record their label with
// Utils::_setFuncName and prefix their log lines with Utils::_getFuncName(),
// as in "label: text". Setting it through either name changes both.
#pragma once

namespace plvcore::vaqdev {

bool fromLib();
void setFromLib(bool on);

}  // namespace plvcore::vaqdev
