// A fixed pool of workers over one task queue, and a timer table that a timer thread (real
// time) or advance() (manual time) moves into the queue when entries fall due. Blocking tasks run
// on threads of their own. Tasks that are dropped at shutdown are destroyed outside the lock,
// since their destructors may close channels and so try to spawn again. Shutdown waits for
// running tasks only for a grace time: quitting never hangs on a task blocked in I/O.
#include <tolvane/shell/runtime.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvane::shell {

using Clock = std::chrono::steady_clock;
using Task = std::function<void()>;

namespace {
thread_local bool on_blocking_thread = false;
}

// ---------------------------------------------------------------- stop requests

// Callbacks run under the lock, so removing one waits for its call under way.
struct StopState {
  std::mutex mu;
  bool stopped = false;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

bool StopToken::stop_requested() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

StopToken::Callback::Callback(const StopToken& token, std::function<void()> wake) : state_(token.state_) {
  if (!state_ || !wake) return;
  std::lock_guard lock(state_->mu);
  if (state_->stopped) {
    wake();
    return;
  }
  id_ = state_->next++;
  state_->callbacks.emplace(id_, std::move(wake));
}

StopToken::Callback::~Callback() {
  if (!state_ || id_ == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id_);
}

StopSource::StopSource() : state_(std::make_shared<StopState>()) {}

void StopSource::request_stop() const {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  for (auto& [id, wake] : state_->callbacks) wake();
}

// ---------------------------------------------------------------- the runtime

struct Runtime::Impl {
  RuntimeOptions options;
  mutable std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable idle_cv;
  std::condition_variable timer_cv;
  std::deque<Task> queue;
  std::size_t running = 0;
  std::size_t blocking = 0;  // blocking tasks under way
  bool stopping = false;
  bool left_running = false;
  StopSource stop;
  // Keyed by due time, then by a sequence number, so equal due times keep their insertion order.
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> timers;
  std::unordered_map<std::uint64_t, Clock::time_point> due_of;
  std::uint64_t next_timer = 1;
  Clock::time_point manual_now = Clock::now();
  std::vector<std::thread> threads;

  Clock::time_point now_locked() const { return options.manual_time ? manual_now : Clock::now(); }

  static Clock::time_point due_at(Clock::time_point now, std::chrono::nanoseconds delay) {
    if (delay <= std::chrono::nanoseconds::zero()) return now;
    auto room = Clock::time_point::max() - now;
    if (delay >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(delay);
  }

  // Moves every due timer into the queue; the caller holds the lock.
  bool release_due(Clock::time_point now) {
    bool moved = false;
    while (!timers.empty() && timers.begin()->first.first <= now) {
      queue.push_back(std::move(timers.begin()->second));
      due_of.erase(timers.begin()->first.second);
      timers.erase(timers.begin());
      moved = true;
    }
    return moved;
  }

  bool push(Task task) {
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
      queue.push_back(std::move(task));
    }
    work_cv.notify_one();
    return true;
  }

  std::uint64_t schedule(std::chrono::nanoseconds delay, Task task) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu);
      if (stopping) return 0;
      id = next_timer++;
      auto now = now_locked();
      auto due = due_at(now, delay);
      if (due <= now) {
        queue.push_back(std::move(task));
      } else {
        timers.emplace(std::pair{due, id}, std::move(task));
        due_of.emplace(id, due);
      }
    }
    work_cv.notify_one();
    timer_cv.notify_one();
    return id;
  }

  void cancel(std::uint64_t id) {
    Task dropped;  // destroyed outside the lock
    std::lock_guard lock(mu);
    auto found = due_of.find(id);
    if (found == due_of.end()) return;
    auto timer = timers.find(std::pair{found->second, id});
    if (timer != timers.end()) {
      dropped = std::move(timer->second);
      timers.erase(timer);
    }
    due_of.erase(found);
  }

  bool idle_locked() const { return queue.empty() && running == 0 && blocking == 0; }

  bool push_blocking(const std::shared_ptr<Impl>& self, Task task) {
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
      ++blocking;
    }
    try {
      std::thread([self, task = std::move(task)]() mutable {
        on_blocking_thread = true;
        try {
          task();
        } catch (...) {
          // As on a worker: a task's failure stays inside the task.
        }
        task = nullptr;
        std::lock_guard lock(self->mu);
        --self->blocking;
        self->idle_cv.notify_all();
      }).detach();
    } catch (...) {
      std::lock_guard lock(mu);
      --blocking;
      idle_cv.notify_all();
      return false;
    }
    return true;
  }

  void worker_loop();
  void timer_loop();
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  for (std::size_t i = 0; i < options.workers; ++i) {
    impl_->threads.emplace_back([impl = impl_] { impl->worker_loop(); });
  }
  if (!options.manual_time) impl_->threads.emplace_back([impl = impl_] { impl->timer_loop(); });
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::function<void()> task) {
  if (!task) return false;
  return impl_->push(std::move(task));
}

bool Runtime::spawn_blocking(std::function<void()> task) {
  if (!task) return false;
  return impl_->push_blocking(impl_, std::move(task));
}

StopToken Runtime::stop_token() const { return impl_->stop.token(); }

bool Runtime::after(std::chrono::nanoseconds delay, std::function<void()> task) {
  return after_cancellable(delay, std::move(task)) != 0;
}

std::uint64_t Runtime::after_cancellable(std::chrono::nanoseconds delay, std::function<void()> task) {
  if (!task) return 0;
  return impl_->schedule(delay, std::move(task));
}

void Runtime::cancel(std::uint64_t timer) { impl_->cancel(timer); }

void Runtime::advance(std::chrono::nanoseconds by) {
  bool moved = false;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->options.manual_time || impl_->stopping) return;
    impl_->manual_now = Impl::due_at(impl_->manual_now, by);
    moved = impl_->release_due(impl_->manual_now);
  }
  if (moved) impl_->work_cv.notify_all();
}

std::chrono::steady_clock::time_point Runtime::now() const {
  std::lock_guard lock(impl_->mu);
  return impl_->now_locked();
}

void Runtime::drain() {
  std::unique_lock lock(impl_->mu);
  impl_->idle_cv.wait(lock, [&] { return impl_->stopping || impl_->idle_locked(); });
}

std::size_t Runtime::pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size() + impl_->running + impl_->blocking;
}

bool Runtime::left_running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->left_running;
}

void Runtime::shutdown() {
  std::deque<Task> dropped;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> dropped_timers;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;  // once: a second call would only wait again for what was left
    impl_->stopping = true;
    dropped.swap(impl_->queue);
    dropped_timers.swap(impl_->timers);
    impl_->due_of.clear();
    threads.swap(impl_->threads);
  }
  impl_->stop.request_stop();
  impl_->work_cv.notify_all();
  impl_->timer_cv.notify_all();
  impl_->idle_cv.notify_all();
  // Destroying a task may queue more work (a closed channel); the runtime refuses it now.
  dropped.clear();
  dropped_timers.clear();
  const auto self = std::this_thread::get_id();
  const bool on_worker = std::any_of(threads.begin(), threads.end(), [&](auto& t) { return t.get_id() == self; });
  bool finished = false;
  {
    // A task calling shutdown counts itself as running; only the others are waited for.
    std::unique_lock lock(impl_->mu);
    finished = impl_->idle_cv.wait_for(lock, impl_->options.shutdown_grace, [&] {
      return impl_->running == (on_worker ? 1u : 0u) && impl_->blocking == (on_blocking_thread ? 1u : 0u);
    });
    if (!finished) impl_->left_running = true;
  }
  for (auto& thread : threads) {
    if (thread.get_id() == self || !finished) {
      thread.detach();  // the loop holds its own reference and ends when its task does
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

Runtime::Handle Runtime::handle() const { return Handle(impl_); }

void Runtime::Handle::cancel(std::uint64_t timer) const {
  if (auto impl = impl_.lock()) impl->cancel(timer);
}

bool Runtime::Handle::spawn(std::function<void()> task) const {
  if (!task) return false;
  auto impl = impl_.lock();
  if (!impl) return false;
  return impl->push(std::move(task));
}

void Runtime::Impl::worker_loop() {
  std::unique_lock lock(mu);
  for (;;) {
    work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
    if (stopping) return;
    Task task = std::move(queue.front());
    queue.pop_front();
    ++running;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task's failure stays inside the task; the worker goes on.
    }
    task = nullptr;  // its captures die before the task counts as finished
    lock.lock();
    --running;
    idle_cv.notify_all();
  }
}

void Runtime::Impl::timer_loop() {
  std::unique_lock lock(mu);
  for (;;) {
    if (stopping) return;
    if (timers.empty()) {
      timer_cv.wait(lock);
      continue;
    }
    auto now = Clock::now();
    auto next = timers.begin()->first.first;
    if (next > now) {
      // Bounded, so that a far-away due time never overflows the wait.
      timer_cv.wait_until(lock, std::min(next, now + std::chrono::hours(1)));
      continue;
    }
    if (release_due(Clock::now())) work_cv.notify_all();
  }
}

}  // namespace tolvane::shell
