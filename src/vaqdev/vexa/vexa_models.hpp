// What the beamformer model and band classes share while they construct:
// their kit acceptance entries, their default TC lists and the class name
// they log.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "plvcore/enums.hpp"
#include "vaqdev/vexa/vexa.hpp"

namespace plvcore::vaqdev::models {

// Adds (or, for a key already present, sets in place) the entry
// member -> its integer device type.
inline void acceptDevType(Vexa& dev, VAQDevType t) {
  dev._supportDevTypes.set(Value(t), Value(static_cast<std::int64_t>(t)));
}

// The device's own type, as it was constructed with; a type that is no
// VAQDevType member throws ValueError, so the construction fails.
inline void acceptOwnType(Vexa& dev) {
  dev._supportDevTypes.set(Value(enumFromInt<VAQDevType>(dev.devtype)), Value(dev.devtype));
}

inline void acceptDevTypes(Vexa& dev, std::initializer_list<VAQDevType> types) {
  for (VAQDevType t : types) acceptDevType(dev, t);
}

// A TC entry [TXC, TXQ, RXC, RXQ].
inline List tcList(std::int64_t txc, std::int64_t txq, std::int64_t rxc, std::int64_t rxq) {
  return List{Value(txc), Value(txq), Value(rxc), Value(rxq)};
}

// The class name the registry constructed the object as.
inline std::string currentClassName(const Device& dev) {
  return dev._getCurrentDevClassInfo().items().at(1).asText();
}

// "<class> init", the band constructors' debug line.
inline void logBandInit(Device& dev) { dev._logger.debug(currentClassName(dev) + " init"); }

}  // namespace plvcore::vaqdev::models
