// kelmo-assetpack: Brotli-compresses files into a C++ source holding the embedded asset table.
//   kelmo-assetpack <out.cpp> <key>=<file> ...
// Keys are written as given ("/index.html"); the table keeps the order of the arguments.

#include <brotli/encode.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"

namespace {

std::optional<std::vector<std::uint8_t>> compress(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             in.data(), &size, out.data()))
    return std::nullopt;
  out.resize(size);
  return out;
}

// A C++ string literal for a key; keys are plain paths, but quote what needs quoting anyway.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kelmo-assetpack <out.cpp> <key>=<file> [<key>=<file> ...]\n");
    return 2;
  }
  std::string arrays, table;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "kelmo-assetpack: expected <key>=<file>, got %s\n", arg.c_str());
      return 2;
    }
    const std::string key = arg.substr(0, eq), path = arg.substr(eq + 1);
    const auto bytes = kelmo::tools::read_file(path);
    if (!bytes) {
      std::fprintf(stderr, "kelmo-assetpack: cannot read %s\n", path.c_str());
      return 1;
    }
    const auto packed = compress(*bytes);
    if (!packed) {
      std::fprintf(stderr, "kelmo-assetpack: cannot compress %s\n", path.c_str());
      return 1;
    }
    const std::string name = "kAsset" + std::to_string(i - 2);
    arrays += "// " + key + ": " + std::to_string(bytes->size()) + " bytes before compression\n";
    arrays += "const unsigned char " + name + "[] = {";
    arrays += kelmo::tools::cxx_byte_list(*packed) + "\n};\n";
    table += "    {" + quoted(key) + ", " + name + "},\n";
  }
  const std::string src =
      "// Generated at build time by kelmo-assetpack; do not edit.\n"
      "#include \"lib/assets.hpp\"\n\n"
      "namespace kelmo_lib {\nnamespace {\n\n" +
      arrays + "\nconst EmbeddedAsset kTable[] = {\n" + table +
      "};\n\n}  // namespace\n\n"
      "std::span<const EmbeddedAsset> embedded_asset_table() { return kTable; }\n\n"
      "}  // namespace kelmo_lib\n";
  if (!kelmo::tools::write_file(argv[1], src)) {
    std::fprintf(stderr, "kelmo-assetpack: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
