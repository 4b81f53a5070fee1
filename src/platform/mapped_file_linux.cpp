#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/internal/file_reader_access.h"
#include "platform/mapped_file.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

// The bus-error guard. A read of a mapped page that lies past the end of a file cut short
// raises SIGBUS. The handler looks the faulting address up among the guarded mappings and, when
// one holds it, maps anonymous zero-filled pages over the whole mapping and marks it damaged;
// returning from the handler repeats the read, which now succeeds. The handler only reads
// atomics and calls mmap, both safe in a signal handler; the slots are claimed and freed under
// a mutex that the handler never takes, and a slot is freed only when its mapping has no
// reader left, so the handler never looks at a slot that changes under it.
constexpr std::size_t kGuardSlots = 256;

struct GuardSlot {
  std::atomic<std::uintptr_t> begin{0};  // 0: a free slot
  std::atomic<std::uintptr_t> end{0};    // page-aligned
  std::atomic<bool> damaged{false};
};

GuardSlot guard_slots[kGuardSlots];
std::mutex guard_slots_mutex;  // claims and frees slots; never taken by the handler
struct sigaction action_before_guard;

void on_bus_error(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardSlot& slot : guard_slots) {
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    const std::uintptr_t end = slot.end.load(std::memory_order_relaxed);
    if (begin == 0 || address < begin || address >= end) continue;
    if (::mmap(reinterpret_cast<void*>(begin), end - begin, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
      break;
    }
    slot.damaged.store(true, std::memory_order_release);
    return;
  }
  // Not a read of a guarded mapping: what would have happened without the guard.
  if ((action_before_guard.sa_flags & SA_SIGINFO) != 0) {
    action_before_guard.sa_sigaction(signal, info, context);
  } else if (action_before_guard.sa_handler != SIG_DFL &&
             action_before_guard.sa_handler != SIG_IGN) {
    action_before_guard.sa_handler(signal);
  } else {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGBUS, &fallback, nullptr);
    // A fault repeats on return and now ends the process; a signal sent by hand is sent again.
    if (info->si_code <= 0) ::raise(SIGBUS);
  }
}

// Installed before main, while the process has one thread: libyara saves the SIGBUS handler it
// finds when a scan starts and puts it back when the scan ends, so one installed while a scan
// runs would be undone, and every bus error that is not libyara's own reaches it this way.
const bool guard_installed = [] {
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGBUS, &action, &action_before_guard) == 0;
}();

// A slot for the mapping [data, data + size), or -1 when every slot is taken.
int claim_guard(const void* data, std::size_t size) {
  if (!guard_installed) return -1;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  std::lock_guard lock(guard_slots_mutex);
  for (std::size_t i = 0; i < kGuardSlots; ++i) {
    GuardSlot& slot = guard_slots[i];
    if (slot.begin.load(std::memory_order_relaxed) != 0) continue;
    slot.end.store(begin + (size + page - 1) / page * page, std::memory_order_relaxed);
    slot.damaged.store(false, std::memory_order_relaxed);
    slot.begin.store(begin, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void free_guard(int guard) {
  if (guard < 0) return;
  std::lock_guard lock(guard_slots_mutex);
  guard_slots[guard].begin.store(0, std::memory_order_release);
}

}  // namespace

Result<MappedFile> MappedFile::map(const FileReader& file) {
  const auto size = static_cast<std::size_t>(file.status().size);
  if (size == 0) return MappedFile();
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE,
                      internal::FileReaderAccess::descriptor(file), 0);
  if (data == MAP_FAILED) return fail(last_os_error());
  return MappedFile(static_cast<const std::byte*>(data), size, claim_guard(data, size));
}

bool MappedFile::damaged() const {
  return guard_ >= 0 && guard_slots[guard_].damaged.load(std::memory_order_acquire);
}

void MappedFile::prefetch(std::size_t offset, std::size_t length) const {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (offset > size_ || length > size_ - offset || length == 0) return;
  const std::size_t begin = offset / page * page;
  ::madvise(const_cast<std::byte*>(data_) + begin, offset + length - begin, MADV_POPULATE_READ);
}

void MappedFile::release(std::size_t offset, std::size_t length) const {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (offset > size_ || length > size_ - offset) return;
  const std::size_t begin = (offset + page - 1) / page * page;
  const std::size_t end = (offset + length) / page * page;
  if (end <= begin) return;
  ::madvise(const_cast<std::byte*>(data_) + begin, end - begin, MADV_DONTNEED);
}

void MappedFile::release_around(std::size_t offset, std::size_t length) const {
  // On a fault in a file mapping the system maps cached neighbours too: 64 KiB of them, or the
  // whole large page-cache block holding the page, which never crosses an aligned 2 MiB block
  // of the address space.
  constexpr std::uintptr_t kFaultAroundBytes = 2 * 1024 * 1024;
  if (offset > size_ || length > size_ - offset || length == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(data_);
  const std::uintptr_t last = first + (size_ + page - 1) / page * page;
  const std::uintptr_t begin =
      std::max(first, (first + offset) / kFaultAroundBytes * kFaultAroundBytes);
  const std::uintptr_t end = std::min(last, (first + offset + length + kFaultAroundBytes - 1) /
                                                kFaultAroundBytes * kFaultAroundBytes);
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      guard_(std::exchange(other.guard_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    guard_ = std::exchange(other.guard_, -1);
  }
  return *this;
}

MappedFile::~MappedFile() { unmap(); }

void MappedFile::unmap() {
  // The slot goes first, so no fault in a later mapping at the same place finds it.
  free_guard(std::exchange(guard_, -1));
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
  data_ = nullptr;
}

}  // namespace brackwen
