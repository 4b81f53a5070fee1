// The white-space trim shared by the body-signature line parser and the pattern translator.
#pragma once

#include <string_view>

namespace brackwen::ndb_internal {

// `text` without Unicode white space (the White_Space property) at either end; UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace brackwen::ndb_internal
