#include "platform/paths.h"

#include <gtest/gtest.h>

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
      {"/home/u/docs", "/home/u/docs", true},        // a path lies inside itself
      {"/home/u/docs2/a", "/home/u/docs", false},    // a sibling with a longer name
      {"/home/u/docs/", "/home/u/docs", true},       // a trailing separator adds nothing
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

}  // namespace
}  // namespace brackwen
