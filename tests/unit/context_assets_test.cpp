/*
 * Compares the embedded asset table with the files in the source tree, then tests lookup and
 * Brotli decoding on their own. Lookup tests go through embedded_assets().get(), which yields
 * freshly decompressed bytes or no value. Decoder tests pack their input with compress() at run
 * time and feed the result, whole or damaged, to brotli_decompress. The start page is compared
 * with its source after expected_start_page() has written in the service origin, so source and
 * embedded page must change together.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icongen/png_codec.hpp"
#include "kelmo/build_config.hpp"
#include "lib/assets.hpp"
#include "support/context.hpp"

namespace {

using kelmo_lib::Assets;
using kelmo_lib::brotli_decompress;
using kelmo_lib::EmbeddedAsset;
using Bytes = std::vector<unsigned char>;

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes compress(const Bytes& in) {
  // The buffer starts at the encoder's worst-case bound, so a false result points to the encoder
  // and not to lack of room. size goes in as the capacity and comes back as the length written.
  // Without the resize below, the unused tail would stay behind the stream and count as trailing
  // bytes.
  Bytes out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(),
                                    &size, out.data()));
  out.resize(size);
  return out;
}

// The page's committed source with the service origin written in, as the build does it.
std::string expected_start_page() {
  auto source = kelmo::testing::read_source_file("dist/index.html");
  EXPECT_TRUE(source.has_value());
  std::string text(source->begin(), source->end());
  const std::string placeholder = "@KELMO_SERVICE_ORIGIN@";
  const auto at = text.find(placeholder);
  EXPECT_NE(at, std::string::npos);
  // Searching from at + 1 skips the match already found. The replace below handles one occurrence
  // only, so a second one would stay in the expected text.
  EXPECT_EQ(text.find(placeholder, at + 1), std::string::npos) << "one placeholder only";
  text.replace(at, placeholder.size(), kelmo_lib::build_config::kServiceOrigin);
  return text;
}

TEST(ContextAssets, IndexHtmlIsTheStartPageWithTheServiceOrigin) {
  const auto page = kelmo_lib::embedded_assets().get("/index.html");
  ASSERT_TRUE(page.has_value());
  const std::string text = as_text(*page);
  EXPECT_EQ(text, expected_start_page());
  // Equality alone would miss another marker that starts with @KELMO, because it would stand in
  // both the source and the embedded page. This shorter prefix catches it.
  EXPECT_EQ(text.find("@KELMO"), std::string::npos) << "no placeholder left";
  const std::string origin_line =
      "const KELMO = \"" + std::string(kelmo_lib::build_config::kServiceOrigin) + "\";";
  EXPECT_NE(text.find(origin_line), std::string::npos);
}

TEST(ContextAssets, StartPageIsPlainAsciiWithTheTextsOfThePage) {
  const std::string text = as_text(*kelmo_lib::embedded_assets().get("/index.html"));
  // With unsigned char, bytes from 0x80 up stay positive and fail the range check. Tabs and
  // carriage returns fail too, since newline is the one control character let through. The int
  // cast prints the offending byte as a number.
  for (unsigned char c : text) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
  for (const char* fragment :
       {"<!doctype html>", "<html lang=\"en\">", "<meta charset=\"utf-8\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">", "<title>Kelmo</title>",
        "<img class=\"logo\" src=\"icon.png\" alt=\"\">", "<div id=\"on\"><div class=\"spin\"></div></div>",
        "<div id=\"off\">", ">Can't reach Kelmo</h2>",
        "<p>Check your internet connection. We'll keep trying.</p>",
        "<button onclick=\"go()\">Try again</button>", "#off { display: none; }", "\"/api/auth/status\"",
        "location.replace(KELMO + \"/me\")", "setTimeout(go, 10000)", "setTimeout(() => ctl.abort(), 8000)",
        "mode: \"no-cors\"", "cache: \"no-store\"", "\ngo();\n</script>\n</body>"}) {
    EXPECT_NE(text.find(fragment), std::string::npos) << fragment;
  }
}

TEST(ContextAssets, IconPngIsTheCommittedLogoAndDecodesTo256Rgba) {
  const auto png = kelmo_lib::embedded_assets().get("/icon.png");
  ASSERT_TRUE(png.has_value());
  // The right side is an optional, and a value never equals an empty optional, so an unreadable
  // source file fails here too.
  EXPECT_EQ(*png, kelmo::testing::read_source_file("dist/icon.png"));
  // IHDR: 256 × 256, bit depth 8, colour type 6 (RGBA), not interlaced.
  ASSERT_GT(png->size(), 29u);
  // Eight signature bytes and four length bytes come before the chunk type at offset 12. Type and
  // header data take 4 + 13 = 17 bytes and end at 29. Both dimensions are big-endian, so 0, 0, 1,
  // 0 reads as 256.
  const Bytes ihdr(png->begin() + 12, png->begin() + 29);
  EXPECT_EQ(ihdr, (Bytes{'I', 'H', 'D', 'R', 0, 0, 1, 0, 0, 0, 1, 0, 8, 6, 0, 0, 0}));
  const auto image = kelmo::icongen::decode_png(*png);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 256u);
  EXPECT_EQ(image->height, 256u);
  EXPECT_EQ(image->pixels.size(), 256u * 256 * 4);
}

TEST(ContextAssets, OnlyExactKeysAreFound) {
  const Assets assets = kelmo_lib::embedded_assets();
  // Keys match byte for byte: case is not folded, spaces are not trimmed, paths are not
  // normalised, and "/" does not stand for the index page.
  for (const char* key :
       {"/", "", "index.html", "icon.png", "/INDEX.HTML", "/Icon.png", "/index.htm", "/index.html ",
        " /index.html", "/index.html/", "//index.html", "/./index.html", "/dist/index.html"}) {
    EXPECT_FALSE(assets.get(key).has_value()) << '"' << key << '"';
  }
  // The key has 11 characters, so a length of 12 takes in the NUL. Without the explicit length the
  // view would end before it and the lookup would succeed.
  EXPECT_FALSE(assets.get(std::string_view("/index.html\0", 12)).has_value());
  EXPECT_FALSE(Assets().get("/index.html").has_value());
}

TEST(ContextAssets, EveryLookupDecompressesIntoAFreshBuffer) {
  const Assets assets = kelmo_lib::embedded_assets();
  auto first = assets.get("/index.html");
  ASSERT_TRUE(first.has_value());
  const Bytes original = *first;
  (*first)[0] = 'X';
  const auto second = assets.get("/index.html");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, original);
  // Both results are alive at this point, so different addresses prove separate storage.
  EXPECT_NE(first->data(), second->data());
}

TEST(ContextAssets, DecompressionRejectsBytesThatAreNotOneBrotliStream) {
  const Bytes text(70'000, 'k');  // larger than one output chunk
  Bytes mixed;
  // The largest product, 99,999 * 7919 = 791,892,081, still fits in an int. The varied bytes
  // complement the run of equal ones above.
  for (int i = 0; i < 100'000; ++i) mixed.push_back(static_cast<unsigned char>((i * 7919) ^ (i >> 3)));
  for (const Bytes& plain : {Bytes{}, Bytes{'a'}, text, mixed}) {
    const Bytes packed = compress(plain);
    // For the empty input the result must be an engaged optional holding no bytes, which is
    // different from the missing value that reports failure.
    EXPECT_EQ(brotli_decompress(packed), plain) << plain.size();

    Bytes trailing = packed;
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decompress(trailing).has_value()) << "trailing byte, " << plain.size();
    // Cutting a one-byte stream would leave empty input, which is tested separately after the
    // loop.
    if (packed.size() > 1) {
      const Bytes truncated(packed.begin(), packed.end() - 1);
      EXPECT_FALSE(brotli_decompress(truncated).has_value()) << "truncated, " << plain.size();
    }
  }
  EXPECT_FALSE(brotli_decompress(Bytes{}).has_value()) << "empty input is no stream";
  EXPECT_FALSE(brotli_decompress(Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}).has_value());
  const std::string html = "<!doctype html>";  // stored, not compressed
  EXPECT_FALSE(brotli_decompress(Bytes(html.begin(), html.end())).has_value());
}

TEST(ContextAssets, LookupOfCorruptEntryGivesNothingAndOthersStillWork) {
  const Bytes good = compress(Bytes{'o', 'k'});
  const Bytes corrupt = {0xff, 0xff, 0xff, 0xff};
  // The corrupt entry comes first, so finding the good one shows that a failed lookup leaves the
  // rest of the table usable. The damage shows up when the entry is looked up.
  const EmbeddedAsset table[] = {{"/bad", corrupt}, {"/good", good}};
  const Assets assets(table);
  EXPECT_FALSE(assets.get("/bad").has_value());
  EXPECT_EQ(assets.get("/good"), (Bytes{'o', 'k'}));
}

}  // namespace
