/*
 * Looks an embedded file up by its key and unpacks it with the Brotli streaming decoder.
 * Assets::get scans the table and passes the first match to brotli_decompress, which gives either
 * the whole content or nothing.
 */
#include "lib/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace kelmo_lib {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::vector<unsigned char>> brotli_decompress(std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<unsigned char> out;
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = compressed.size();
  for (;;) {
    const std::size_t used = out.size();
    // The output size is not known beforehand, so the room grows with what is already written: 16
    // KiB at first, and then doubling, to 32 and 64 KiB, while the decoder fills it.
    out.resize(used + std::max<std::size_t>(16 * 1024, used));
    std::uint8_t* next_out = out.data() + used;
    std::size_t avail_out = out.size() - used;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Drops the part the decoder left unused, so that the size is exactly the number of bytes
    // written.
    out.resize(out.size() - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the input is not what was embedded.
        if (avail_in != 0) return std::nullopt;
        out.shrink_to_fit();
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input is consumed
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<unsigned char>> Assets::get(std::string_view key) const {
  for (const EmbeddedAsset& asset : table_)
    if (asset.key == key) return brotli_decompress(asset.bytes);
  return std::nullopt;
}

}  // namespace kelmo_lib
