/*
 * Tests the web page's files, which are stored brotli-compressed in the program and looked up by
 * request path. `find_page_asset` yields a content type and the stored copy, and
 * `decompress_asset` turns that copy back into bytes or fails. The results are compared with the
 * source files in the build tree. The content policy and the window colour are held to the values
 * the page relies on.
 */
#include "shell/page_assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace brackwen {
namespace {

// Binary mode keeps line endings as they are, so the comparison is byte for byte. A file that
// cannot be opened gives an empty string, which then fails to match the asset.
std::string read_source(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageAssetsTest, ServesEachAssetFromItsCompressedCopy) {
  struct Case {
    std::string path;
    std::string content_type;
    std::string source;
  };
  const std::string web = BRACKWEN_WEB_DIR;
  const std::vector<Case> cases = {
      {"/index.html", "text/html; charset=utf-8", web + "/index.html"},
      {"/app.js", "text/javascript; charset=utf-8", web + "/app.js"},
      {"/app.css", "text/css; charset=utf-8", web + "/app.css"},
      {"/fonts/BigShoulders-Bold.ttf", "font/ttf", BRACKWEN_FONT_FILE},
      {"/quill.png", "image/png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<PageAsset> asset = find_page_asset(c.path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->content_type, c.content_type);
    Result<std::string> bytes = decompress_asset(*asset->stored);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_LT(asset->stored->brotli.size(), bytes->size());
    // The logo has no source path in the table, so its content is checked after the loop by the
    // eight-byte PNG signature.
    if (!c.source.empty()) {
      EXPECT_EQ(*bytes, read_source(c.source));
    }
  }
  Result<std::string> logo = decompress_asset(*find_page_asset("/quill.png")->stored);
  EXPECT_TRUE(logo->starts_with("\x89PNG\r\n\x1a\n"));
}

// Lookup compares the path as it stands: letter case, a query, a trailing or doubled slash and dot
// segments each make it a miss, with no normalising beforehand.
TEST(PageAssetsTest, OnlyTheExactPathsOfTheTableAreServed) {
  for (std::string_view path :
       {"", "/", "index.html", "/INDEX.HTML", "/index.html?x=1", "/./app.js", "/fonts/../app.js",
        "/../app.js", "/app.js/", "//app.js", "/fonts/BigShoulders-Bold.TTF", "/etc/passwd",
        "/test-bridge.js"}) {
    EXPECT_FALSE(find_page_asset(path).has_value()) << path;
  }
}

TEST(PageAssetsTest, DamagedStoredBytesFailToDecompress) {
  const EmbeddedAsset& stored = *find_page_asset("/app.css")->stored;
  // The bytes are copied before being cut in half, which leaves the embedded asset whole for the
  // second check and for other tests.
  std::vector<unsigned char> damaged(stored.brotli.begin(), stored.brotli.end());
  damaged.resize(damaged.size() / 2);
  EmbeddedAsset truncated{stored.path, damaged, stored.size};
  EXPECT_FALSE(decompress_asset(truncated).has_value());
  // Here the compressed stream is intact and only the recorded size is off by one. Decompression
  // must therefore compare the size it produced with the recorded one, not just reach the end of
  // the stream.
  EmbeddedAsset wrong_size{stored.path, stored.brotli, stored.size + 1};
  EXPECT_FALSE(decompress_asset(wrong_size).has_value());
}

TEST(PageAssetsTest, PolicyAdmitsOnlyTheOwnOrigin) {
  EXPECT_EQ(kContentSecurityPolicy,
            "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; "
            "img-src 'self' data:; connect-src 'self'");
}

// The window is painted in this colour before the page is: it must be the page's own background.
TEST(PageAssetsTest, TheWindowsBackgroundIsThePages) {
  // Both matches are on literal CSS text, so the spacing in `app.css` matters. The first ties
  // `--ink` to the constant and the second ties the body's background to `--ink`; without either
  // one the two colours could drift apart unnoticed.
  const std::string css = *decompress_asset(*find_page_asset("/app.css")->stored);
  EXPECT_THAT(css, ::testing::HasSubstr("--ink: " + std::string(kPageBackground) + ";"));
  EXPECT_THAT(css, ::testing::HasSubstr("body {\n  background: var(--ink);"));
}

}  // namespace
}  // namespace brackwen
