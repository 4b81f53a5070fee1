// Error values with a cause chain, and the result types built on them.
//
// An Error is an outermost message followed by the causes that led to it, outermost first:
// "reading db/main.cvd" caused by "No such file or directory (os error 2)". Each layer that
// passes an error up adds its own message with wrap(), keeping everything below as causes.
// The two text forms are message() alone and full_text(), which joins every link with ": ".
//
// An error that the system reported also carries the system's error number (errno), set where
// the failed call is turned into an Error (platform/os_error.h). The number belongs to the
// innermost cause and wrap() keeps it, so a caller any number of layers up tests "no such file"
// or "already exists" by number, never by comparing message text.
//
// Error is a plain value: copyable, movable, thread-compatible.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace brackwen {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An error the system reported as error number `os_code` (an errno value), `message` its
  // text. Made by os_error() (platform/os_error.h), the one place that turns errno into an Error.
  Error(std::string message, int os_code) : os_code_(os_code) {
    chain_.push_back(std::move(message));
  }

  // The outermost message, without its causes.
  const std::string& message() const { return chain_.front(); }

  // The causes below the outermost message, outermost first; empty for a root error.
  std::span<const std::string> causes() const { return std::span(chain_).subspan(1); }

  // The message followed by each cause, joined by ": ".
  std::string full_text() const;

  // The system's error number of the innermost cause; none when that cause did not come from
  // the system.
  std::optional<int> os_code() const { return os_code_; }

  // A new error whose message is `message` and whose causes are this error's whole chain; it
  // keeps this error's os_code().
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

  // Equal when every link of the chain and the system's error number are.
  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;  // message first, then the causes
  std::optional<int> os_code_;      // that of the innermost cause, the last link of chain_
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
