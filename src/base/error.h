// Error values with a cause chain, and the result types built on them.
//
// An Error is an outermost message followed by the causes that led to it, outermost first:
// "reading db/main.cvd" caused by "No such file or directory (os error 2)". Each layer that
// passes an error up adds its own message with wrap(), keeping everything below as causes.
// The two text forms are message() alone and full_text(), which joins every link with ": ".
//
// Error is a plain value: copyable, movable, thread-compatible.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace brackwen {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The outermost message, without its causes.
  const std::string& message() const { return chain_.front(); }

  // The causes below the outermost message, outermost first; empty for a root error.
  std::span<const std::string> causes() const { return std::span(chain_).subspan(1); }

  // The message followed by each cause, joined by ": ".
  std::string full_text() const;

  // A new error whose message is `message` and whose causes are this error's whole chain.
  Error wrap(std::string message) const&;
  Error wrap(std::string message) &&;

  template <typename... Args>
  Error wrap(fmt::format_string<Args...> format, Args&&... args) const& {
    return wrap(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  Error wrap(fmt::format_string<Args...> format, Args&&... args) && {
    return std::move(*this).wrap(fmt::format(format, std::forward<Args>(args)...));
  }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;  // message first, then the causes
};

template <typename T>
using Result = std::expected<T, Error>;

// A result with no value: success or an Error.
using Status = Result<void>;

// `return fail("no such signature {}", name);` in a function returning a Result.
template <typename... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace brackwen
