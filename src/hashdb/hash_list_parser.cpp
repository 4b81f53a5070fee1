#include "hashdb/hash_list_parser.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "hashdb/lossy_text.h"

namespace brackwen {
namespace {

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

// `raw` as trimmed UTF-8: an ASCII line as it stands, any other decoded into `decoded` (with
// replacement characters where it is not UTF-8), which the view then points into.
std::string_view readable_line(std::string_view raw, std::string& decoded) {
  if (is_ascii(raw)) return trim_unicode_space(raw);
  decoded = to_utf8_lossy(raw);
  return trim_unicode_space(decoded);
}

// One ClamAV line (not a comment, not empty) into `set`; false when it is malformed.
bool load_hash_line(DigestSet& set, std::string_view raw, uint8_t source, bool size_first) {
  std::string decoded;
  const std::string_view line = readable_line(raw, decoded);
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
  return set.insert_digest(digest, size, name, source);
}

// Reserves room in `set` for the rest of a text of `total_bytes` as its first `parsed_bytes`
// went into `parts`: the rest is taken to hold entries of each width as the first wave did,
// plus a little; only a hint, so that the tables are not copied over and over as they grow.
void reserve_like(DigestSet& set, const std::vector<DigestSet>& parts, std::size_t parsed_bytes,
                  std::size_t total_bytes) {
  std::size_t md5 = 0, sha1 = 0, sha256 = 0, names = 0;
  for (const auto& part : parts) {
    md5 += part.md5_entries().size();
    sha1 += part.sha1_entries().size();
    sha256 += part.sha256_entries().size();
    names += part.names().size();
  }
  const double factor = 1.02 * static_cast<double>(total_bytes) / static_cast<double>(parsed_bytes);
  auto scaled = [&](std::size_t n) {
    return static_cast<std::size_t>(static_cast<double>(n) * factor);
  };
  set.reserve_more(scaled(md5), scaled(sha1), scaled(sha256), scaled(names));
}

// Parses complete ClamAV lines (in parallel) and appends their entries to `set` in line order.
void load_hash_lines(DigestSet& set, std::string_view lines, uint8_t source, bool size_first,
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
        if (load_hash_line(parts[i], raw, source, size_first)) {
          ++part_counts[i].loaded;
        } else {
          ++part_counts[i].bad;
        }
      });
    });
    if (wave == 0 && count < pieces.size()) reserve_like(set, parts, wave_bytes, total_bytes);
    for (std::size_t i = 0; i < count; ++i) {
      if (!set.append_set(std::move(parts[i]))) {
        // Names past 4 GiB cannot be addressed: the piece's entries are refused as bad lines.
        part_counts[i].bad += part_counts[i].loaded;
        part_counts[i].loaded = 0;
      }
      counts.loaded += part_counts[i].loaded;
      counts.bad += part_counts[i].bad;
    }
  }
}

}  // namespace

void reserve_for_hash_text(DigestSet& set, uint64_t text_bytes, bool wide) {
  const uint64_t entries = text_bytes / 55 + 64;
  const uint64_t name_bytes = text_bytes * 2 / 5;
  set.reserve_more(wide ? 0 : entries, 0, wide ? entries : 0, name_bytes);
}

LoadCounts load_hash_text(DigestSet& set, std::string_view text, std::string_view source,
                          bool size_first) {
  const uint8_t source_index = set.intern_source(source);
  LoadCounts counts;
  load_hash_lines(set, text, source_index, size_first, counts);
  set.finalize_set();
  return counts;
}

LoadCounts load_hash_stream(DigestSet& set, ByteStream& stream, std::string_view source,
                            bool size_first) {
  // Read in blocks; the complete lines of each block are parsed, a line cut by the block's
  // end is carried over to the next one. The blocks start small and double up to 16 MiB, so
  // that a container of many small members does not pay for a large block per member.
  constexpr std::size_t kFirstBlockBytes = 64 << 10;
  constexpr std::size_t kLargestBlockBytes = 16 << 20;
  const uint8_t source_index = set.intern_source(source);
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
    load_hash_lines(set, std::string_view(block.data(), last_newline + 1), source_index, size_first,
                    counts);
    carried = filled - (last_newline + 1);
    std::memmove(block.data(), block.data() + last_newline + 1, carried);
  }
  load_hash_lines(set, std::string_view(block.data(), carried), source_index, size_first, counts);
  set.finalize_set();
  return counts;
}

LoadCounts load_hash_list(DigestSet& set, std::string_view text, std::string_view source,
                          std::string_view default_name) {
  const uint8_t source_index = set.intern_source(source);
  LoadCounts counts;
  for_each_line(text, [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string decoded;
    const std::string_view line = readable_line(raw, decoded);
    if (line.empty() || line.front() == '#') return;
    const std::vector<std::string_view> pieces = split_pieces(line);
    std::string_view name = default_name;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      if (!pieces[i].empty()) {
        name = pieces[i];
        break;
      }
    }
    if (set.insert_digest(pieces.front(), std::nullopt, name, source_index)) {
      ++counts.loaded;
    } else {
      ++counts.bad;
    }
  });
  set.finalize_set();
  return counts;
}

}  // namespace brackwen
