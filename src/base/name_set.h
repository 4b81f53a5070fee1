// A set of detection names, looked up by view without building a string per look-up.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace brackwen {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

}  // namespace brackwen
