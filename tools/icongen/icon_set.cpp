/*
 * Assembles the icon files in memory from the tables in the header. A cache keyed by pixel size
 * feeds the loose PNGs, the ICO and the ICNS in turn, and writing to disk is left to the caller.
 */
#include "icongen/icon_set.hpp"

#include <map>

#include "icongen/icon_containers.hpp"
#include "icongen/logo.hpp"
#include "icongen/png_codec.hpp"

namespace kelmo::icongen {

std::vector<GeneratedFile> build_icon_set() {
  // Each size is drawn and encoded once, however many files carry it.
  std::map<std::uint32_t, std::vector<std::uint8_t>> pngs;
  // Returning a reference into the map is sound because later insertions do not move existing
  // std::map elements.
  auto png_of = [&](std::uint32_t size) -> const std::vector<std::uint8_t>& {
    auto it = pngs.find(size);
    if (it == pngs.end()) it = pngs.emplace(size, encode_png(draw_logo(size))).first;
    return it->second;
  };

  std::vector<GeneratedFile> files;
  for (const PngFile& f : kPngFiles) files.push_back({std::string(f.path), png_of(f.size)});

  std::vector<IcoEntry> ico;
  for (std::uint32_t size : kIcoSizes) ico.push_back({size, png_of(size)});
  files.push_back({std::string(kIcoPath), encode_ico(ico)});

  std::vector<IcnsEntry> icns;
  for (const IcnsType& t : kIcnsTypes) {
    IcnsEntry e{{t.type[0], t.type[1], t.type[2], t.type[3]}, png_of(t.size)};
    icns.push_back(std::move(e));
  }
  files.push_back({std::string(kIcnsPath), encode_icns(icns)});

  // An empty vector is how encode_png reports failure; the cache holds every size used above, so
  // one failed size discards the whole set.
  for (const auto& [size, png] : pngs)
    if (png.empty()) return {};
  return files;
}

}  // namespace kelmo::icongen
