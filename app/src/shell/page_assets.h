// The page's assets as the shell serves them: each file the build embedded (the pages, modules and
// style sheets of the page's folder, the logo and the font) under its URL path, with the content
// type of its extension and its brotli-compressed bytes built into the program, and the content
// security policy sent with every one of them.
//
// A request path is only ever compared with the embedded paths; nothing of it reaches the file
// system. Everything here is immutable and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/embedded_asset.h"

namespace brackwen {

// Sent with every asset. connect-src admits only the page's own origin: in the window the bridge
// is a script message channel and the page opens no connection at all; in the test shell the
// bridge's requests go to the origin the page came from.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; "
    "img-src 'self' data:; connect-src 'self'";

// The page that the window opens.
inline constexpr std::string_view kPagePath = "/index.html";

// The page's background (--ink in app.css): the window and the web view are drawn in it until the
// page is, so that the window never shows another colour first.
inline constexpr std::string_view kPageBackground = "#050706";

struct PageAsset {
  std::string_view path;          // "/index.html", "/app.js", ...
  std::string_view content_type;  // the Content-Type value it is served with
  const EmbeddedAsset* stored;    // its compressed bytes
};

// The asset served under exactly `path` (case-sensitive, no query, no normalisation), or none
// for any other path, when the build did not embed that asset, or when its extension has no type.
std::optional<PageAsset> find_page_asset(std::string_view path);

// The asset's original bytes. Fails when the stored bytes do not decompress to the recorded size.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace brackwen
