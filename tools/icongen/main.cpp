// kelmo-icongen: draws the Kelmo logo.
//   kelmo-icongen set <source-root>             rewrites the committed icon files
//   kelmo-icongen window-icon <png> <out.cpp>   embeds a 32 × 32 PNG as the default window icon

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "icongen/icon_set.hpp"
#include "icongen/png_codec.hpp"

namespace fs = std::filesystem;
using kelmo::icongen::Rgba;
using kelmo::tools::read_file;
using kelmo::tools::write_file;

namespace {

int write_set(const fs::path& root) {
  const auto files = kelmo::icongen::build_icon_set();
  if (files.empty()) {
    std::fprintf(stderr, "kelmo-icongen: could not encode the icons\n");
    return 1;
  }
  for (const auto& f : files) {
    const fs::path path = root / f.path;
    // Unchanged files are left alone, so their timestamps do not trigger rebuilds.
    if (read_file(path) == f.bytes) continue;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (!write_file(path, f.bytes)) {
      std::fprintf(stderr, "kelmo-icongen: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("wrote %s\n", path.c_str());
  }
  return 0;
}

int write_window_icon(const fs::path& png_path, const fs::path& out_path) {
  const auto bytes = read_file(png_path);
  const std::optional<Rgba> image = bytes ? kelmo::icongen::decode_png(*bytes) : std::nullopt;
  if (!image || image->width != 32 || image->height != 32) {
    std::fprintf(stderr, "kelmo-icongen: %s is not a 32 x 32 PNG\n", png_path.c_str());
    return 1;
  }
  std::string src =
      "// Generated at build time from icons/32x32.png by kelmo-icongen; do not edit.\n"
      "namespace kelmo_lib::detail {\n"
      "extern const unsigned char kDefaultWindowIconRgba[4096];\n"
      "const unsigned char kDefaultWindowIconRgba[4096] = {";
  src += kelmo::tools::cxx_byte_list(image->pixels);
  src += "\n};\n}  // namespace kelmo_lib::detail\n";
  if (!write_file(out_path, src)) {
    std::fprintf(stderr, "kelmo-icongen: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "set" && argc == 3) return write_set(argv[2]);
  if (cmd == "window-icon" && argc == 4) return write_window_icon(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: kelmo-icongen set <source-root>\n"
               "       kelmo-icongen window-icon <32x32.png> <out.cpp>\n");
  return 2;
}
