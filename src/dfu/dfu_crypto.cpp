/*
 * Thin wrappers over OpenSSL used to check image bytes. md5Hex hashes through an EVP digest
 * context and renders the result with hexText. hmacSha256 makes a one-shot HMAC call into a fixed
 * 32-byte array. equalConstantTime compares digests through CRYPTO_memcmp. Any OpenSSL failure
 * becomes a RuntimeError.
 */
#include "dfu/dfu_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "plvcore/errors.hpp"

namespace plvcore::dfu {

std::string hexText(std::span<const std::uint8_t> data) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // The high nibble comes first, so byte 0xA5 becomes "a5".
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 0xF]);
  }
  return s;
}

std::string md5Hex(std::span<const std::uint8_t> data) {
  // The unique_ptr frees the context on every path, including the throw below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
    throw RuntimeError("MD5 digest failed");
  // For MD5, len is 16, which gives the 32 digits the header promises.
  return hexText({out, len});
}

Digest32 hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Digest32 d{};
  unsigned int len = 0;
  // An empty span may have a null data(). Pointing at a dummy byte gives HMAC a real address while
  // the length stays 0.
  static const std::uint8_t empty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
            data.empty() ? &empty : data.data(), data.size(), d.data(), &len) ||
      len != d.size())
    throw RuntimeError("HMAC-SHA256 failed");
  return d;
}

bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Only a length mismatch returns early, so timing reveals the sizes and nothing about the
  // content.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace plvcore::dfu
