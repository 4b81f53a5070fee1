#include "hashdb/digest_set.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "base/hex.h"
#include "base/utf8.h"
#include "hashdb/coding.h"
#include "hashdb/lossy_text.h"

namespace brackwen {
namespace {

constexpr uint64_t kMaxNamesBytes = 0xFFFFFFFFull;  // name_off is 32-bit

// Hexadecimal digit values by byte, 0xFF for every byte that is not a digit: one look-up per
// digit on the load's hot path.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = hex_digit_value(static_cast<char>(c)).value_or(0xFF);
  return table;
}();

template <std::size_t N>
bool decode_hex(std::string_view hex, std::array<uint8_t, N>& out) {
  for (std::size_t i = 0; i < N; ++i) {
    const uint8_t high = kHexValue[static_cast<uint8_t>(hex[2 * i])];
    const uint8_t low = kHexValue[static_cast<uint8_t>(hex[2 * i + 1])];
    if ((high | low) > 15) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// Unsigned byte order of two digests, compared eight bytes at a time.
template <std::size_t N>
bool digest_less(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b) {
  std::size_t i = 0;
  for (; i + 8 <= N; i += 8) {
    const uint64_t x = load_be(a.data() + i, 8);
    const uint64_t y = load_be(b.data() + i, 8);
    if (x != y) return x < y;
  }
  const uint64_t x = load_be(a.data() + i, N - i);
  const uint64_t y = load_be(b.data() + i, N - i);
  return x < y;
}

template <std::size_t N>
struct EntryLess {
  bool operator()(const DigestEntry<N>& a, const DigestEntry<N>& b) const {
    return digest_less(a.digest, b.digest);
  }
};

// Sorts the entries after `sorted_prefix` and merges them into the sorted prefix, so that a
// set loaded from many files is not sorted whole again after each one.
template <std::size_t N>
void sort_table(std::vector<DigestEntry<N>>& table, std::size_t sorted_prefix) {
  const auto middle = table.begin() + static_cast<std::ptrdiff_t>(sorted_prefix);
  tbb::parallel_sort(middle, table.end(), EntryLess<N>{});
  if (sorted_prefix > 0 && middle != table.end() &&
      EntryLess<N>{}(*middle, *std::prev(middle))) {
    std::inplace_merge(table.begin(), middle, table.end(), EntryLess<N>{});
  }
}

template <std::size_t N>
uint64_t count_runs(const std::vector<DigestEntry<N>>& table) {
  uint64_t runs = 0;
  const std::array<uint8_t, N>* previous = nullptr;
  for (const auto& entry : table) {
    if (entry.ignored) continue;
    if (previous == nullptr || *previous != entry.digest) ++runs;
    previous = &entry.digest;
  }
  return runs;
}

// A size field of a ClamAV line: "*" or an unsigned decimal with an optional leading '+'.
// Returns false for anything else; `size` is none for "*".
bool parse_size_field(std::string_view field, std::optional<uint64_t>& size) {
  if (field == "*") {
    size.reset();
    return true;
  }
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return false;
  uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  size = value;
  return true;
}

// Calls `on_line` for each line of `text` split at line feeds; a last line without a line feed
// counts, an empty remainder after the last line feed does not.
template <typename F>
void for_each_line(std::string_view text, F&& on_line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      on_line(text);
      return;
    }
    on_line(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
}

// The length of the separator of own hash-list pieces at the start of `text` (',', ';' or a
// white-space character, Unicode's: lists copied from web pages carry no-break and typographic
// spaces); 0 when `text` starts with anything else.
std::size_t piece_separator_at(std::string_view text) {
  const auto c = static_cast<unsigned char>(text.front());
  if (c == ',' || c == ';') return 1;
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) ? 1 : 0;
  return unicode_space_at(text);
}

// The pieces of an own hash-list line (valid UTF-8): split at every separator, quotes stripped
// at both ends of each piece.
std::vector<std::string_view> split_pieces(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t width = i < line.size() ? piece_separator_at(line.substr(i)) : 0;
    if (i < line.size() && width == 0) {
      ++i;
      continue;
    }
    std::string_view piece = line.substr(start, i - start);
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    pieces.push_back(piece);
    if (i == line.size()) return pieces;
    i += width;
    start = i;
  }
}

}  // namespace

bool DigestSet::insert_digest(std::string_view hex, std::optional<uint64_t> size,
                              std::string_view name, uint8_t source) {
  hex = trim_unicode_space(hex);
  const uint32_t stored_size =
      size.has_value() && *size < kAnySize ? static_cast<uint32_t>(*size) : kAnySize;
  name = truncate_utf8(name, kMaxDigestNameBytes);
  if (names_.size() + name.size() > kMaxNamesBytes) return false;
  const auto name_off = static_cast<uint32_t>(names_.size());
  const auto name_len = static_cast<uint16_t>(name.size());
  auto append = [&](auto& table) {
    auto& entry = table.emplace_back();
    if (!decode_hex(hex, entry.digest)) {
      table.pop_back();
      return false;
    }
    entry.size = stored_size;
    entry.name_off = name_off;
    entry.name_len = name_len;
    entry.source = source;
    entry.ignored = 0;
    names_.append(name);
    return true;
  };
  switch (hex.size()) {
    case 32:
      return append(md5_);
    case 40:
      return append(sha1_);
    case 64:
      return append(sha256_);
    default:
      return false;
  }
}

uint8_t DigestSet::intern_source(std::string_view name) {
  auto found = std::find(sources_.begin(), sources_.end(), name);
  if (found == sources_.end()) {
    sources_.emplace_back(name);
    found = std::prev(sources_.end());
  }
  return static_cast<uint8_t>(std::min<std::ptrdiff_t>(found - sources_.begin(), 255));
}

void DigestSet::reserve_for_text(uint64_t text_bytes, bool wide) {
  const uint64_t entries = text_bytes / 55 + 64;
  const uint64_t name_bytes = text_bytes * 2 / 5;
  try {
    if (wide) {
      sha256_.reserve(sha256_.size() + entries);
    } else {
      md5_.reserve(md5_.size() + entries);
    }
    names_.reserve(names_.size() + name_bytes);
  } catch (const std::exception&) {
    // Only a hint: a size that cannot be reserved (a lying header, little memory) is dropped.
  }
}

void DigestSet::finalize_set() {
  sort_table(md5_, sorted_counts_[0]);
  sort_table(sha1_, sorted_counts_[1]);
  sort_table(sha256_, sorted_counts_[2]);
  sorted_counts_ = {md5_.size(), sha1_.size(), sha256_.size()};
  // Spare room is released when it is worth a copy (more than an eighth of what is held).
  auto trim = [](auto& container) {
    if (container.capacity() - container.size() > container.size() / 8) container.shrink_to_fit();
  };
  trim(md5_);
  trim(sha1_);
  trim(sha256_);
  trim(names_);
  recount_distinct();
}

void DigestSet::recount_distinct() {
  distinct_ = count_runs(md5_) + count_runs(sha1_) + count_runs(sha256_);
}

bool DigestSet::load_hash_line(std::string_view raw, uint8_t source, bool size_first) {
  std::string decoded;
  std::string_view line = raw;
  if (!is_ascii(raw)) {
    decoded = to_utf8_lossy(raw);
    line = decoded;
  }
  line = trim_unicode_space(line);
  const std::size_t first = line.find(':');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view field0 = line.substr(0, first);
  const std::string_view field1 = line.substr(first + 1, second - first - 1);
  std::string_view name = line.substr(second + 1);
  name = name.substr(0, name.find(':'));
  const std::string_view digest = size_first ? field1 : field0;
  std::optional<uint64_t> size;
  if (!parse_size_field(size_first ? field0 : field1, size)) return false;
  return insert_digest(digest, size, name, source);
}

void DigestSet::load_hash_lines(std::string_view lines, uint8_t source, bool size_first,
                                LoadCounts& counts) {
  // Lines are parsed in parallel, a piece of about kPieceBytes each, into sets of their own,
  // which are then appended in order: the result is the same as a front-to-back parse. Waves
  // of pieces bound the extra memory to what one wave holds.
  constexpr std::size_t kPieceBytes = 1 << 20;
  constexpr std::size_t kWavePieces = 64;
  const std::size_t total_bytes = lines.size();
  std::vector<std::string_view> pieces;
  while (!lines.empty()) {
    std::size_t end = std::min(lines.size(), kPieceBytes);
    if (end < lines.size()) {
      const std::size_t newline = lines.find('\n', end);
      end = newline == std::string_view::npos ? lines.size() : newline + 1;
    }
    pieces.push_back(lines.substr(0, end));
    lines.remove_prefix(end);
  }
  for (std::size_t wave = 0; wave < pieces.size(); wave += kWavePieces) {
    const std::size_t count = std::min(kWavePieces, pieces.size() - wave);
    std::size_t wave_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) wave_bytes += pieces[wave + i].size();
    std::vector<DigestSet> parts(count);
    std::vector<LoadCounts> part_counts(count);
    tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
      for_each_line(pieces[wave + i], [&](std::string_view raw) {
        const std::string_view trimmed = trim_unicode_space(raw);
        if (trimmed.empty() || trimmed.front() == '#') return;
        if (parts[i].load_hash_line(raw, source, size_first)) {
          ++part_counts[i].loaded;
        } else {
          ++part_counts[i].bad;
        }
      });
    });
    if (wave == 0 && count < pieces.size()) reserve_like(parts, wave_bytes, total_bytes);
    for (std::size_t i = 0; i < count; ++i) {
      append_part(std::move(parts[i]), part_counts[i]);
      counts.loaded += part_counts[i].loaded;
      counts.bad += part_counts[i].bad;
    }
  }
}

void DigestSet::reserve_like(const std::vector<DigestSet>& parts, std::size_t parsed_bytes,
                             std::size_t total_bytes) {
  // The rest of the text is taken to hold entries of each width as the first wave did, plus a
  // little; only a hint, so that the tables are not copied over and over as they grow.
  std::size_t md5 = 0, sha1 = 0, sha256 = 0, names = 0;
  for (const auto& part : parts) {
    md5 += part.md5_.size();
    sha1 += part.sha1_.size();
    sha256 += part.sha256_.size();
    names += part.names_.size();
  }
  const double factor = 1.02 * static_cast<double>(total_bytes) / static_cast<double>(parsed_bytes);
  auto scaled = [&](std::size_t n) { return static_cast<std::size_t>(static_cast<double>(n) * factor); };
  try {
    md5_.reserve(md5_.size() + scaled(md5));
    sha1_.reserve(sha1_.size() + scaled(sha1));
    sha256_.reserve(sha256_.size() + scaled(sha256));
    names_.reserve(names_.size() + scaled(names));
  } catch (const std::exception&) {
    // Only a hint: the tables grow as needed.
  }
}

void DigestSet::append_part(DigestSet&& part, LoadCounts& part_counts) {
  if (names_.size() + part.names_.size() > kMaxNamesBytes) {
    // Names past 4 GiB cannot be addressed: the piece's entries are refused as bad lines.
    part_counts.bad += part_counts.loaded;
    part_counts.loaded = 0;
    return;
  }
  const auto base = static_cast<uint32_t>(names_.size());
  auto append = [base](auto& into, auto& from) {
    const std::size_t first = into.size();
    into.insert(into.end(), from.begin(), from.end());
    for (std::size_t i = first; i < into.size(); ++i) into[i].name_off += base;
  };
  append(md5_, part.md5_);
  append(sha1_, part.sha1_);
  append(sha256_, part.sha256_);
  names_.append(part.names_);
}

LoadCounts DigestSet::load_hash_text(std::string_view text, std::string_view source,
                                     bool size_first) {
  const uint8_t source_index = intern_source(source);
  LoadCounts counts;
  load_hash_lines(text, source_index, size_first, counts);
  finalize_set();
  return counts;
}

LoadCounts DigestSet::load_hash_stream(ByteStream& stream, std::string_view source,
                                       bool size_first) {
  // Read in blocks; the complete lines of each block are parsed, a line cut by the block's
  // end is carried over to the next one. The blocks start small and double up to 16 MiB, so
  // that a container of many small members does not pay for a large block per member.
  constexpr std::size_t kFirstBlockBytes = 64 << 10;
  constexpr std::size_t kLargestBlockBytes = 16 << 20;
  const uint8_t source_index = intern_source(source);
  LoadCounts counts;
  std::size_t block_bytes = kFirstBlockBytes;
  std::vector<char> block(block_bytes);
  std::size_t carried = 0;
  for (;;) {
    if (block.size() - carried < block_bytes / 2) block.resize(carried + block_bytes);
    auto got = stream.read(std::as_writable_bytes(std::span(block)).subspan(carried));
    block_bytes = std::min(block_bytes * 2, kLargestBlockBytes);
    if (!got || *got == 0) break;  // a read error ends the member quietly
    const std::size_t filled = carried + *got;
    const std::size_t last_newline = std::string_view(block.data(), filled).rfind('\n');
    if (last_newline == std::string_view::npos) {
      carried = filled;
      continue;
    }
    load_hash_lines(std::string_view(block.data(), last_newline + 1), source_index, size_first,
                    counts);
    carried = filled - (last_newline + 1);
    std::memmove(block.data(), block.data() + last_newline + 1, carried);
  }
  load_hash_lines(std::string_view(block.data(), carried), source_index, size_first, counts);
  finalize_set();
  return counts;
}

LoadCounts DigestSet::load_hash_list(std::string_view text, std::string_view source,
                                     std::string_view default_name) {
  const uint8_t source_index = intern_source(source);
  LoadCounts counts;
  for_each_line(text, [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string decoded;
    std::string_view line = raw;
    if (!is_ascii(raw)) {
      decoded = to_utf8_lossy(raw);
      line = decoded;
    }
    line = trim_unicode_space(line);
    if (line.empty() || line.front() == '#') return;
    const std::vector<std::string_view> pieces = split_pieces(line);
    std::string_view name = default_name;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      if (!pieces[i].empty()) {
        name = pieces[i];
        break;
      }
    }
    if (insert_digest(pieces.front(), std::nullopt, name, source_index)) {
      ++counts.loaded;
    } else {
      ++counts.bad;
    }
  });
  finalize_set();
  return counts;
}

std::map<std::string, uint64_t> DigestSet::apply_ignore_to_set(const NameSet& ignored) {
  std::map<std::string, uint64_t> marked;
  if (ignored.empty()) return marked;
  // Names whose length no ignored name has are passed over without hashing them.
  std::vector<bool> ignored_lengths(kMaxDigestNameBytes + 1, false);
  for (const auto& name : ignored) {
    if (name.size() <= kMaxDigestNameBytes) ignored_lengths[name.size()] = true;
  }
  std::array<std::atomic<uint64_t>, 256> per_source{};
  auto mark = [&](auto& table) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, table.size(), 1 << 14),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        std::array<uint64_t, 256> local{};
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          auto& entry = table[i];
                          if (entry.ignored || !ignored_lengths[entry.name_len]) continue;
                          const std::string_view name(names_.data() + entry.name_off, entry.name_len);
                          if (ignored.find(name) == ignored.end()) continue;
                          entry.ignored = 1;
                          ++local[entry.source];
                        }
                        for (std::size_t k = 0; k < local.size(); ++k) {
                          if (local[k] > 0) per_source[k] += local[k];
                        }
                      });
  };
  mark(md5_);
  mark(sha1_);
  mark(sha256_);
  for (std::size_t k = 0; k < per_source.size(); ++k) {
    if (per_source[k] > 0) marked[std::string(source_name(static_cast<uint8_t>(k)))] += per_source[k];
  }
  recount_distinct();
  return marked;
}

template <std::size_t N>
void DigestSet::lookup(const std::vector<DigestEntry<N>>& table, const TableRef& mapped_table,
                       const DigestFilter& filter, std::span<const uint8_t, N> digest,
                       uint64_t size, std::vector<DigestHit>& hits) const {
  if (is_mapped()) {
    if (!filter.may_hold(digest)) return;
    lookup_mapped_table(*mapped_, ref_, mapped_table, digest, size, hits);
    return;
  }
  DigestEntry<N> wanted{};
  std::copy(digest.begin(), digest.end(), wanted.digest.begin());
  auto it = std::lower_bound(table.begin(), table.end(), wanted, EntryLess<N>{});
  for (; it != table.end() && it->digest == wanted.digest; ++it) {
    if (it->ignored) continue;
    if (it->size != kAnySize && it->size != size) continue;
    hits.push_back({std::string_view(names_.data() + it->name_off, it->name_len),
                    source_name(it->source)});
  }
}

void DigestSet::lookup_md5(std::span<const uint8_t, 16> digest, uint64_t size,
                           std::vector<DigestHit>& hits) const {
  lookup(md5_, ref_.md5, filters_[0], digest, size, hits);
}

void DigestSet::lookup_sha1(std::span<const uint8_t, 20> digest, uint64_t size,
                            std::vector<DigestHit>& hits) const {
  lookup(sha1_, ref_.sha1, filters_[1], digest, size, hits);
}

void DigestSet::lookup_sha256(std::span<const uint8_t, 32> digest, uint64_t size,
                              std::vector<DigestHit>& hits) const {
  lookup(sha256_, ref_.sha256, filters_[2], digest, size, hits);
}

std::string_view DigestSet::source_name(uint8_t source) const {
  return source < sources_.size() ? std::string_view(sources_[source]) : std::string_view("?");
}

uint64_t DigestSet::heap_bytes() const {
  if (is_mapped()) {
    uint64_t total = 0;
    for (const auto& source : ref_.sources) total += source.size() + 24;
    return total;
  }
  return md5_.size() * sizeof(Md5Entry) + sha1_.size() * sizeof(Sha1Entry) +
         sha256_.size() * sizeof(Sha256Entry) + names_.size();
}

}  // namespace brackwen
