/*
 * Decodes minisign public keys and signatures, each wrapped in one more layer of standard Base64,
 * and verifies them with libsodium's Ed25519. Both entry points first make sure libsodium is
 * initialised. `verify` parses the signature file, requires its key id to match the key's, checks
 * the signature over the package (or over its BLAKE2b-512 digest for "ED" signatures), then checks
 * the global signature over that signature and the trusted comment. Any check failing ends with a
 * message naming it.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace lirra::updater::minisign {
namespace {

// No trailing space, unlike the trusted prefix, so any untrusted comment text is accepted.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";  // signs BLAKE2b-512 of the file
// 64 bytes, the Ed25519 signature size.
constexpr std::size_t kSignatureSize = crypto_sign_BYTES;

// The decoded signature line and the trusted comment with its own signature.
struct Signature {
  // Set for "ED" signature lines, whose signature covers the digest of the data instead of the
  // data itself.
  bool prehashed = false;
  KeyId key_id{};
  std::array<std::uint8_t, kSignatureSize> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, kSignatureSize> global_signature{};
};

// Initialised once per process by the function-local static; `sodium_init` returns 1 when already
// initialised, hence the `>= 0` test.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Enough room for any input: 8 characters give a 9-byte buffer for at most 6 decoded bytes. With
  // no ignore set and no end pointer, whitespace and trailing characters make the decode fail.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// Lines without their ends; a final line end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b"; "a\n\nb" keeps the empty middle line; an empty text gives no
  // lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
std::array<std::uint8_t, N> take(std::string_view& bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  bytes.remove_prefix(N);
  return out;
}

const unsigned char* unsigned_data(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// As minisign prints it: the id read as a little-endian number, in hexadecimal.
std::string key_id_text(const KeyId& id) {
  std::string text;
  char pair[3];
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    std::snprintf(pair, sizeof pair, "%02X", *byte);
    text += pair;
  }
  return text;
}

// Exactly four lines: untrusted comment, signature line, trusted comment, global signature.
Result<Signature> parse_signature(std::string_view wrapped) {
  const auto text = decode_base64(wrapped);
  if (!text) return fail("the package signature is not Base64");
  const auto lines = split_lines(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail("the package signature is not a minisign signature");
  }

  const auto line = decode_base64(lines[1]);
  // 2 algorithm bytes, 8 key-id bytes and 64 signature bytes, 74 in all.
  if (!line || line->size() != kKeyAlgorithm.size() + KeyId().size() + kSignatureSize) {
    return fail("the package signature line is malformed");
  }
  std::string_view bytes = *line;
  const auto algorithm = bytes.substr(0, 2);
  if (algorithm != kKeyAlgorithm && algorithm != kPrehashedAlgorithm) {
    return fail("the package signature uses an unknown algorithm");
  }
  bytes.remove_prefix(2);

  Signature signature;
  signature.prehashed = algorithm == kPrehashedAlgorithm;
  signature.key_id = take<8>(bytes);
  signature.signature = take<kSignatureSize>(bytes);
  // The comment is kept without its prefix, which is also how it enters the global signature's
  // message.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));

  const auto global = decode_base64(lines[3]);
  if (!global || global->size() != kSignatureSize) {
    return fail("the package signature's trusted comment signature is malformed");
  }
  std::string_view global_bytes = *global;
  signature.global_signature = take<kSignatureSize>(global_bytes);
  return signature;
}

bool ed25519_verify(const PublicKey& key, const std::array<std::uint8_t, kSignatureSize>& sig,
                    std::string_view message) {
  return crypto_sign_verify_detached(sig.data(), unsigned_data(message), message.size(),
                                     key.key.data()) == 0;
}

std::string blake2b_512(std::string_view data) {
  // A 64-byte unkeyed BLAKE2b digest.
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                     unsigned_data(data), data.size(), nullptr, 0);
  return digest;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view wrapped) {
  if (!sodium_ready()) return fail("the signature library could not be initialised");
  if (wrapped.empty()) return fail("no public key is configured");
  const auto text = decode_base64(wrapped);
  if (!text) return fail("the public key is not Base64");
  const auto lines = split_lines(*text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail("the public key is not a minisign public key");
  }
  const auto line = decode_base64(lines[1]);
  // 2 + 8 + 32 = 42 bytes, and only "Ed" is accepted here, unlike signatures.
  if (!line || line->size() != kKeyAlgorithm.size() + KeyId().size() + crypto_sign_PUBLICKEYBYTES ||
      !line->starts_with(kKeyAlgorithm)) {
    return fail("the public key is not a minisign Ed25519 public key");
  }
  std::string_view bytes = *line;
  bytes.remove_prefix(kKeyAlgorithm.size());
  PublicKey key;
  key.key_id = take<8>(bytes);
  key.key = take<crypto_sign_PUBLICKEYBYTES>(bytes);
  return key;
}

Result<> verify(const PublicKey& key, std::string_view data, std::string_view signature_wrapped) {
  if (!sodium_ready()) return fail("the signature library could not be initialised");
  auto parsed = parse_signature(signature_wrapped);
  if (!parsed) return fail(parsed.error());
  const Signature& signature = parsed.value();

  // The key ids are compared before any cryptography, so a package signed with another key is
  // named as such.
  if (signature.key_id != key.key_id) {
    return fail("the package was signed with key " + key_id_text(signature.key_id) +
                ", not with the update key " + key_id_text(key.key_id));
  }
  // The digest is computed only for prehashed signatures; otherwise the raw data is verified.
  const std::string digest = signature.prehashed ? blake2b_512(data) : std::string();
  if (!ed25519_verify(key, signature.signature, signature.prehashed ? digest : data)) {
    return fail("the package signature does not verify against the update key");
  }
  // The global message is the 64 signature bytes followed by the comment text, so a changed
  // comment or a swapped signature fails here.
  std::string global_message(signature.signature.begin(), signature.signature.end());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key, signature.global_signature, global_message)) {
    return fail("the trusted comment of the package signature does not verify");
  }
  return {};
}

}  // namespace lirra::updater::minisign
