/*
 * Turns the record of how the index served a load into one line of readable text.
 */
#include "clamav/index_use.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace brackwen {

std::string index_use_text(const IndexUse& use) {
  // One overload stands for each alternative of IndexUse; std::visit will not compile if an
  // alternative added later has no match here.
  struct Text {
    std::string operator()(const IndexUsed& used) const {
      return fmt::format("used {}", display(used.path));
    }
    std::string operator()(const IndexBuilt& built) const {
      return fmt::format("built ({}) {}", built.reason, display(built.path));
    }
    std::string operator()(const IndexNotUsed& not_used) const {
      return fmt::format("not used ({}); signatures held in memory", not_used.reason);
    }
    std::string operator()(const IndexOff&) const { return "off; signatures held in memory"; }
  };
  return std::visit(Text{}, use);
}

}  // namespace brackwen
