/*
 * Keeps a queue, guarded by one mutex, between the posting threads and a single worker. post()
 * appends and wakes the worker, which takes the front task and runs it with the mutex released, so
 * a running task may post another.
 */
#include "shell/command_thread.h"

#include <exception>
#include <string>

#include "base/log.h"

namespace brimtrace {

CommandThread::CommandThread() : worker_([this] { run(); }) {}

CommandThread::~CommandThread() {
  // Declared outside the lock: the dropped tasks' captures are destroyed after the join with the
  // mutex free, so a destructor among them that calls post() cannot deadlock.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  worker_.join();
}

void CommandThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // A task posted during shutdown is discarded, since run() will not look at the queue again.
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void CommandThread::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A task that throws must not end the thread, and with it the program.
    try {
      task();
    } catch (const std::exception& e) {
      log(LogLevel::Error, std::string("command task failed unexpectedly: ") + e.what());
    } catch (...) {
      log(LogLevel::Error, "command task failed unexpectedly");
    }
  }
}

}  // namespace brimtrace
