/*
 * Joins and grows an error's chain: a wrap puts its message in front and leaves the number and
 * kind untouched.
 */
#include "base/error.h"

namespace brackwen {

std::string Error::full_text() const {
  std::string text = chain_.front();
  for (const std::string& cause : causes()) {
    text += ": ";
    text += cause;
  }
  return text;
}

Error Error::wrap(std::string message) const& {
  Error outer = *this;
  outer.chain_.insert(outer.chain_.begin(), std::move(message));
  return outer;
}

// Extends the chain in place, sparing the copy.
Error Error::wrap(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

}  // namespace brackwen
