/*
 * Workers sleep on one condition variable and take tasks from a shared queue, running each with
 * the mutex released so that other threads can submit or fetch meanwhile.
 */
#include "commands/task_pool.h"

#include <algorithm>
#include <utility>

namespace brackwen {

TaskPool::TaskPool(size_t workers) {
  workers = std::max<size_t>(workers, 1);
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { run_worker(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex: a worker between testing the condition and falling asleep would
    // otherwise miss the wake-up and hang the join.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void TaskPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskPool::run_worker() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // A worker woken after another has taken the task tests again and goes back to sleep.
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and every submitted task has run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace brackwen
