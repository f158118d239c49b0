// Our own small interface to the USB-to-SPI bridge's vendor library: the few
// calls the USB scanner and connection make, and a loader that looks for
// the vendor library at run time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plvcore/value.hpp"

namespace plvcore::ft4222 {

enum class SpiMode : int { SINGLE = 1, DUAL = 2, QUAD = 4 };
enum class SpiClock : int { NONE = 0, DIV_2 = 1, DIV_4 = 2, DIV_8 = 3, DIV_16 = 4, DIV_32 = 5, DIV_64 = 6,
                            DIV_128 = 7, DIV_256 = 8, DIV_512 = 9 };
enum class ClockPhase : int { CLK_LEADING = 0, CLK_TRAILING = 1 };
enum class ClockPolarity : int { IDLE_LOW = 0, IDLE_HIGH = 1 };
// Slave-select lines as a bit map.
enum class SlaveSelect : std::uint8_t { SS0 = 1, SS1 = 2, SS2 = 4, SS3 = 8 };

// One entry of the attached bridges' list.
struct DeviceInfo {
  std::uint32_t flags = 0;
  std::uint32_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t location = 0;
  std::string serial;       // bytes as the library gives them
  std::string description;  // bytes as the library gives them
};

// "{'flags': 2, 'type': 10, 'id': 67330076, 'location': 529, 'serial': 'A1B2', 'description': 'Ozmo-7340'}"
std::string deviceInfoText(const DeviceInfo& d);

// An open bridge. Destroying it closes the device.
class Handle {
 public:
  virtual ~Handle() = default;
  virtual void spiMaster_Init(SpiMode mode, SpiClock clock, ClockPhase phase, ClockPolarity polarity,
                              SlaveSelect ss) = 0;
  // Writes all bytes while reading as many; releases slave select after the
  // transfer when `isEndTransaction`. Returns the bytes read.
  virtual Bytes spiMaster_SingleReadWrite(const Bytes& data, bool isEndTransaction) = 0;
};

// The library. Every call throws (RuntimeError) on a failure status.
class Library {
 public:
  virtual ~Library() = default;
  // Builds the list of attached bridges; returns its length.
  virtual std::uint32_t createDeviceInfoList() = 0;
  // Entry `index` of the list built last (the list is not rebuilt).
  virtual DeviceInfo getDeviceInfoDetail(std::uint32_t index) = 0;
  virtual std::unique_ptr<Handle> openBySerial(const std::string& serial) = 0;
  // Text form for logs (where it was loaded from).
  virtual std::string describe() const = 0;
};

// Gives the library, or throws LibraryNotFound when it is not present. The
// scanner and the connection are handed one; tests hand them a fake.
using LibraryLoader = std::function<std::shared_ptr<Library>()>;

// Loads the vendor library with dlopen: the file named by the environment
// variable PLVCORE_FT4222_LIB when set, else "libft4222.so" and
// "libft4222.so.1" from the loader's search path. Throws LibraryNotFound when
// no such file can be found, RuntimeError when a file was found but is not a
// usable library (a missing entry point, an unresolved symbol, a broken file).
std::shared_ptr<Library> loadVendorLibrary();

// The library from `loader`, or from loadVendorLibrary() when it is empty.
std::shared_ptr<Library> loadLibrary(const LibraryLoader& loader);

}  // namespace plvcore::ft4222
