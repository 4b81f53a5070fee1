#include "platform/paths.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brackwen {
namespace {

TEST(PathsTest, ContainmentComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* outer;
    bool inside;
  };
  const Case cases[] = {
      {"/home/u/docs/a.txt", "/home/u/docs", true},
      {"/home/u/docs", "/home/u/docs", true},      // a path lies inside itself
      {"/home/u/docs2/a", "/home/u/docs", false},  // a sibling with a longer name
      {"/home/u/docs/", "/home/u/docs", true},     // a trailing separator adds nothing
      {"/home/u/docs", "/home/u/docs/", true},
      {"/home//u/./docs/a", "/home/u/docs", true},   // repeated separators and "." ignored
      {"/home/u/../u/docs", "/home/u/docs", false},  // ".." is not resolved
      {"/home/U/docs", "/home/u/docs", false},       // case counts
      {"/home", "/home/u", false},
      {"./a/b", "./a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_is_inside(c.path, c.outer), c.inside) << c.path << " in " << c.outer;
  }
}

// Containment as it was defined on std::filesystem::path's parts: a "." ignored except at the
// very start, the empty name of a trailing separator dropped.
bool inside_by_parts(const std::filesystem::path& path, const std::filesystem::path& outer) {
  auto parts = [](const std::filesystem::path& of) {
    std::vector<std::filesystem::path> kept;
    for (const std::filesystem::path& part : of) {
      if (part.empty() || (part == "." && !kept.empty())) continue;
      kept.push_back(part);
    }
    return kept;
  };
  const auto inner_parts = parts(path);
  const auto outer_parts = parts(outer);
  return outer_parts.size() <= inner_parts.size() &&
         std::equal(outer_parts.begin(), outer_parts.end(), inner_parts.begin());
}

int sign(int value) { return (value > 0) - (value < 0); }

// Short texts of separators, dots and names that sort around the separator ('-' and '.' below
// it, letters above), so that every way two paths can differ comes up.
std::string random_path_text(std::mt19937& random) {
  static constexpr char kLetters[] = {'/', '/', '/', '.', '-', 'a', 'b'};
  std::string text(random() % 9, ' ');
  for (char& c : text) c = kLetters[random() % sizeof kLetters];
  return text;
}

TEST(PathsTest, PathTextsCompareAsTheirPathsDo) {
  const std::pair<const char*, const char*> pairs[] = {
      {"a/b", "a-b"},  // a name ends before a byte that sorts below the separator
      {"a/b", "a.b"},
      {"a//b", "a/b"},  // repeated separators are one
      {"a/", "a"},      // a trailing separator adds an empty name
      {"a//", "a/"},
      {"/", "//"},
      {"/a", "a"},  // a root directory sorts last
      {"", "a"},
      {"", "/"},
      {"/x/a/c", "/x/a-b/c"},
      {"/x/a//z", "/x/a/a"},
      {"./a", "a"},
      {"/x/", "/x/y"},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(sign(compare_path_texts(a, b)), sign(std::filesystem::path(a).compare(b)))
        << a << " | " << b;
    EXPECT_EQ(sign(compare_path_texts(b, a)), sign(std::filesystem::path(b).compare(a)))
        << b << " | " << a;
  }
  std::mt19937 random(41);
  for (int i = 0; i < 100000; ++i) {
    const std::string a = random_path_text(random);
    std::string b = random_path_text(random);
    if (i % 2 == 0) b = a.substr(0, random() % (a.size() + 1)) + b;  // a shared beginning
    ASSERT_EQ(sign(compare_path_texts(a, b)), sign(std::filesystem::path(a).compare(b)))
        << "'" << a << "' | '" << b << "'";
  }
}

TEST(PathsTest, ContainmentAgreesWithThePartsOfThePaths) {
  std::mt19937 random(43);
  for (int i = 0; i < 100000; ++i) {
    const std::string outer = random_path_text(random);
    std::string path = random_path_text(random);
    if (i % 2 == 0) path = outer + path;
    ASSERT_EQ(path_is_inside(path, outer), inside_by_parts(path, outer))
        << "'" << path << "' in '" << outer << "'";
  }
}

}  // namespace
}  // namespace brackwen
