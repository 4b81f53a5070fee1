/*
 * Gathers small writes in one buffer ahead of the file, counting and checksumming bytes as they
 * are accepted, not when they reach the file. The caller must end with finish(), which writes out
 * the last buffered bytes.
 */
#include "hashdb/index_writer.h"

#include <span>

namespace brackwen {

Result<IndexWriter> IndexWriter::create(const std::filesystem::path& path) {
  auto file = FileWriter::create(path);
  if (!file) return fail(std::move(file.error()));
  return IndexWriter(std::move(*file));
}

Status IndexWriter::flush_buffer() {
  if (buffer_.empty()) return {};
  auto written = file_.write(std::as_bytes(std::span(buffer_.data(), buffer_.size())));
  buffer_.clear();
  return written;
}

Status IndexWriter::write_counted(std::string_view bytes) {
  position_ += bytes.size();
  checksum_.update(bytes);
  if (buffer_.size() + bytes.size() > kBufferBytes) {
    if (auto flushed = flush_buffer(); !flushed) return flushed;
    // The buffer is empty by now, so a large piece can go straight to the file without overtaking
    // earlier bytes.
    if (bytes.size() >= kBufferBytes) {
      return file_.write(std::as_bytes(std::span(bytes.data(), bytes.size())));
    }
  }
  buffer_.append(bytes);
  return {};
}

Result<uint64_t> IndexWriter::pad_to_8() {
  static constexpr char kZeros[8] = {};
  // The outer % 8 turns a padding of 8 into 0: position 13 gives 3, position 16 gives 0.
  const std::size_t padding = (8 - position_ % 8) % 8;
  if (auto written = write_counted(std::string_view(kZeros, padding)); !written) {
    return fail(std::move(written.error()));
  }
  return position_;
}

Status IndexWriter::finish() {
  if (auto flushed = flush_buffer(); !flushed) return fail(Error(flushed.error().full_text()));
  if (auto synced = file_.sync(); !synced) return synced;
  return file_.close();
}

}  // namespace brackwen
