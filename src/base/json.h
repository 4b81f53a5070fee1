// JSON documents whose objects keep their insertion order.
//
// Every file and command result of the program is JSON. Parsing is strict about the document:
// white space is space, tab, line feed and carriage return only, and anything else after the
// value (a NUL byte included) or before it (a byte order mark included) rejects it. A key given
// twice in one object is kept twice, in order: look-ups find its first occurrence, and a
// record's reader rejects a field given twice while it skips any other key (record_reader.h).
// Writing never
// fails: a text that is not valid UTF-8 is written with U+FFFD in place of its invalid bytes
// (records whose texts must be exact check them before they are written).
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brackwen {

// How parse_json keeps an integer literal too large for 64 bits.
enum class WideIntegers {
  kAsFloat,   // rounded to a double, as JSON readers commonly do
  kAsDigits,  // kept exactly, as a binary value holding its decimal digits (128-bit fields)
};

// The document in `text`, or an error naming what is wrong and where: "trailing characters at
// line {} column {}" for anything but white space after the value, "a byte order mark at line 1
// column 1, expected a JSON value", or the reader's "parse error at line {}, column {}: ..." text.
Result<Json> parse_json(std::string_view text, WideIntegers wide = WideIntegers::kAsFloat);

// Where parse_json_streaming finds the list it hands over element by element: the array under
// `key` when the document is an object, or the array at `position` when it is an array.
struct StreamedList {
  std::string_view key;
  std::size_t position = 0;
  // Takes each element of that list, in order, as soon as it is complete; an error it returns
  // ends the parse with that error. Called on the parsing thread only.
  std::function<Status(Json element)> take;
};

// As parse_json, but the elements of the list that `list` names are handed to `list.take` one
// at a time and not kept: the document holds that list empty. A long list is thus never held
// as one tree (which costs several times its text). Nested arrays, and a value there that is
// no array, are parsed as parse_json does.
Result<Json> parse_json_streaming(std::string_view text, const StreamedList& list);

// "line {} column {}" of the byte at `offset` in `text`, both counted from 1.
std::string text_position(std::string_view text, std::size_t offset);

// Pretty-printed with a two-space indent, as files are written; no final line feed.
std::string to_pretty_json(const Json& value);

// One line without spaces, as the command-line output and command replies are written.
std::string to_compact_json(const Json& value);

}  // namespace brackwen
