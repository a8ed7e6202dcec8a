// The templates of the one-shot channel. One shared state per channel; its `done` flag is what
// makes exactly one outcome reach the continuation, whichever of send, sender drop and timeout
// comes first. A waiting receiver holds no thread: its continuation sits in the state and its
// timeout in the runtime's timer table (which refers to the state only weakly).
#pragma once

#include <tolvane/shell/runtime.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvane::shell::oneshot {
namespace detail {

template <class T>
struct State {
  std::mutex mu;
  std::optional<T> value;      // sent, not yet received
  bool closed = false;         // the sender went away without sending
  bool receiver_gone = false;  // dropped, or its wait has ended
  bool waiting = false;        // recv_for registered the continuation
  std::function<void(RecvResult<T>)> continuation;
  Runtime::Handle runtime;
  std::uint64_t timer = 0;  // the wait's timeout, dropped once another outcome came first
};

// Hands one outcome to the continuation on a runtime worker; if the runtime is gone the
// continuation is dropped unrun, like every other task of a stopped runtime.
template <class T>
void deliver(const Runtime::Handle& runtime, std::uint64_t timer, std::function<void(RecvResult<T>)> continuation,
             RecvResult<T> outcome) {
  if (timer != 0) runtime.cancel(timer);
  auto job = std::make_shared<std::pair<std::function<void(RecvResult<T>)>, RecvResult<T>>>(
      std::move(continuation), std::move(outcome));
  runtime.spawn([job] { job->first(std::move(job->second)); });
}

}  // namespace detail

template <class T>
Sender<T>::Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

template <class T>
Sender<T>& Sender<T>::operator=(Sender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
Sender<T>::~Sender() {
  close();
}

template <class T>
bool Sender<T>::send(T value) {
  auto state = std::move(state_);
  if (!state) return false;
  std::function<void(RecvResult<T>)> continuation;
  Runtime::Handle runtime;
  std::uint64_t timer = 0;
  {
    std::lock_guard lock(state->mu);
    if (state->receiver_gone) return false;
    if (!state->waiting) {
      state->value.emplace(std::move(value));
      return true;
    }
    continuation = std::move(state->continuation);
    state->continuation = nullptr;
    state->receiver_gone = true;
    runtime = state->runtime;
    timer = state->timer;
  }
  detail::deliver<T>(runtime, timer, std::move(continuation), RecvResult<T>(std::move(value)));
  return true;
}

template <class T>
void Sender<T>::close() {
  auto state = std::move(state_);
  if (!state) return;
  std::function<void(RecvResult<T>)> continuation;
  Runtime::Handle runtime;
  std::uint64_t timer = 0;
  {
    std::lock_guard lock(state->mu);
    state->closed = true;
    if (state->receiver_gone || !state->waiting) return;
    continuation = std::move(state->continuation);
    state->continuation = nullptr;
    state->receiver_gone = true;
    runtime = state->runtime;
    timer = state->timer;
  }
  detail::deliver<T>(runtime, timer, std::move(continuation), std::unexpected(RecvError::Closed));
}

template <class T>
Receiver<T>::Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

template <class T>
Receiver<T>& Receiver<T>::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    Receiver dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
Receiver<T>::~Receiver() {
  if (!state_) return;
  std::optional<T> unreceived;  // destroyed after the lock is released
  std::lock_guard lock(state_->mu);
  state_->receiver_gone = true;
  unreceived = std::move(state_->value);
  state_->value.reset();
}

namespace detail {

// Delivers a value or the closed channel at once (true), or parks the continuation until the
// sender acts (false).
template <class T>
bool deliver_or_park(const std::shared_ptr<State<T>>& state, Runtime& runtime,
                     std::function<void(RecvResult<T>)>& continuation) {
  std::optional<RecvResult<T>> ready;
  {
    std::lock_guard lock(state->mu);
    if (state->value) {
      ready.emplace(std::move(*state->value));
      state->value.reset();
    } else if (state->closed) {
      ready.emplace(std::unexpected(RecvError::Closed));
    }
    if (ready) {
      state->receiver_gone = true;
    } else {
      state->waiting = true;
      state->continuation = std::move(continuation);
      state->runtime = runtime.handle();
    }
  }
  if (!ready) return false;
  deliver<T>(runtime.handle(), 0, std::move(continuation), std::move(*ready));
  return true;
}

}  // namespace detail

template <class T>
void Receiver<T>::recv_for(Runtime& runtime, std::chrono::nanoseconds timeout,
                           std::function<void(RecvResult<T>)> continuation) && {
  auto state = std::move(state_);
  if (!state || detail::deliver_or_park(state, runtime, continuation)) return;
  // The timer runs on a worker already, so it calls the continuation itself.
  std::weak_ptr<detail::State<T>> weak = state;
  auto timer = runtime.after_cancellable(timeout, [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::function<void(RecvResult<T>)> expired;
    {
      std::lock_guard lock(s->mu);
      if (s->receiver_gone) return;
      s->receiver_gone = true;
      expired = std::move(s->continuation);
      s->continuation = nullptr;
    }
    expired(std::unexpected(RecvError::Timeout));
  });
  if (timer == 0) return;
  bool resolved = false;
  {
    std::lock_guard lock(state->mu);
    resolved = state->receiver_gone;
    if (!resolved) state->timer = timer;
  }
  if (resolved) runtime.cancel(timer);
}

template <class T>
void Receiver<T>::recv(Runtime& runtime, std::function<void(RecvResult<T>)> continuation) && {
  auto state = std::move(state_);
  if (state) detail::deliver_or_park(state, runtime, continuation);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tolvane::shell::oneshot
