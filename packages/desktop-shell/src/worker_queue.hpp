// Upload workers shared by the audio cache and the file-save broker: a bounded queue that
// never makes the dispatcher wait, read by a few detached threads, and closed when the last
// copy of its sending end is dropped. Also the directory sync both use to make a rename
// durable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace tarvik_desktop_lib::worker_queue {

template <class Job>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Never waits: the job back when the queue is full or closed.
  std::optional<Job> try_push(Job job) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || jobs_.size() >= capacity_) return job;
      jobs_.push_back(std::move(job));
    }
    changed_.notify_one();
    return std::nullopt;
  }

  // Waits for a job; none once the queue is closed and empty.
  std::optional<Job> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::size_t capacity_;
  bool closed_ = false;
};

// The sending end: copies share one closer, whose deleter closes the queue when the last
// copy is dropped.
template <class Job>
class Sender {
 public:
  explicit Sender(std::shared_ptr<BoundedQueue<Job>> queue)
      : queue_(queue), closer_(queue.get(), [keep = queue](BoundedQueue<Job>* q) { q->close(); }) {}
  std::optional<Job> try_push(Job job) const { return queue_->try_push(std::move(job)); }

 private:
  std::shared_ptr<BoundedQueue<Job>> queue_;
  std::shared_ptr<BoundedQueue<Job>> closer_;
};

// A thread that cannot be started ends the shell: "failed to spawn thread", status 101.
[[noreturn]] void spawn_failed();

// Any thread: a job failed with an exception: one line (at most one a second).
void job_failed(const char* what);

// Starts `workers` detached, unnamed threads that run `work(job)` for each job until the
// queue is closed and empty. Each thread holds its own copy of `work`. An exception from
// one job ends that job only (a request it held answers 500 as it unwinds); the worker
// goes on with the next.
template <class Job, class Work>
Sender<Job> spawn(std::size_t capacity, std::size_t workers, Work work) {
  auto queue = std::make_shared<BoundedQueue<Job>>(capacity);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      std::thread([queue, work] {
        while (auto job = queue->pop()) {
          try {
            work(std::move(*job));
          } catch (const std::exception& e) {
            job_failed(e.what());
          } catch (...) {
            job_failed(nullptr);
          }
        }
      }).detach();
    } catch (const std::system_error&) {
      spawn_failed();
    }
  }
  return Sender<Job>(std::move(queue));
}

// fsync of a directory, so that a rename in it survives a crash. 0, or the failing step
// ("opening" or "syncing") and its errno.
struct SyncFailure {
  std::string_view step;
  int error_number = 0;
};
std::optional<SyncFailure> sync_directory(const std::filesystem::path& dir);

}  // namespace tarvik_desktop_lib::worker_queue
