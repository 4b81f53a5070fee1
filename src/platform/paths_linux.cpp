#include <limits.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/paths.h"

namespace brackwen {

size_t max_path_bytes() { return PATH_MAX - 1; }  // PATH_MAX counts the final zero byte

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(last_os_error());
  std::filesystem::path result(resolved);
  std::free(resolved);
  return result;
}

std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  auto resolved = canonical_path(path);
  return resolved ? *resolved : path;
}

namespace {

// The parts of a path text as std::filesystem::path splits it here: the root directory (the
// separators it starts with), then each name between separators, then an empty name when the
// text ends in separators after a name. Makes no copy of the text.
class PathParts {
 public:
  // The parts of `text` from its start.
  explicit PathParts(std::string_view text) : text_(text) {
    while (at_ < text_.size() && text_[at_] == '/') ++at_;
    rooted_ = at_ > 0;
  }

  // The parts of `text` after `from`, which follows a separator of the text, with `after_name`
  // telling whether a name stands before it.
  PathParts(std::string_view text, std::size_t from, bool after_name)
      : text_(text), at_(from), after_name_(after_name), after_separator_(true) {}

  bool rooted() const { return rooted_; }

  // The next name; false when there is none left.
  bool next(std::string_view& name) {
    while (at_ < text_.size() && text_[at_] == '/') {
      ++at_;
      after_separator_ = true;
    }
    if (at_ == text_.size()) {
      if (!after_name_ || !after_separator_) return false;
      after_name_ = false;
      name = {};
      return true;
    }
    const std::size_t end = std::min(text_.find('/', at_), text_.size());
    name = text_.substr(at_, end - at_);
    at_ = end;
    after_name_ = true;
    after_separator_ = false;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool rooted_ = false;
  bool after_name_ = false;       // a name came before the current position
  bool after_separator_ = false;  // a separator came since that name
};

// The next part that containment compares: a "." is ignored except at the very start, and the
// empty name of a trailing separator is dropped. ".." stays an ordinary part.
bool next_contained_part(PathParts& parts, bool& first, std::string_view& name) {
  while (parts.next(name)) {
    const bool was_first = std::exchange(first, false);
    if (name.empty() || (name == "." && !was_first)) continue;
    return true;
  }
  return false;
}

int compare_parts(PathParts a, PathParts b) {
  std::string_view name_a, name_b;
  for (;;) {
    const bool more_a = a.next(name_a);
    const bool more_b = b.next(name_b);
    if (!more_a || !more_b) return more_a ? 1 : (more_b ? -1 : 0);
    if (const int order = name_a.compare(name_b)) return order;
  }
}

}  // namespace

bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& outer) {
  PathParts inner_parts(path.native());
  PathParts outer_parts(outer.native());
  // The root directory counts as the first part, so a "." right after it is ignored; and an
  // outer path without one holds a path with one only when it has no part at all.
  if (outer_parts.rooted() && !inner_parts.rooted()) return false;
  const bool unmatched_root = inner_parts.rooted() && !outer_parts.rooted();
  bool inner_first = !inner_parts.rooted();
  bool outer_first = !outer_parts.rooted();
  std::string_view inner_name, outer_name;
  while (next_contained_part(outer_parts, outer_first, outer_name)) {
    if (unmatched_root || !next_contained_part(inner_parts, inner_first, inner_name) ||
        inner_name != outer_name)
      return false;
  }
  return true;
}

int compare_path_texts(std::string_view a, std::string_view b) {
  // Paths of one tree share most of their text: the parts up to the name in which they first
  // differ are equal, so the comparison starts at that name.
  const auto [diff_a, diff_b] = std::ranges::mismatch(a, b);
  std::size_t from = static_cast<std::size_t>(diff_a - a.begin());
  if (from == a.size() && from == b.size()) return 0;
  while (from > 0 && a[from - 1] != '/') --from;
  if (from > 0) {
    const bool after_name = a.substr(0, from).find_first_not_of('/') != std::string_view::npos;
    // Separators alone before `from` are the root directory of both.
    return compare_parts(PathParts(a, from, after_name), PathParts(b, from, after_name));
  }
  PathParts parts_a(a), parts_b(b);
  if (parts_a.rooted() != parts_b.rooted()) return parts_a.rooted() ? 1 : -1;
  return compare_parts(parts_a, parts_b);
}

}  // namespace brackwen
