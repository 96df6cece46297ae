// Build step: writes the bundle icons of a Linux desktop, the window icon enlarged without
// smoothing (it is drawn pixel by pixel), as PNG files named after their size.
//
//   bundle-icons <output folder>    writes 32x32.png, 128x128.png, 128x128@2x.png

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "context/icon.h"

namespace {

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

bool write_icon(const GdkPixbuf* source, int side, const std::filesystem::path& file) {
  const Pixbuf scaled(gdk_pixbuf_scale_simple(source, side, side, GDK_INTERP_NEAREST));
  GError* error = nullptr;
  if (!scaled || !gdk_pixbuf_save(scaled.get(), file.c_str(), "png", &error, nullptr)) {
    std::cerr << "bundle-icons: cannot write " << file << ": "
              << (error != nullptr ? error->message : "no image") << "\n";
    if (error != nullptr) g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bundle-icons <output folder>\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const auto icon = lirra::context::microphone_icon();
  const Pixbuf source(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
  if (!source) return 1;
  const bool written = write_icon(source.get(), 32, folder / "32x32.png") &&
                       write_icon(source.get(), 128, folder / "128x128.png") &&
                       write_icon(source.get(), 256, folder / "128x128@2x.png");
  return written ? 0 : 1;
}
