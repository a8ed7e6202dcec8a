// The shell's async runtime: a small pool of workers for tasks, timers, and one-shot channels.
// Nothing here blocks a worker while it waits: a receiver registers a continuation that runs
// when a value arrives, the sender is dropped, or its timeout passes. Work that blocks (network,
// disk) runs through spawn_blocking on a thread of its own, so it never holds the pool, and
// watches stop_token() so that quitting ends it. Time can be driven by hand (manual mode) so that
// long product timeouts run in tests without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <utility>

namespace tolvane::shell {

// A stop request that blocking work can poll and be woken by (libc++ of the fuzz build has no
// <stop_token>). A default token is never stopped.
class StopToken {
 public:
  StopToken() = default;
  bool stop_requested() const;

  // Calls `wake` once when stop is requested (at once if it was) while the callback object lives;
  // its destruction waits for a call under way, so `wake` may use what dies right after.
  class Callback {
   public:
    Callback(const StopToken& token, std::function<void()> wake);
    ~Callback();
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

   private:
    std::shared_ptr<struct StopState> state_;
    std::uint64_t id_ = 0;
  };

 private:
  friend class StopSource;
  explicit StopToken(std::shared_ptr<struct StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<struct StopState> state_;
};

class StopSource {
 public:
  StopSource();
  StopToken token() const { return StopToken(state_); }
  void request_stop() const;

 private:
  std::shared_ptr<struct StopState> state_;
};

struct RuntimeOptions {
  std::size_t workers = 4;
  bool manual_time = false;  // timers fire only through Runtime::advance
  // How long shutdown waits for running work before it leaves it behind.
  std::chrono::milliseconds shutdown_grace{300};
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // stops accepting work, runs nothing further, joins the workers
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a task; false once the runtime is shutting down.
  bool spawn(std::function<void()> task);
  // Runs a task that may block on a thread of its own, beside the pool; false once shutting down.
  bool spawn_blocking(std::function<void()> task);
  // Requested when the runtime shuts down; blocking work ends soon after.
  StopToken stop_token() const;
  // Runs `task` on a worker after `delay` (measured on the runtime's clock).
  bool after(std::chrono::nanoseconds delay, std::function<void()> task);
  // Like after(); the answer names the timer for cancel() (0: not scheduled).
  std::uint64_t after_cancellable(std::chrono::nanoseconds delay, std::function<void()> task);
  // Drops a timer that has not fired yet (its task is destroyed unrun).
  void cancel(std::uint64_t timer);
  // Manual mode only: moves the clock forward and queues every timer that became due.
  void advance(std::chrono::nanoseconds by);
  std::chrono::steady_clock::time_point now() const;
  // Waits until no task is queued or running, blocking ones included (tests only).
  void drain();
  // Tasks queued or running right now, blocking ones included (tests only).
  std::size_t pending() const;
  // Stops accepting work, requests stop, and waits for running tasks up to the grace time; a
  // task still running then is left to the process's end (see left_running).
  void shutdown();
  // After shutdown: whether a task outlived the grace time, so the process must not wait for it
  // (nor run exit-time destructors under it).
  bool left_running() const;

 private:
  struct Impl;

 public:
  // A reference that may outlive the runtime: spawning through it fails once the runtime is
  // gone or shutting down. Channels keep one so that a late send never touches a dead runtime.
  class Handle {
   public:
    Handle() = default;
    bool spawn(std::function<void()> task) const;
    void cancel(std::uint64_t timer) const;

   private:
    friend class Runtime;
    explicit Handle(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::weak_ptr<Impl> impl_;
  };
  Handle handle() const;

 private:
  std::shared_ptr<Impl> impl_;
};

namespace oneshot {

enum class RecvError { Closed, Timeout };
template <class T>
using RecvResult = std::expected<T, RecvError>;

namespace detail {
template <class T>
struct State;
}

// Move-only. Dropping a sender that never sent closes the channel.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state);
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept;
  ~Sender();
  // False when the receiver is gone (its wait ended or it was dropped); the value is then discarded.
  bool send(T value);
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  void close();
  std::shared_ptr<detail::State<T>> state_;
};

// Move-only. recv_for consumes the receiver: exactly one of value, Closed or Timeout reaches
// the continuation, on a runtime worker. After that the receiver counts as gone.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> state);
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept;
  ~Receiver();
  void recv_for(Runtime& runtime, std::chrono::nanoseconds timeout,
                std::function<void(RecvResult<T>)> continuation) &&;
  // The same without a time limit: only a value or Closed reaches the continuation.
  void recv(Runtime& runtime, std::function<void(RecvResult<T>)> continuation) &&;

 private:
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

}  // namespace oneshot
}  // namespace tolvane::shell

#include <tolvane/shell/detail/oneshot_impl.hpp>
