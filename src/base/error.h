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
// or "already exists" by number, never by comparing message text. A failure that callers must
// tell apart and that the number does not tell (it has none, or the system gives the same one
// for other causes) carries a named ErrorKind, kept by wrap() the same way.
//
// Result<T> and Status are std::expected with Error as the error, marked [[nodiscard]] like
// Error itself: a result is handled, or dropped on purpose through ignore_error() with the
// reason it may be.
//
// Error is a plain value: copyable, movable, thread-compatible.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brackwen {

// The failures that callers handle apart from the rest and that have no system error number.
// Failures told apart by the system's number keep it in os_code() instead.
enum class ErrorKind {
  kUnnamed,       // told apart by nothing but, where the system reported it, os_code()
  kMissingField,  // a stored record lacks a required field (base/record_reader.h)
  // open_file() refused what it found: a folder, not a regular file, or not the file expected
  // (platform/file_reader.h). The error also carries the system's number of its text.
  kNotTheFileAsked,
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An error of the named kind `kind`, `message` its text.
  Error(ErrorKind kind, std::string message) : kind_(kind) { chain_.push_back(std::move(message)); }

  // An error the system reported as error number `os_code` (an errno value), `message` its
  // text. Made by os_error() (platform/os_error.h), the one place that turns errno into an Error.
  Error(std::string message, int os_code) : os_code_(os_code) {
    chain_.push_back(std::move(message));
  }

  // An error of the named kind `kind` told in the words of the system's error number `os_code`.
  Error(ErrorKind kind, std::string message, int os_code) : os_code_(os_code), kind_(kind) {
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

  // The named kind of the innermost cause; kUnnamed when it was made without one.
  ErrorKind kind() const { return kind_; }

  // A new error whose message is `message` and whose causes are this error's whole chain; it
  // keeps this error's os_code() and kind().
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

  // Equal when every link of the chain, the system's error number and the kind are.
  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;        // message first, then the causes
  std::optional<int> os_code_;            // that of the innermost cause, the last link of chain_
  ErrorKind kind_ = ErrorKind::kUnnamed;  // that of the innermost cause too
};

// A value of type T or the Error that prevented it: std::expected<T, Error> in every way but
// that it may not be dropped unexamined.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}

  // Compared as std::expected compares: with another Result, a value or a std::unexpected.
  // Declared for Result itself because std::expected's comparison with a value of any type
  // would otherwise take the other Result for that value and recurse. Both sides are deduced,
  // so that neither is converted to a Result to fit.
  template <typename Self, typename Other>
  requires std::is_same_v<Self, Result>
  friend bool operator==(const Self& result, const Other& other) {
    const std::expected<T, Error>& expected = result;
    if constexpr (std::is_same_v<Other, Result>) {
      return expected == static_cast<const std::expected<T, Error>&>(other);
    } else {
      return expected == other;
    }
  }
};

// A result with no value: success or an Error.
using Status = Result<void>;

// Drops `result` on purpose. `reason` says why its failure may go unhandled here (the file
// is gone anyway, the next run tries again, ...); it is there for the reader, not used.
template <typename T>
void ignore_error(const Result<T>& result, std::string_view reason) {
  static_cast<void>(result);
  static_cast<void>(reason);
}

// `return fail("no such signature {}", name);` in a function returning a Result.
template <typename... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace brackwen
