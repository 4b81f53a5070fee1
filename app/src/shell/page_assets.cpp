/*
 * Finds an embedded asset by URL path and types it by extension; its bytes stay compressed until
 * decompress_asset is called.
 */
#include "shell/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace brackwen {
namespace {

// The type of an asset by the extension of its path; an embedded file of any other kind is not
// served.
struct Served {
  // Includes the dot, so "/app.js" matches ".js" and "/appjs" does not.
  std::string_view extension;
  std::string_view content_type;
};

constexpr std::array<Served, 5> kServed = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".png", "image/png"},
    {".ttf", "font/ttf"},
}};

}  // namespace

std::optional<PageAsset> find_page_asset(std::string_view path) {
  std::span<const EmbeddedAsset> assets = embedded_assets();
  auto stored = std::find_if(assets.begin(), assets.end(),
                             [&](const EmbeddedAsset& asset) { return asset.path == path; });
  if (stored == assets.end()) return std::nullopt;
  auto served = std::find_if(kServed.begin(), kServed.end(), [&](const Served& entry) {
    return stored->path.ends_with(entry.extension);
  });
  if (served == kServed.end()) return std::nullopt;
  // Refers only to static tables, not to `path`, so the result may outlive the caller's string.
  return PageAsset{stored->path, served->content_type, &*stored};
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string bytes(asset.size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written.
  size_t decoded_size = bytes.size();
  BrotliDecoderResult result =
      BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded_size,
                              reinterpret_cast<uint8_t*>(bytes.data()));
  // A stream too long for the buffer fails in the decoder; a short one succeeds, say 90 bytes of a
  // recorded 100, and only the size comparison rejects it.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size) {
    return fail("decompressing the asset {}", asset.path);
  }
  return bytes;
}

}  // namespace brackwen
