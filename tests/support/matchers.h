// gmock matchers for Result and Error values.
//
//   EXPECT_THAT(read_thing(), IsOk());
//   EXPECT_THAT(read_thing(), HasError("reading x: No such file or directory (os error 2)"));
//   EXPECT_THAT(read_thing(), HasErrorMessage(HasSubstr("reading")));
//   EXPECT_THAT(read_thing(), HasOsCode(ENOENT));
//   EXPECT_THAT(read_thing(), HasErrorKind(ErrorKind::kMissingField));
#pragma once

#include <gmock/gmock.h>

#include "base/error.h"

namespace brackwen::testing {

MATCHER(IsOk, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().full_text() << "\"";
  return false;
}

// The result failed and its full text (message and causes) matches `text_matcher`.
MATCHER_P(HasError, text_matcher,
          "fails with an error whose full text " +
              ::testing::DescribeMatcher<std::string>(text_matcher)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  return ::testing::ExplainMatchResult(text_matcher, arg.error().full_text(), result_listener);
}

// The result failed and its outermost message matches `text_matcher`.
MATCHER_P(HasErrorMessage, text_matcher,
          "fails with an error whose message " +
              ::testing::DescribeMatcher<std::string>(text_matcher)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  return ::testing::ExplainMatchResult(text_matcher, arg.error().message(), result_listener);
}

// The result failed and its error carries the system's error number `code` (see Error::os_code).
MATCHER_P(HasOsCode, code,
          "fails with the system's error number " + ::testing::PrintToString(code)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  const std::optional<int> found = arg.error().os_code();
  *result_listener << "failed with \"" << arg.error().full_text() << "\", number "
                   << (found ? std::to_string(*found) : "none");
  return found == code;
}

// The result failed and its error is of the named kind `kind` (see Error::kind).
MATCHER_P(HasErrorKind, kind, "fails with an error of kind " + ::testing::PrintToString(kind)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().full_text() << "\", kind "
                   << static_cast<int>(arg.error().kind());
  return arg.error().kind() == kind;
}

}  // namespace brackwen::testing
