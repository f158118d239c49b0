// Pieces of the firmware update shared by its sources and reached by the
// tests: address reading, the download, the signing key, texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/logging.hpp"
#include "plvcore/dfu.hpp"

namespace plvcore::dfu {

// The logger every line of the firmware update goes through.
Logger dfuLogger();

// True when the text, read by the generic URI syntax, has a non-empty
// scheme and a non-empty authority.
bool isUrl(std::string_view text);
// The path of a URI (without query and fragment); empty when there is none.
std::string urlPath(std::string_view url);

// The whole file as bytes, read in one pass; OSError when unreadable.
Bytes readBytes(const std::string& path);

// Largest body a download takes as an image. The devices' images are a few
// MiB; the bound keeps an endless or mistaken reply from filling the disk and
// then memory.
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{64} << 20;

// Downloads `url` into a file created exclusively in a fresh private
// temporary directory, reads it and removes both. Throws on any failure
// (no connection, an error status, a stalled transfer, a failed write); a
// body longer than `maxBytes` (> 0) is not read past the bound and throws
// ValueError naming it.
Bytes downloadToMemory(const std::string& url, std::size_t maxBytes = kMaxDownloadBytes);

// The environment variable holding the signing key's eight digits.
inline constexpr const char* kKeyVariable = "PLVCORE_DFU_KEY";

// "\r\n" + n asterisks + "\r\n".
std::string banner(int stars);

// The clock of a runtime (the real one when none is set).
Clock& clockOf(const DfuRuntime& rt);
std::ostream& outOf(const DfuRuntime& rt);

}  // namespace plvcore::dfu
