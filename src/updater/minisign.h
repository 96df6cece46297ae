#pragma once

// Minisign public keys and signatures, verified with Ed25519. Keys and signatures arrive wrapped
// once more in standard Base64: the whole text of a minisign key or signature file.

#include <array>
#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace lirra::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key from the Base64 of a public-key file: an untrusted-comment line, then the key line
// (Base64 of "Ed", the key id and the 32-byte Ed25519 key).
Result<PublicKey> parse_public_key(std::string_view wrapped);

// Whether `signature_wrapped` (the Base64 of a signature file) is `key`'s signature of `data`,
// trusted comment included.
Result<> verify(const PublicKey& key, std::string_view data, std::string_view signature_wrapped);

}  // namespace lirra::updater::minisign
