/*
 * Holds the non-template parts of the codecs: a byte read that narrows what json_u64 has accepted,
 * and the lookup that turns a stored enum name into the index its codec casts to the enum.
 */
#include "base/record_fields.h"

namespace brackwen {

Result<uint8_t> JsonCodec<uint8_t>::read(const Json& value, std::string_view key) {
  auto number = json_u64(value, key);
  if (!number) return fail(std::move(number.error()));
  // Tested before the cast, which would turn 256 into 0.
  if (*number > 255) return fail("invalid value {} for `{}`, expected 0 to 255", *number, key);
  return static_cast<uint8_t>(*number);
}

Result<std::size_t> variant_index(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  if (names.size() == 2) {
    return fail("unknown variant `{}`, expected `{}` or `{}`", name, names[0], names[1]);
  }
  if (names.size() == 1) return fail("unknown variant `{}`, expected `{}`", name, names[0]);
  return fail("unknown variant `{}`, expected one of `{}`", name, fmt::join(names, "`, `"));
}

}  // namespace brackwen
