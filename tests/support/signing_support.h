// What the tests of downloads and updates sign and check with: SHA-256 and Base64 by OpenSSL, a
// minisign key pair made by the real minisign tool, and a self-signed certificate for a loopback
// https server made by the openssl tool.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace lirra::testing {

// Runs a tool quietly; the test fails when it does.
inline void run_tool(const std::string& command) {
  ASSERT_EQ(std::system((command + " </dev/null >/dev/null 2>&1").c_str()), 0) << command;
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// A key pair made by the real minisign tool.
class SigningKey {
 public:
  SigningKey() { run_tool("minisign -G -p " + pub_.string() + " -s " + sec_.string() + " -W"); }

  // The program's form: Base64 of the public-key file.
  std::string public_key() const { return base64(read_file(pub_)); }

  // The text of minisign's signature file for `package`.
  std::string signature_file(const std::string& package, const std::string& flags = "") const {
    const auto file = dir_.write("package", package);
    const auto signature = file.string() + ".minisig";
    run_tool("minisign -S " + flags + " -s " + sec_.string() + " -m " + file.string() + " -x " +
             signature + " -W");
    return read_file(signature);
  }

  // The manifest's form: Base64 of the signature file.
  std::string sign(const std::string& package, const std::string& flags = "") const {
    return base64(signature_file(package, flags));
  }

 private:
  TempDir dir_;
  std::filesystem::path pub_ = dir_.path() / "update.pub";
  std::filesystem::path sec_ = dir_.path() / "update.key";
};

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
struct Certificate {
  TempDir dir;
  std::filesystem::path cert = dir.path() / "cert.pem";
  std::filesystem::path key = dir.path() / "key.pem";
  Certificate() {
    run_tool(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key.string() + " -out " + cert.string());
  }
};

}  // namespace lirra::testing
