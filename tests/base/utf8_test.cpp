#include "base/utf8.h"

#include <gtest/gtest.h>

#include <set>

namespace brackwen {
namespace {

TEST(Utf8Test, ValidatesWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},           // é
      {"\xF0\x9F\x98\x80", true},   // an emoji
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\x80", false},              // lone continuation
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8Test, LossyReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(to_utf8_lossy("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(to_utf8_lossy("\xE2\x82z"), "\xEF\xBF\xBDz");
  EXPECT_EQ(to_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(Utf8Test, TruncatesAtCharacterBoundaries) {
  const std::string text =
      "ab\xC3\xA9"
      "c";  // a b é c
  EXPECT_EQ(truncate_utf8(text, 10), text);
  EXPECT_EQ(truncate_utf8(text, 3), "ab");
  EXPECT_EQ(truncate_utf8(text, 4), "ab\xC3\xA9");
  EXPECT_EQ(truncate_utf8(text, 0), "");
}

// The text form leaves UTF-8 names alone and escapes what is not, so that names display()
// shows alike (both with U+FFFD) stay apart, and a name written like an escape stays apart from
// the name that escape stands for.
TEST(Utf8Test, PathTextNamesEveryPathApart) {
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"/home/u/caf\xC3\xA9 (1).txt", "/home/u/caf\xC3\xA9 (1).txt"},
      {"a\\b\\x1", "a\\b\\x1"},  // backslashes that start no escape
      {"bad\xff\xfe.com", "bad\\xff\\xfe.com"},
      {"bad\xfe\xff.com", "bad\\xfe\\xff.com"},
      {"bad\\xff\\xfe.com", "bad\\x5cxff\\x5cxfe.com"},
      {"bad\\xFF", "bad\\x5cxFF"},
      {"\\x5c", "\\x5cx5c"},
      {"\\\xff", "\\\\xff"},         // a backslash before an escaped byte
      {"\xE2\x82z", "\\xe2\\x82z"},  // each byte of a cut-short sequence
      {"/tmp/bad\xEF\xBF\xBD.com", "/tmp/bad\xEF\xBF\xBD.com"},  // a real U+FFFD
  };
  std::set<std::string> texts;
  for (const Case& c : cases) {
    EXPECT_EQ(path_text(c.path), c.text) << c.text;
    EXPECT_TRUE(is_valid_utf8(path_text(c.path))) << c.text;
    EXPECT_EQ(path_from_text(c.text).native(), c.path) << c.text;
    texts.insert(path_text(c.path));
  }
  EXPECT_EQ(texts.size(), std::size(cases));
}

// Texts the program never writes are still read as the bytes they spell, escapes in either case;
// an escaped NUL, which no path holds, stays text.
TEST(Utf8Test, PathFromTextReadsEscapesAsBytes) {
  EXPECT_EQ(path_from_text("photos\\xFF").native(), "photos\xff");
  EXPECT_EQ(path_from_text("a\\x41\\x4").native(), "aA\\x4");
  EXPECT_EQ(path_from_text("nul\\x00").native(), "nul\\x00");
  EXPECT_EQ(path_from_text("photos\xEF\xBF\xBD").native(), "photos\xEF\xBF\xBD");
}

TEST(Utf8Test, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_space(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(trim_unicode_space("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white
  EXPECT_EQ(trim_unicode_space("\xC2\x85"), "");
  EXPECT_EQ(trim_unicode_space(""), "");
}

}  // namespace
}  // namespace brackwen
