// A switch that makes large allocations fail, so that a test can run a load out of memory
// without exhausting the machine. The test binary replaces the global operator new with one that
// honours it.
#pragma once

#include <atomic>
#include <cstddef>

namespace brackwen::testing {

// Allocations of at least this many bytes throw std::bad_alloc while it is not zero.
extern std::atomic<std::size_t> fail_allocations_from;

}  // namespace brackwen::testing
