/*
 * Hashes the bytes with OpenSSL's one-shot EVP_Digest and spells the 32-byte SHA-256 digest as 64
 * lowercase hex characters; a library failure or any other digest length panics.
 */
#include "database/sha256.h"

#include <openssl/evp.h>

#include "common/panic.h"

namespace tarnvale {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1 ||
      digest_len != 32) {
    panic("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest_len);
  for (unsigned int i = 0; i < digest_len; ++i) {
    // High nibble first: byte 0xa5 appends 'a' then '5'.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace tarnvale
