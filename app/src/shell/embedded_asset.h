// EmbeddedAsset: one file of the page as the build stored it inside the program.
//
// The build compresses each asset with brotli (RFC 7932) and generates the table that
// embedded_assets() returns; the bytes are static and immutable, so the table may be read from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brackwen {

struct EmbeddedAsset {
  std::string_view path;                  // the URL path it is served under, e.g. "/app.js"
  std::span<const unsigned char> brotli;  // the compressed bytes
  size_t size;                            // the size of the file before compression
};

// Every asset the build embedded, in the build's order. Assets whose source did not exist at
// build time are absent.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace brackwen
