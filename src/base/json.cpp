#include "base/json.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace brackwen {
namespace {

// Builds an ordered DOM like nlohmann's own parser, but refuses a key given twice in one object.
class StrictDomBuilder : public nlohmann::json_sax<Json> {
 public:
  StrictDomBuilder(Json& root, WideIntegers wide) : root_(root), wide_(wide) {}

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t& raw) override {
    const bool is_integer = !raw.empty() && std::all_of(raw.begin(), raw.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (wide_ == WideIntegers::kAsDigits && is_integer) {
      return add(Json::binary(Json::binary_t::container_type(raw.begin(), raw.end())));
    }
    return add(Json(value));
  }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    Json& object = *stack_.back();
    if (object.contains(key)) {
      error_ = fmt::format("duplicate field `{}`", key);
      return false;
    }
    pending_key_ = std::move(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // Places `value` where the parser is and returns a pointer to it.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }
  bool add(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  WideIntegers wide_;
  std::vector<Json*> stack_;
  std::string pending_key_;
  std::optional<std::string> error_;
};

}  // namespace

Result<Json> parse_json(std::string_view text, WideIntegers wide) {
  Json root;
  StrictDomBuilder builder(root, wide);
  const bool ok = Json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return fail("{}", builder.error().value_or("invalid JSON"));
  return root;
}

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace brackwen
