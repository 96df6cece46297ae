// Minisign texts from outside: the first part of the input as a public key, the rest as a
// signature of a fixed package. Nothing that a key this program does not hold signed may verify.
#include <cstdint>

#include "fuzz_support.h"
#include "updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lirra::updater;
  const auto text = lirra::fuzz::text_of(data, size);
  const auto split = text.find('\n');
  const auto key_text = text.substr(0, split);
  const auto signature = split == text.npos ? std::string_view() : text.substr(split + 1);
  const auto key = minisign::parse_public_key(key_text);
  if (key) (void)minisign::verify(key.value(), "package", signature);

  // A key of zeros (the key of no one): forging a signature for it is not the fuzzer's to find,
  // so whatever verifies under it is a fault of the reader.
  const minisign::PublicKey nobody{};
  const auto verified = minisign::verify(nobody, "package", text);
  lirra::fuzz::check(!verified, "no signature verifies under a key of zeros");
  return 0;
}
