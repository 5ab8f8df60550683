#pragma once
// The documents the program serves to its own webview (the local start page and its logo),
// embedded Brotli-compressed at build time from dist/.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kelmo_lib {

struct EmbeddedAsset {
  std::string_view key;                  // path inside dist/ with a leading "/": "/index.html"
  std::span<const unsigned char> bytes;  // Brotli-compressed content
};

// The table that the build generated from dist/ ("/icon.png", "/index.html").
std::span<const EmbeddedAsset> embedded_asset_table();

// Decompresses a complete Brotli stream. Nothing when the bytes are not one (corrupt, truncated
// or followed by trailing bytes). Any thread.
std::optional<std::vector<unsigned char>> brotli_decompress(std::span<const unsigned char> compressed);

// A read-only asset table; copies share the (static) table. Any thread.
class Assets {
 public:
  Assets() = default;  // an empty table
  explicit Assets(std::span<const EmbeddedAsset> table) : table_(table) {}

  // The decompressed bytes of the asset whose key equals `key` byte for byte, decompressed afresh
  // into a new buffer on every call; nothing for an unknown key or bytes that do not decompress.
  std::optional<std::vector<unsigned char>> get(std::string_view key) const;

  std::span<const EmbeddedAsset> table() const { return table_; }

 private:
  std::span<const EmbeddedAsset> table_;
};

// The embedded table as an asset lookup.
inline Assets embedded_assets() { return Assets(embedded_asset_table()); }

}  // namespace kelmo_lib
