/*
 * Takes rule texts through a YaraCompiler to an immutable YaraRuleSet, or restores such a set from
 * saved bytes, and scans buffers with it through a YaraScanner. The compiler is passed by value
 * from create() through add() or add_within() to build(), so a step that fails destroys it on
 * return. A scanner shares ownership of its set, because libyara's scanner refers to the rules
 * without keeping them. Result codes become Errors in yara_error. The functions libyara calls back
 * are noexcept and report failure by their return value or by what they leave out, as no exception
 * may pass through C code.
 */
#include "yara/yara_engine.h"

#include <yara.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/callback_stream.h"

namespace brackwen {
namespace {

// Every libyara result code the program can meet, as one Error each.
Error yara_error(int code) {
  switch (code) {
    case ERROR_INSUFFICIENT_MEMORY:
      return Error("yara ran out of memory");
    case ERROR_SCAN_TIMEOUT:
      return Error("yara scan timed out");
    case ERROR_TOO_MANY_SCAN_THREADS:
      return Error("yara has too many scanners at once");
    case ERROR_TOO_MANY_MATCHES:
      return Error("yara found too many matches");
    case ERROR_EXEC_STACK_OVERFLOW:
      return Error("yara rule overflowed the execution stack");
    case ERROR_TOO_MANY_RE_FIBERS:
      return Error("yara regular expression is too complex to run");
    case ERROR_CALLBACK_ERROR:
      return Error("yara match could not be recorded");
    case ERROR_INTERNAL_FATAL_ERROR:
      return Error("yara internal error");
    // Both codes mean the bytes themselves are at fault, unlike the next one, where another
    // version wrote them.
    case ERROR_INVALID_FILE:
    case ERROR_CORRUPT_FILE:
      return Error("not a yara rule set saved intact");
    case ERROR_UNSUPPORTED_FILE_VERSION:
      return Error("the yara rule set was saved by another yara version");
    default:
      return Error(fmt::format("yara error {}", code));
  }
}

// libyara's process-wide start; it is never finalised, as scanners may run until exit.
Status ensure_yara_started() {
  // A function-local static, so threads that get here together start libyara once. A failed start
  // is remembered too: later calls return the same error without another try.
  static const int code = yr_initialize();
  if (code != ERROR_SUCCESS) return fail(yara_error(code).wrap("starting yara"));
  return {};
}

// Collects the compile errors of one add, each as "line {n}: {message}" followed by the marker
// line "  --> line:{n}:" that names the source line for the rule filter; warnings are not
// problems.
void collect_compile_error(int error_level, const char* /*file_name*/, int line_number,
                           const YR_RULE* /*rule*/, const char* message, void* user_data) noexcept {
  if (error_level != YARA_ERROR_LEVEL_ERROR) return;
  auto& report = *static_cast<std::string*>(user_data);
  try {
    if (!report.empty()) report += '\n';
    report += fmt::format("line {0}: {1}\n  --> line:{0}:", line_number, message);
  } catch (...) {
    // Out of memory while reporting: the add still fails, with what was collected.
  }
}

// Folds A to Z only and ignores the locale, so "Author" equals "author" while bytes outside ASCII
// must match exactly. Texts of different length are unequal.
bool equals_ascii_no_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The first metadata entry named `key` decides: its text, or nothing when it is not text.
std::optional<std::string> meta_text(const YR_RULE* rule, std::string_view key) {
  const YR_META* meta;
  yr_rule_metas_foreach(rule, meta) {
    if (!equals_ascii_no_case(meta->identifier, key)) continue;
    // The search ends here even if a text follows: a rule with author = 5 and then author = "X"
    // has no author.
    if (meta->type != META_TYPE_STRING) return std::nullopt;
    // Copied, because the text belongs to the rule set and a match may outlive it.
    return std::string(meta->string);
  }
  return std::nullopt;
}

// What one scan has found so far; it lives on the stack of yara_scan_bytes, which hands its
// address to record_match.
struct ScanState {
  std::vector<YaraMatch> matches;
};

int record_match(YR_SCAN_CONTEXT* /*context*/, int message, void* message_data,
                 void* user_data) noexcept {
  // What message_data points to depends on the message, so the cast below is right only after this
  // check.
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  const auto* rule = static_cast<const YR_RULE*>(message_data);
  if (RULE_IS_PRIVATE(rule)) return CALLBACK_CONTINUE;
  try {
    static_cast<ScanState*>(user_data)->matches.push_back(YaraMatch{
        .rule = rule->identifier,
        .name_space = rule->ns->name,
        .author = meta_text(rule, "author"),
        .license = meta_text(rule, "license"),
        .reference = meta_text(rule, "reference"),
    });
    return CALLBACK_CONTINUE;
  } catch (...) {
    // Makes libyara end the scan with ERROR_CALLBACK_ERROR, so a match lost for want of memory
    // fails the scan instead of shortening its list.
    return CALLBACK_ERROR;
  }
}

}  // namespace

// The literals are joined at compile time: the version is that of the yara.h built against.
std::string yara_engine_label() { return "YARA " YR_VERSION; }

Result<YaraCompiler> YaraCompiler::create() {
  if (auto started = ensure_yara_started(); !started) return fail(started.error());
  YR_COMPILER* handle = nullptr;
  if (int code = yr_compiler_create(&handle); code != ERROR_SUCCESS) {
    return fail(yara_error(code).wrap("creating the yara compiler"));
  }
  // Without a callback libyara treats an include statement as a compile error, where its default
  // would open the named file. This has to be set before the first add.
  yr_compiler_set_include_callback(handle, nullptr, nullptr, nullptr);
  return YaraCompiler(handle);
}

YaraCompiler::YaraCompiler(YaraCompiler&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

YaraCompiler& YaraCompiler::operator=(YaraCompiler&& other) noexcept {
  if (this != &other) {
    // The old handle is released before the new one is taken. Without the test above, a self-move
    // would destroy the handle and then keep it.
    if (handle_ != nullptr) yr_compiler_destroy(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

YaraCompiler::~YaraCompiler() {
  if (handle_ != nullptr) yr_compiler_destroy(handle_);
}

Result<YaraCompiler> YaraCompiler::add(YaraCompiler compiler, std::string_view source,
                                       std::string_view name_space) {
  if (compiler.handle_ == nullptr) return fail("the yara compiler was already used up");
  const std::string text(source);  // libyara wants a terminated string
  const std::string ns(name_space);
  std::string report;
  yr_compiler_set_callback(compiler.handle_, collect_compile_error, &report);
  const int errors = yr_compiler_add_string(compiler.handle_, text.c_str(), ns.c_str());
  // The compiler outlives this call and `report` does not, so the callback must not stay set.
  yr_compiler_set_callback(compiler.handle_, nullptr, nullptr);
  // The result is a number of errors, not a libyara result code, so it does not go through
  // yara_error.
  if (errors > 0) {
    // Possible when the callback ran out of memory before it stored anything; the error text is
    // never empty.
    if (report.empty()) report = "the rules did not compile";
    return fail(Error(std::move(report)));
  }
  return compiler;
}

Result<std::shared_ptr<const YaraRuleSet>> YaraCompiler::build(YaraCompiler compiler) {
  if (compiler.handle_ == nullptr) return fail("the yara compiler was already used up");
  YR_RULES* rules = nullptr;
  if (int code = yr_compiler_get_rules(compiler.handle_, &rules); code != ERROR_SUCCESS) {
    return fail(yara_error(code).wrap("building the yara rules"));
  }
  // The constructor is private and open to this class as a friend, which std::make_shared is not.
  return std::shared_ptr<const YaraRuleSet>(new YaraRuleSet(rules));
}

YaraFootprint YaraCompiler::footprint() const {
  YaraFootprint footprint;
  if (handle_ == nullptr) return footprint;
  // Reads libyara's own tables inside the compiler, whose layout is no part of its public
  // interface: check this function when libyara is updated.
  const YR_ARENA& arena = *handle_->arena;
  footprint.strings = arena.buffers[YR_STRINGS_TABLE].used / sizeof(YR_STRING);
  // Each atom of each string is one match entry of the automaton's state it leads to.
  footprint.atoms = arena.buffers[YR_AC_STATE_MATCHES_POOL].used / sizeof(YR_AC_MATCH);
  // Sums the bytes in use in every table, so those of the strings and atoms counted above are in
  // it too.
  for (uint32_t i = 0; i < arena.num_buffers; ++i)
    footprint.compiled_bytes += arena.buffers[i].used;
  return footprint;
}

Result<YaraBoundedAdd> YaraCompiler::add_within(YaraCompiler compiler, std::string_view source,
                                                std::string_view name_space,
                                                const YaraFootprint& limits) {
  if (compiler.handle_ == nullptr) return fail("the yara compiler was already used up");
  YaraBoundedAdd result;
  // Asked for more each time libyara's reader has used up what it had, which is when the
  // rules read so far have been added.
  StreamSource next_piece = [&](std::span<char> into) -> std::size_t {
    const YaraFootprint cost = compiler.footprint();
    // Covers all the compiler holds, earlier adds included. Reaching a limit exactly is allowed,
    // and `limits.strings` is not looked at.
    if (cost.atoms > limits.atoms || cost.compiled_bytes > limits.compiled_bytes) {
      result.over_limits = true;
      // Zero bytes mean end of file to the reader, so libyara finishes with the text it has. That
      // text may even compile, hence the flag.
      return 0;
    }
    // A source of 10000 bytes goes out as 4096, 4096 and 1808 when `into` has the room, then as 0,
    // which ends the input.
    const std::size_t piece = std::min({into.size(), kBoundedAddPieceBytes, source.size()});
    std::copy_n(source.data(), piece, into.data());
    source.remove_prefix(piece);
    return piece;
  };
  auto stream = open_callback_stream(next_piece, kBoundedAddPieceBytes);
  if (!stream) return fail(stream.error().wrap("handing the rules to yara"));
  const std::string ns(name_space);
  yr_compiler_set_callback(compiler.handle_, collect_compile_error, &result.report);
  const int errors = yr_compiler_add_file(compiler.handle_, stream->get(), ns.c_str(), nullptr);
  yr_compiler_set_callback(compiler.handle_, nullptr, nullptr);
  // Has to come before the compiler is moved into the result below, as a moved-from compiler has a
  // footprint of zeros.
  result.cost = compiler.footprint();
  // The rules of the last piece count too: an add past the limits is refused wherever it ends.
  result.over_limits = result.over_limits || result.cost.atoms > limits.atoms ||
                       result.cost.compiled_bytes > limits.compiled_bytes;
  if (errors == 0 && !result.over_limits) {
    result.report.clear();
    result.compiler.emplace(std::move(compiler));
  } else if (result.report.empty()) {
    // Also reached when the text compiled but cost too much, so callers should look at
    // `over_limits` before this text.
    result.report = "the rules did not compile";
  }
  return result;
}

uint64_t YaraCompiler::automaton_states() const {
  if (handle_ == nullptr || handle_->automaton == nullptr) return 0;
  uint64_t states = 0;
  // Only child and sibling links are followed, so each state is reached once, by its parent. The
  // root counts: a root with children a and b, and c below a, makes 4.
  std::vector<const YR_AC_STATE*> pending{handle_->automaton->root};
  while (!pending.empty()) {
    const YR_AC_STATE* state = pending.back();
    pending.pop_back();
    ++states;
    for (const YR_AC_STATE* child = state->first_child; child != nullptr; child = child->siblings)
      pending.push_back(child);
  }
  return states;
}

// The handle is never null: build() and restore() construct a set only after libyara succeeded,
// and a set cannot be moved from.
YaraRuleSet::~YaraRuleSet() { yr_rules_destroy(handle_); }

uint64_t YaraRuleSet::rule_count() const { return handle_->num_rules; }

namespace {

// libyara's stream callbacks over a string being written or bytes being read.
size_t append_to_string(const void* data, size_t size, size_t count, void* user_data) noexcept {
  try {
    static_cast<std::string*>(user_data)->append(static_cast<const char*>(data), size * count);
    // As with fwrite, the result counts items, not bytes; 0 tells libyara that the write failed.
    return count;
  } catch (...) {
    return 0;
  }
}

// The saved bytes being read: those not read yet, and how far from the start reading may go.
struct ReadCursor {
  // Throughout, offset <= readable <= saved.size(), so the subtractions in read_from_bytes cannot
  // wrap.
  std::span<const std::byte> saved;
  size_t offset = 0;
  size_t readable = 0;
  const std::function<size_t(size_t)>* ask = nullptr;  // asked for more once `readable` is reached
};

// libyara reads its saved form in many small items (one call per relocation), so the usual
// read, whole and within what may be read, costs no division.
size_t read_from_bytes(void* data, size_t size, size_t count, void* user_data) noexcept {
  auto& cursor = *static_cast<ReadCursor*>(user_data);
  // Also keeps the divisions below from dividing by zero.
  if (size == 0) return 0;
  size_t bytes = 0;
  if (!__builtin_mul_overflow(size, count, &bytes) && bytes <= cursor.readable - cursor.offset) {
    std::memcpy(data, cursor.saved.data() + cursor.offset, bytes);
    cursor.offset += bytes;
    return count;
  }
  // Whole items only. With 100 bytes saved, offset 40 and readable 64, a read of 10 items of 8 is
  // cut to 60 / 8 = 7, so `ask` gets 40 + 56 = 96. If it answers 80, (80 - 40) / 8 = 5 items are
  // read.
  size_t whole = std::min(count, (cursor.saved.size() - cursor.offset) / size);
  // Never true without `ask`, since `readable` is then the full size from the start; so the
  // pointer is not null below.
  if (cursor.offset + whole * size > cursor.readable) {
    try {
      // An answer below what was allowed before takes nothing back, and one beyond the end is cut
      // to the size.
      cursor.readable =
          std::max(cursor.readable,
                   std::min((*cursor.ask)(cursor.offset + whole * size), cursor.saved.size()));
    } catch (...) {
      return 0;
    }
    whole = std::min(whole, (cursor.readable - cursor.offset) / size);
  }
  std::memcpy(data, cursor.saved.data() + cursor.offset, whole * size);
  cursor.offset += whole * size;
  return whole;
}

}  // namespace

Result<std::string> YaraRuleSet::save() const {
  std::string saved;
  YR_STREAM stream{.user_data = &saved, .read = nullptr, .write = append_to_string};
  if (int code = yr_rules_save_stream(handle_, &stream); code != ERROR_SUCCESS) {
    return fail(yara_error(code).wrap("saving the yara rules"));
  }
  return saved;
}

Result<std::shared_ptr<const YaraRuleSet>> YaraRuleSet::restore(
    std::span<const std::byte> saved, const std::function<size_t(size_t)>& readable) {
  // A start that finds a saved set creates no compiler, so this may be the first use of libyara.
  if (auto started = ensure_yara_started(); !started) return fail(started.error());
  ReadCursor cursor{.saved = saved,
                    .readable = readable ? 0 : saved.size(),
                    .ask = readable ? &readable : nullptr};
  YR_STREAM stream{.user_data = &cursor, .read = read_from_bytes, .write = nullptr};
  YR_RULES* rules = nullptr;
  if (int code = yr_rules_load_stream(&stream, &rules); code != ERROR_SUCCESS) {
    return fail(yara_error(code).wrap("loading the saved yara rules"));
  }
  return std::shared_ptr<const YaraRuleSet>(new YaraRuleSet(rules));
}

Result<YaraScanner> YaraScanner::create(std::shared_ptr<const YaraRuleSet> rules,
                                        std::chrono::seconds timeout) {
  YR_SCANNER* handle = nullptr;
  if (int code = yr_scanner_create(rules->handle_, &handle); code != ERROR_SUCCESS) {
    return fail(yara_error(code).wrap("creating a yara scanner"));
  }
  yr_scanner_set_flags(handle, SCAN_FLAGS_REPORT_RULES_MATCHING);
  // Zero would mean no time-out at all to libyara, so anything below 1 becomes 1.
  yr_scanner_set_timeout(handle, static_cast<int>(std::max<int64_t>(timeout.count(), 1)));
  return YaraScanner(std::move(rules), handle);
}

YaraScanner::YaraScanner(YaraScanner&& other) noexcept
    : rules_(std::move(other.rules_)), handle_(std::exchange(other.handle_, nullptr)) {}

YaraScanner& YaraScanner::operator=(YaraScanner&& other) noexcept {
  if (this != &other) {
    // The handle goes before `rules_` is replaced, which may free the set it still refers to. The
    // destructor keeps the same order, as members are destroyed after its body.
    if (handle_ != nullptr) yr_scanner_destroy(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    rules_ = std::move(other.rules_);
  }
  return *this;
}

YaraScanner::~YaraScanner() {
  if (handle_ != nullptr) yr_scanner_destroy(handle_);
}

Result<std::vector<YaraMatch>> yara_scan_bytes(YaraScanner& scanner,
                                               std::span<const std::byte> bytes) {
  if (scanner.handle_ == nullptr) return fail("the yara scanner was moved away");
  ScanState state;
  // Set anew for every scan, because `state` lives only as long as this call.
  yr_scanner_set_callback(scanner.handle_, record_match, &state);
  const int code = yr_scanner_scan_mem(
      scanner.handle_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Matches found before a time-out or another failure are dropped: the caller gets a complete
  // list or an error.
  if (code != ERROR_SUCCESS) return fail(yara_error(code));
  return std::move(state.matches);
}

}  // namespace brackwen
