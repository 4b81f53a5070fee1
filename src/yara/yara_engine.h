// The YARA rule engine behind small owning types: compiler, rule set, scanner.
//
// - YaraCompiler collects rule texts, each into a named namespace. libyara leaves a compiler
//   unusable once an add has failed, so adding consumes the compiler: a failed add destroys it
//   and only a successful one hands it back. Move-only, thread-compatible.
// - YaraRuleSet is the immutable compiled set, shared through shared_ptr by any number of
//   threads and scanners.
// - YaraScanner scans buffers with one rule set and a time-out per scan. It keeps the set alive.
//   One thread at a time; make one per worker, not per file (making one is not free).
//
// Rule texts may not include other files: includes are switched off, so rules from outside can
// never make the compiler read local files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// libyara's handle types, as its headers name them.
struct _YR_COMPILER;
struct YR_RULES;
struct YR_SCAN_CONTEXT;

namespace brackwen {

class YaraRuleSet;
struct YaraBoundedAdd;

// What the rules added to a compiler so far cost, in libyara's own figures; what they cost to
// build into a rule set and to hold follows from them.
struct YaraFootprint {
  uint64_t strings = 0;  // the strings of all rules
  // String atoms: the short pieces of the strings that the scan automaton is built from. A
  // plain string gives one; its modifiers multiply them (xor with wide and ascii: 512).
  uint64_t atoms = 0;
  uint64_t compiled_bytes = 0;  // the compiler's tables: code, strings, atoms, names
};

class YaraCompiler {
 public:
  // A new, empty compiler; fails only when libyara cannot start or allocate.
  static Result<YaraCompiler> create();

  YaraCompiler(YaraCompiler&& other) noexcept;
  YaraCompiler& operator=(YaraCompiler&& other) noexcept;
  YaraCompiler(const YaraCompiler&) = delete;
  YaraCompiler& operator=(const YaraCompiler&) = delete;
  ~YaraCompiler();

  // Adds `source` to the namespace `name_space` and returns the compiler with it. On failure
  // the compiler is gone and the error's text is the compile report, two lines per problem:
  // "line {n}: {message}" and "  --> line:{n}:" (so the first line is a one-line summary of the
  // first problem, and each failing source line is named in the marker form).
  static Result<YaraCompiler> add(YaraCompiler compiler, std::string_view source,
                                  std::string_view name_space);

  // Builds everything added so far into a rule set, consuming the compiler.
  static Result<std::shared_ptr<const YaraRuleSet>> build(YaraCompiler compiler);

  // What the rules added so far cost; takes no time of its own.
  YaraFootprint footprint() const;

  // As add(), but libyara reads `source` a piece of at most kBoundedAddPieceBytes at a time,
  // and no further once the rules added so far cost more atoms or compiled bytes than `limits`
  // allows: the add then ends there, failed, with `over_limits` set (as it is when the whole
  // source, read to its end, costs more). So an add costs at most the limits plus what libyara
  // reads ahead (a few pieces). Fails only when the source cannot be handed to libyara.
  static Result<YaraBoundedAdd> add_within(YaraCompiler compiler, std::string_view source,
                                           std::string_view name_space,
                                           const YaraFootprint& limits);
  static constexpr std::size_t kBoundedAddPieceBytes = 4096;

  // The states of the scan automaton that the rules added so far make (building the rule set
  // takes time in proportion to them, and more). Walks the automaton: a time in proportion to
  // its states, and no memory of its own beyond their number of pointers at most.
  uint64_t automaton_states() const;

 private:
  explicit YaraCompiler(_YR_COMPILER* handle) : handle_(handle) {}

  _YR_COMPILER* handle_ = nullptr;
};

// How an add within limits went (YaraCompiler::add_within).
struct YaraBoundedAdd {
  std::optional<YaraCompiler> compiler;  // the compiler with the source, when it compiled
  std::string report;                    // the compile report (as add() gives it), when not
  YaraFootprint cost;                    // what the rules added cost, as far as the add went
  bool over_limits = false;              // the add stopped early, its cost past the limits
};

class YaraRuleSet {
 public:
  YaraRuleSet(const YaraRuleSet&) = delete;
  YaraRuleSet& operator=(const YaraRuleSet&) = delete;
  ~YaraRuleSet();

  // The number of rules in the set, private rules included.
  uint64_t rule_count() const;

  // The compiled set as bytes for restore(), in libyara's own saved form. Fails with the
  // engine's error when it cannot be written.
  Result<std::string> save() const;

  // A set from bytes written by save() by this libyara. Fails when libyara refuses them (a
  // damaged or foreign form). libyara does not check saved rules against tampering: the bytes
  // must come from the program's own folder and be checked for damage by the caller, before
  // restore or while it reads: `readable` (when given) is asked before libyara reads past the
  // bytes it allowed so far, with how far the read goes, and answers how many bytes from the
  // start may be read; fewer than asked ends the bytes there (and so fails the restore).
  static Result<std::shared_ptr<const YaraRuleSet>> restore(
      std::span<const std::byte> saved, const std::function<size_t(size_t)>& readable = {});

 private:
  friend class YaraCompiler;
  friend class YaraScanner;
  explicit YaraRuleSet(YR_RULES* handle) : handle_(handle) {}

  YR_RULES* handle_;
};

// One matching rule as a scan reports it, metadata reduced to the three texts the program shows.
struct YaraMatch {
  std::string rule;        // the rule's identifier
  std::string name_space;  // the namespace it was compiled into
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::optional<std::string> reference;

  bool operator==(const YaraMatch&) const = default;
};

class YaraScanner {
 public:
  // A scanner of `rules` whose scans give up after `timeout` (whole seconds, at least one).
  // Fails only when libyara cannot allocate it.
  static Result<YaraScanner> create(std::shared_ptr<const YaraRuleSet> rules,
                                    std::chrono::seconds timeout);

  YaraScanner(YaraScanner&& other) noexcept;
  YaraScanner& operator=(YaraScanner&& other) noexcept;
  YaraScanner(const YaraScanner&) = delete;
  YaraScanner& operator=(const YaraScanner&) = delete;
  ~YaraScanner();

 private:
  friend Result<std::vector<YaraMatch>> yara_scan_bytes(YaraScanner& scanner,
                                                        std::span<const std::byte> bytes);
  YaraScanner(std::shared_ptr<const YaraRuleSet> rules, YR_SCAN_CONTEXT* handle)
      : rules_(std::move(rules)), handle_(handle) {}

  std::shared_ptr<const YaraRuleSet> rules_;
  YR_SCAN_CONTEXT* handle_ = nullptr;
};

// Scans the whole buffer; returns each matching rule that is not private, in the engine's order,
// with the first metadata entry named "author", "license" and "reference" (ASCII letters
// compared without case; only text values are taken). Fails with the engine's error text, for
// example "yara scan timed out" when the time-out ran out.
Result<std::vector<YaraMatch>> yara_scan_bytes(YaraScanner& scanner,
                                               std::span<const std::byte> bytes);

// The engine's short name with its version, for the engine summary ("YARA 4.2.3").
std::string yara_engine_label();

}  // namespace brackwen
