// Build step: compresses every file below a folder with Brotli and writes a C++ source that
// defines the embedded page table (`lirra::context::embedded_pages`), keyed by each file's URL
// path from the site root ("/index.html", "/assets/main-1a2b3c4d.js"), and the SHA-256 hashes
// of its scripts (`lirra::context::embedded_script_hashes`), which join the pages' policy.
//
//   embed-pages <pages folder> <output .cpp>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Page {
  std::string path;  // URL path, "/" + the path below the folder with "/" separators
  std::string mime;
  std::vector<std::uint8_t> brotli;
  std::string script_hash;  // "sha256-<Base64>" for scripts, else empty
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string mime_of(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},        {".htm", "text/html"},     {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},      {".json", "application/json"},
      {".map", "application/json"},  {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},   {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},  {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},      {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},    {".wav", "audio/wav"},
  };
  const auto found = types.find(lower(file.extension().string()));
  return found == types.end() ? "application/octet-stream" : found->second;
}

std::vector<std::uint8_t> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& input, const std::string& mime,
                                   const fs::path& file) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;  // the bound overflows only for huge inputs
  std::vector<std::uint8_t> output(size);
  const BrotliEncoderMode mode =
      mime.rfind("text/", 0) == 0 ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, input.size(),
                             input.data(), &size, output.data())) {
    throw std::runtime_error("cannot compress " + file.string());
  }
  output.resize(size);
  return output;
}

// A policy hash source: "sha256-" and the Base64 of the digest.
std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot hash a script");
  }
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                      static_cast<int>(length));
  base64.resize(static_cast<std::size_t>(written));
  return "sha256-" + base64;
}

// The pages in path order, so that the generated source only changes when the pages do.
std::vector<Page> collect(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::vector<Page> pages;
  for (const auto& file : files) {
    Page page;
    page.path = "/" + fs::relative(file, root).generic_string();
    page.mime = mime_of(file);
    const auto bytes = read_bytes(file);
    page.brotli = compress(bytes, page.mime, file);
    if (page.mime == "text/javascript") page.script_hash = sha256_source(bytes);
    pages.push_back(std::move(page));
  }
  std::sort(pages.begin(), pages.end(),
            [](const Page& a, const Page& b) { return a.path < b.path; });
  return pages;
}

// A C++ string literal; bytes outside printable ASCII become octal escapes.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"";
}

std::string generate(const std::vector<Page>& pages) {
  std::ostringstream out;
  out << "// Generated by embed-pages from the built pages; do not edit.\n\n"
         "#include <cstdint>\n\n"
         "#include \"context/context.h\"\n\n"
         "namespace lirra::context {\nnamespace {\n\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    out << "// " << pages[i].path << "\nconstexpr std::uint8_t kPage" << i << "[] = {";
    const auto& bytes = pages[i].brotli;
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      out << (b % 24 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[b]) << ",";
    }
    out << "\n};\n\n";
  }
  if (!pages.empty()) {
    out << "constexpr PageFile kPages[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
      out << "    {" << literal(pages[i].path) << ", " << literal(pages[i].mime) << ", kPage" << i
          << "},\n";
    }
    out << "};\n\n";
  }
  std::vector<std::string> hashes;
  for (const auto& page : pages) {
    if (!page.script_hash.empty()) hashes.push_back(page.script_hash);
  }
  if (!hashes.empty()) {
    out << "constexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& hash : hashes) out << "    " << literal(hash) << ",\n";
    out << "};\n\n";
  }
  out << "}  // namespace\n\n"
         "std::span<const PageFile> embedded_pages() {\n";
  out << (pages.empty() ? "  return {};\n" : "  return kPages;\n");
  out << "}\n\n"
         "std::span<const std::string_view> embedded_script_hashes() {\n";
  out << (hashes.empty() ? "  return {};\n" : "  return kScriptHashes;\n");
  out << "}\n\n}  // namespace lirra::context\n";
  return out.str();
}

// Writes only when the content changed, so that an unchanged table does not rebuild the program.
void write_if_changed(const fs::path& file, const std::string& content) {
  std::error_code error;
  if (fs::exists(file, error)) {
    std::ifstream in(file, std::ios::binary);
    const std::string old{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (old == content) return;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed-pages <pages folder> <output .cpp>\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    if (!fs::is_directory(root)) throw std::runtime_error(root.string() + " is not a folder");
    write_if_changed(argv[2], generate(collect(root)));
  } catch (const std::exception& error) {
    std::cerr << "embed-pages: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
