// Firmware container check on arbitrary bytes (".vbin"): the check always
// ends in a record, never a crash or an escaping exception. A container
// that fails to parse leaves the image to send and the parsed record as they
// were; a container that parses (signatures good) sets both, the image being
// exactly the region the fixed part names and the record's image data.
#include <cstdlib>

#include "core/json_value.hpp"
#include "dfu/dfu_internal.hpp"
#include "fuzz_support.hpp"
#include "plvcore/dfu.hpp"

using namespace plvcore;

namespace {

std::uint32_t be32(const uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

VAQDFU& device() {
  static VAQDFU* dfu = [] {
    // The seed containers are signed with this key for device type 7.
    ::setenv(dfu::kKeyVariable, "12345678", 1);
    plvfuzz::filesDir();
    Dict info;
    info.set("sn", "FUZZ0001");
    info.set("address", "127.0.0.1");
    info.set("dev_type", 7);
    info.set("in_dfu", true);
    auto* d = new VAQDFU(info);
    plvcore::setLogLevel(spdlog::level::off);
    return d;
  }();
  return *dfu;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VAQDFU& dfu = device();
  const auto path = plvfuzz::filesDir() / "image.vbin";
  plvfuzz::writeFile(path, data, size);
  const Bytes sentinel{0xde, 0xad, 0xbe, 0xef};
  dfu._image_data = sentinel;
  dfu._dfu_struct = Dict();

  const RetType r = dfu.checkDFUHeader(path.string());

  const Value* image = dfu._dfu_struct.find("image_data");
  if (!image) {
    // Nothing parsed: nothing changed, and the check failed.
    PLV_FUZZ_CHECK(!r.ok());
    PLV_FUZZ_CHECK(dfu._dfu_struct.empty());
    PLV_FUZZ_CHECK(dfu._image_data && *dfu._image_data == sentinel);
    return 0;
  }
  // Parsed: the kept image is the record's and the region the fixed part names.
  PLV_FUZZ_CHECK(size >= 80);
  const std::uint32_t length = be32(data + 4), start = be32(data + 8);
  PLV_FUZZ_CHECK(std::uint64_t{start} + length <= size);
  const Bytes region(data + start, data + start + length);
  PLV_FUZZ_CHECK(dfu._image_data && *dfu._image_data == region);
  PLV_FUZZ_CHECK(image->isBytes() && image->asBytes() == region);
  PLV_FUZZ_CHECK(dfu._dfu_struct.find("header") != nullptr);
  if (r.ok()) PLV_FUZZ_CHECK(dfu.getParsedHeader().find("ver") != nullptr);
  return 0;
}
