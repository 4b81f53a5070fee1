#include "base/json.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace brackwen {
namespace {

// Builds an ordered DOM like nlohmann's own parser, but keeps every occurrence of a key given
// twice in one object, in order, so that a record's reader can tell a field given twice from a
// key it skips. With a streamed list, each element of that list leaves the tree once complete.
class StrictDomBuilder : public nlohmann::json_sax<Json> {
 public:
  StrictDomBuilder(Json& root, WideIntegers wide, const StreamedList* streamed = nullptr)
      : root_(root), wide_(wide), streamed_(streamed) {}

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
    pending_key_ = std::move(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The library's own prefix ("[json.exception.parse_error.101] ") is no part of our text.
    std::string_view what = e.what();
    if (const std::size_t end = what.find("] "); what.starts_with('[') && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    error_ = std::string(what);
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

  // The error of the streamed list's taker that ended the parse, if one did.
  std::optional<Error>& taken_error() { return taken_error_; }

  // Whether the document's value was complete before the parser failed: then only what
  // follows it was wrong.
  bool root_done() const { return root_done_; }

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
    // Appended as a new entry even when the key is there already (ordered_map is a vector of
    // its entries): the first occurrence is the one that look-ups find.
    auto& entries = parent.get_ref<Json::object_t&>();
    entries.Container::emplace_back(pending_key_, std::move(value));
    return &entries.back().second;
  }
  bool add(Json value) {
    place(std::move(value));
    root_done_ = stack_.empty();
    return hand_over_element();
  }
  bool open(Json container) {
    const bool is_streamed = streamed_ != nullptr && list_ == nullptr && !list_done_ &&
                             container.is_array() && stack_.size() == 1 && names_streamed_list();
    stack_.push_back(place(std::move(container)));
    if (is_streamed) list_ = stack_.back();
    return true;
  }
  bool close() {
    if (stack_.back() == list_) {
      list_ = nullptr;
      list_done_ = true;
    }
    stack_.pop_back();
    root_done_ = stack_.empty();
    return hand_over_element();
  }

  // Whether the container about to open in the top-level value is the streamed list.
  bool names_streamed_list() const {
    const Json& top = *stack_.front();
    return top.is_object() ? pending_key_ == streamed_->key : top.size() == streamed_->position;
  }

  // When the streamed list has just received a complete element, hands it over.
  bool hand_over_element() {
    if (list_ == nullptr || stack_.size() != 2 || list_->empty()) return true;
    Json element = std::move(list_->back());
    list_->get_ref<Json::array_t&>().pop_back();
    if (auto taken = streamed_->take(std::move(element)); !taken) {
      taken_error_ = std::move(taken.error());
      return false;
    }
    return true;
  }

  Json& root_;
  WideIntegers wide_;
  std::vector<Json*> stack_;
  std::string pending_key_;
  std::optional<std::string> error_;
  bool root_done_ = false;
  const StreamedList* streamed_;
  Json* list_ = nullptr;    // the streamed list while it is open
  bool list_done_ = false;  // it was seen and closed: a later container is never taken for it
  std::optional<Error> taken_error_;
};

constexpr std::string_view kBlanks = " \t\n\r";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where the first value of `text` ends. REQUIRES: the text begins with one complete value
// (after blanks), as it does once the parser has read it.
std::size_t end_of_first_value(std::string_view text) {
  std::size_t i = text.find_first_not_of(kBlanks);
  if (i == std::string_view::npos) return text.size();
  if (text[i] != '{' && text[i] != '[' && text[i] != '"') {
    return std::min(text.find_first_of(" \t\n\r{}[],\"", i), text.size());
  }
  int depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
    if (depth == 0) return i + 1;
  }
  return text.size();
}

}  // namespace

std::string text_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column =
      offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return fmt::format("line {} column {}", line, column);
}

namespace {

Result<Json> parse_with(std::string_view text, StrictDomBuilder& builder, Json& root) {
  // The library would skip a byte order mark; it is no white space, so the document is refused.
  if (text.starts_with(kByteOrderMark)) {
    return fail("a byte order mark at {}, expected a JSON value", text_position(text, 0));
  }
  const bool ok = Json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok && builder.taken_error()) return fail(std::move(*builder.taken_error()));
  if (!ok && builder.root_done()) {
    const std::size_t trailing = text.find_first_not_of(kBlanks, end_of_first_value(text));
    return fail("trailing characters at {}", text_position(text, trailing));
  }
  if (!ok) return fail("{}", builder.error().value_or("invalid JSON"));
  // The library ends the input at a NUL byte. A NUL inside the value fails above (it cannot
  // stand unescaped in a string), so one found now follows the value.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("trailing characters at {}", text_position(text, nul));
  }
  return std::move(root);
}

}  // namespace

Result<Json> parse_json(std::string_view text, WideIntegers wide) {
  Json root;
  StrictDomBuilder builder(root, wide);
  return parse_with(text, builder, root);
}

Result<Json> parse_json_streaming(std::string_view text, const StreamedList& list) {
  Json root;
  StrictDomBuilder builder(root, WideIntegers::kAsFloat, &list);
  return parse_with(text, builder, root);
}

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace brackwen
