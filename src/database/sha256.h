// SHA-256 digests in hexadecimal, for naming table files.
#ifndef TARNVALE_DATABASE_SHA256_H_
#define TARNVALE_DATABASE_SHA256_H_

#include <string>
#include <string_view>

namespace tarnvale {

// The 64 lowercase hexadecimal characters of the SHA-256 digest of `data`'s
// bytes, each byte high digit first. A failure of the digest library is a
// fatal error.
std::string sha256_hex(std::string_view data);

}  // namespace tarnvale

#endif  // TARNVALE_DATABASE_SHA256_H_
