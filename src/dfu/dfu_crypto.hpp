// MD5 and HMAC-SHA256 of image bytes (OpenSSL EVP), hexadecimal text and a
// comparison whose time does not depend on where two digests differ.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace plvcore::dfu {

using Digest32 = std::array<std::uint8_t, 32>;

// 32 lower-case hexadecimal digits.
std::string md5Hex(std::span<const std::uint8_t> data);
Digest32 hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
std::string hexText(std::span<const std::uint8_t> data);
bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace plvcore::dfu
