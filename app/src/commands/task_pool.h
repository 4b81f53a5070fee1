// TaskPool: a fixed set of worker threads that run submitted tasks in arrival order.
//
// The command layer runs every command as one task on a pool; a task that blocks (a lock, a
// file, an open dialog) holds its worker for that time while the other workers go on. Tasks are
// detached from their submitter: nobody waits for or cancels one.
//
// Thread-safe: submit() may be called from any thread. The destructor lets the workers finish
// every task already submitted, then joins them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brackwen {

class TaskPool {
 public:
  // Starts `workers` threads (at least one).
  explicit TaskPool(size_t workers);
  ~TaskPool();

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task` to run on one of the workers. A task must not throw: an exception that
  // escapes it ends the program.
  void submit(std::function<void()> task);

 private:
  void run_worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace brackwen
