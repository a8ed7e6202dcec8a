// The async runtime and its one-shot channels.
#include <tolvane/shell/runtime.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::shell {
namespace {

using namespace std::chrono_literals;
using oneshot::RecvError;
using oneshot::RecvResult;

constexpr auto kLimit = 30s;  // a wait that only a hang would exhaust

// Collects the outcomes a continuation receives.
template <class T>
struct Outcomes {
  // Continuations may run on worker threads, so every access to seen goes through mu, and get
  // returns a copy taken under the lock.
  std::mutex mu;
  std::vector<RecvResult<T>> seen;
  std::function<void(RecvResult<T>)> sink() {
    return [this](RecvResult<T> r) {
      std::lock_guard lock(mu);
      seen.push_back(std::move(r));
    };
  }
  std::vector<RecvResult<T>> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// With true as the second option, timers wait for advance(). drain() returns only after all 100
// tasks ran, and none ran on the test thread, so spawn never runs work inline.
TEST(Runtime, RunsSpawnedTasksOnWorkers) {
  Runtime rt(RuntimeOptions{3, true});
  std::atomic<int> count{0};
  std::mutex mu;
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(rt.spawn([&] {
      ++count;
      std::lock_guard lock(mu);
      ids.push_back(std::this_thread::get_id());
    }));
  }
  rt.drain();
  EXPECT_EQ(count.load(), 100);
  for (auto id : ids) EXPECT_NE(id, std::this_thread::get_id());
}

// Timers are registered out of due order. Advancing 15s passes only the 10s timer. Another 15s
// reaches 30s and fires 20 and 30 in due order, and now() has moved by exactly the 30s advanced.
// The 900s timer needs 870 more, since 30 + 870 = 900. Each check follows drain() so that any
// callback still queued has finished.
TEST(Runtime, ManualTimersFireOnlyWhenAdvancedAndInDueOrder) {
  Runtime rt(RuntimeOptions{1, true});
  std::mutex mu;
  std::vector<int> fired;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      fired.push_back(n);
    };
  };
  auto start = rt.now();
  rt.after(30s, record(3));
  rt.after(10s, record(1));
  rt.after(20s, record(2));
  rt.after(900s, record(900));
  rt.drain();
  EXPECT_TRUE(fired.empty());

  rt.advance(15s);
  rt.drain();
  EXPECT_EQ(fired, (std::vector<int>{1}));
  rt.advance(15s);
  rt.drain();
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rt.now() - start, 30s);
  rt.advance(870s);
  rt.drain();
  EXPECT_EQ(fired.back(), 900);
}

// after_cancellable returns a nonzero id. Cancelling twice, or after the timer fired, does
// nothing. The increments 1 and 100 tell the timers apart, so a total of 1 means only the kept one
// ran.
TEST(Runtime, ACancelledTimerNeverRuns) {
  Runtime rt(RuntimeOptions{1, true});
  std::atomic<int> fired{0};
  auto keep = rt.after_cancellable(10s, [&] { fired += 1; });
  auto drop = rt.after_cancellable(10s, [&] { fired += 100; });
  ASSERT_NE(keep, 0u);
  ASSERT_NE(drop, 0u);
  rt.cancel(drop);
  rt.cancel(drop);  // twice is harmless
  rt.advance(10s);
  rt.drain();
  rt.cancel(keep);  // after it fired: nothing left to cancel
  EXPECT_EQ(fired.load(), 1);
}

// With false as the second option the timer follows real time, so 1ms passes without advance().
TEST(Runtime, RealTimeTimerFires) {
  Runtime rt(RuntimeOptions{1, false});
  std::promise<void> fired;
  rt.after(1ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(kLimit), std::future_status::ready);
}

// The single worker is held by the first task until release is set, so the next spawned task stays
// queued. That task and the 5s timer share one Probe, and after probe.reset() they are its only
// owners. destroyed therefore turns 1 only once both were discarded. The wait loop sees this
// before the gate opens: shutdown drops queued work while the running task still blocks.
// stopper.join() then shows shutdown waited for that task, and afterwards spawn and after both
// return false.
TEST(Runtime, ShutdownDropsQueuedWorkAndRefusesMore) {
  auto rt = std::make_unique<Runtime>(RuntimeOptions{1, true});
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> ran_late{false};
  std::atomic<int> destroyed{0};
  struct Probe {
    std::atomic<int>* destroyed = nullptr;
    ~Probe() { ++*destroyed; }
  };
  std::promise<void> blocking_started;
  rt->spawn([&, gate] {
    blocking_started.set_value();
    gate.wait();
  });
  blocking_started.get_future().wait();
  auto probe = std::make_shared<Probe>();
  probe->destroyed = &destroyed;
  rt->spawn([&ran_late, probe] { ran_late = true; });
  rt->after(5s, [&ran_late, probe] { ran_late = true; });
  probe.reset();
  std::thread stopper([&] { rt->shutdown(); });
  // The queued task and the timer are dropped while the running task still blocks.
  while (destroyed.load() == 0) std::this_thread::yield();
  release.set_value();
  stopper.join();
  EXPECT_FALSE(ran_late.load());
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_FALSE(rt->spawn([] {}));
  EXPECT_FALSE(rt->after(1s, [] {}));
  rt.reset();
}

// Blocking work runs beside the pool, and shutdown's stop request wakes it.
TEST(Runtime, BlockingWorkRunsBesideThePoolAndEndsAtShutdown) {
  // The pool task still runs while the blocking task waits, so spawn_blocking does not take the
  // pool's single worker. shutdown() requests stop, the registered callback sets stopped, and the
  // task ends before shutdown returns. left_running() is then false.
  Runtime rt(RuntimeOptions{1, true, 20s});  // the grace time only guards against a hang
  std::promise<void> started, stopped, pool_ran;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(rt.spawn_blocking([&, stop = rt.stop_token()] {
    StopToken::Callback wake(stop, [&] { stopped.set_value(); });
    started.set_value();
    stopped.get_future().wait();
    ended = true;
  }));
  started.get_future().wait();
  ASSERT_TRUE(rt.spawn([&] { pool_ran.set_value(); }));
  EXPECT_EQ(pool_ran.get_future().wait_for(kLimit), std::future_status::ready);
  rt.shutdown();
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(rt.left_running());
  EXPECT_FALSE(rt.spawn_blocking([] {}));

  // A callback registered after the request runs at once; one gone before it never runs.
  StopSource source;
  bool late = false, at_once = false;
  { StopToken::Callback gone(source.token(), [&] { late = true; }); }
  source.request_stop();
  { StopToken::Callback now(source.token(), [&] { at_once = true; }); }
  EXPECT_FALSE(late);
  EXPECT_TRUE(at_once);
  EXPECT_TRUE(source.token().stop_requested());
  EXPECT_FALSE(StopToken().stop_requested());
}

// ---------------------------------------------------------------- one-shot channels

enum class Step { SendBeforeWait, SendWhileWaiting, DropBeforeWait, DropWhileWaiting, Expire, SendThenExpire };

// One row per ordering of send, sender drop, wait start and clock moves. expected is the single
// outcome the continuation must get, either a value or a RecvError.
struct ChannelCase {
  const char* name;
  Step step;
  RecvResult<std::string> expected;
};

class ChannelOutcome : public ::testing::TestWithParam<ChannelCase> {};

// The sender sits in an optional so cases can drop it with reset(). After the switch every case
// drops the sender, moves the clock 1000s and drains. Any second outcome, a close or a timeout,
// would then show, so exactly one entry proves one outcome.
TEST_P(ChannelOutcome, ExactlyOneOutcomeReachesTheContinuation) {
  const auto& c = GetParam();
  Runtime rt(RuntimeOptions{2, true});
  Outcomes<std::string> outcomes;
  auto [tx, rx] = oneshot::channel<std::string>();
  std::optional<oneshot::Sender<std::string>> sender(std::move(tx));

  switch (c.step) {
    case Step::SendBeforeWait:
      EXPECT_TRUE(sender->send("v"));
      std::move(rx).recv_for(rt, 10s, outcomes.sink());
      break;
    case Step::SendWhileWaiting:
      std::move(rx).recv_for(rt, 10s, outcomes.sink());
      // 9s stays below the 10s limit, so the value arrives before the timeout.
      rt.advance(9s);
      EXPECT_TRUE(sender->send("v"));
      break;
    case Step::DropBeforeWait:
      sender.reset();
      std::move(rx).recv_for(rt, 10s, outcomes.sink());
      break;
    case Step::DropWhileWaiting:
      std::move(rx).recv_for(rt, 10s, outcomes.sink());
      sender.reset();
      break;
    case Step::Expire:
      std::move(rx).recv_for(rt, 10s, outcomes.sink());
      // Reaching exactly 10s expires the wait. The late send then finds no waiting receiver and
      // returns false.
      rt.advance(10s);
      rt.drain();
      EXPECT_FALSE(sender->send("late"));
      break;
    case Step::SendThenExpire:
      std::move(rx).recv_for(rt, 10s, outcomes.sink());
      EXPECT_TRUE(sender->send("v"));
      // The value is delivered first. The 20s advance then passes the deadline but adds no
      // timeout.
      rt.drain();
      rt.advance(20s);
      break;
  }
  sender.reset();
  rt.advance(1000s);
  rt.drain();
  auto seen = outcomes.get();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelOutcome,
    ::testing::Values(ChannelCase{"SendBeforeWait", Step::SendBeforeWait, std::string("v")},
                      ChannelCase{"SendWhileWaiting", Step::SendWhileWaiting, std::string("v")},
                      ChannelCase{"DropBeforeWait", Step::DropBeforeWait, std::unexpected(RecvError::Closed)},
                      ChannelCase{"DropWhileWaiting", Step::DropWhileWaiting, std::unexpected(RecvError::Closed)},
                      ChannelCase{"Expire", Step::Expire, std::unexpected(RecvError::Timeout)},
                      ChannelCase{"SendThenExpire", Step::SendThenExpire, std::string("v")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// send returns false in three cases: the receiver was dropped, the Sender was default-constructed,
// or it already sent once.
TEST(Channel, SendToAGoneReceiverFailsQuietly) {
  Runtime rt(RuntimeOptions{1, true});
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto dropped = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
  {
    oneshot::Sender<int> empty;
    EXPECT_FALSE(empty.send(1));
  }
  {
    // A receiver whose wait ended (here by its value) counts as gone for a later send.
    auto [tx, rx] = oneshot::channel<int>();
    Outcomes<int> outcomes;
    std::move(rx).recv_for(rt, 1s, outcomes.sink());
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2));  // the sender is spent
    rt.drain();
    EXPECT_EQ(outcomes.get().size(), 1u);
  }
}

// Move-assigning into slot drops the old sender, so the first receiver gets Closed by the next
// drain. The new channel is untouched until send.
TEST(Channel, ReplacingASenderClosesTheOldChannel) {
  Runtime rt(RuntimeOptions{1, true});
  Outcomes<int> first;
  Outcomes<int> second;
  auto [tx1, rx1] = oneshot::channel<int>();
  auto [tx2, rx2] = oneshot::channel<int>();
  std::move(rx1).recv_for(rt, 60s, first.sink());
  std::move(rx2).recv_for(rt, 60s, second.sink());
  oneshot::Sender<int> slot = std::move(tx1);
  slot = std::move(tx2);  // the swap a newer waiting call makes
  rt.drain();
  ASSERT_EQ(first.get().size(), 1u);
  EXPECT_EQ(first.get()[0], std::unexpected(RecvError::Closed));
  EXPECT_TRUE(second.get().empty());
  EXPECT_TRUE(slot.send(5));
  rt.drain();
  ASSERT_EQ(second.get().size(), 1u);
  EXPECT_EQ(second.get()[0], 5);
}

// Waiting receivers hold no worker: with two workers and ten thousand waits pending, other tasks
// still run, and every wait still gets its value afterwards.
TEST(Channel, ManyWaitsDoNotHoldWorkers) {
  // recv_for registers a continuation instead of blocking, so 10000 pending waits leave both
  // workers free for the spawned task. No continuation runs before its sender sends. Each
  // continuation counts only the value matching its own index, so received reaching kWaits shows
  // every value reached its own wait.
  constexpr int kWaits = 10000;
  Runtime rt(RuntimeOptions{2, true});
  std::vector<oneshot::Sender<int>> senders;
  senders.reserve(kWaits);
  std::atomic<int> received{0};
  for (int i = 0; i < kWaits; ++i) {
    auto [tx, rx] = oneshot::channel<int>();
    senders.push_back(std::move(tx));
    std::move(rx).recv_for(rt, 60s, [&received, i](RecvResult<int> r) {
      if (r && *r == i) ++received;
    });
  }
  std::promise<void> other_task_ran;
  ASSERT_TRUE(rt.spawn([&] { other_task_ran.set_value(); }));
  EXPECT_EQ(other_task_ran.get_future().wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(received.load(), 0);

  for (int i = 0; i < kWaits; ++i) EXPECT_TRUE(senders[static_cast<std::size_t>(i)].send(i));
  rt.drain();
  EXPECT_EQ(received.load(), kWaits);
}

// Send, drop and expiry racing from several threads: every channel still sees exactly one outcome.
TEST(Channel, RacingOutcomesStayExactlyOnce) {
  // Even channels are sent to and channels 1, 5, 9 and so on are dropped, each on its own thread,
  // while advance(5s) expires whatever is still pending. Each of those therefore races its
  // timeout, while channels 3, 7, 11 and so on have only the timeout. Clearing the senders
  // afterwards would close anything left, and every counter must end at exactly 1.
  constexpr int kChannels = 2000;
  Runtime rt(RuntimeOptions{4, true});
  std::vector<std::atomic<int>> calls(kChannels);
  std::vector<oneshot::Sender<int>> senders;
  for (int i = 0; i < kChannels; ++i) {
    auto [tx, rx] = oneshot::channel<int>();
    senders.push_back(std::move(tx));
    std::move(rx).recv_for(rt, 5s, [&calls, i](RecvResult<int>) { ++calls[static_cast<std::size_t>(i)]; });
  }
  std::thread sending([&] {
    for (int i = 0; i < kChannels; i += 2) senders[static_cast<std::size_t>(i)].send(i);
  });
  std::thread dropping([&] {
    for (int i = 1; i < kChannels; i += 4) senders[static_cast<std::size_t>(i)] = oneshot::Sender<int>();
  });
  rt.advance(5s);
  sending.join();
  dropping.join();
  senders.clear();
  rt.drain();
  for (int i = 0; i < kChannels; ++i) EXPECT_EQ(calls[static_cast<std::size_t>(i)].load(), 1) << "channel " << i;
}

// The runtime is destroyed while the 60s wait is still pending. The later send must still complete
// without running anything.
TEST(Channel, ASenderOutlivingItsRuntimeIsHarmless) {
  auto rt = std::make_unique<Runtime>(RuntimeOptions{1, true});
  std::atomic<int> calls{0};
  auto [tx, rx] = oneshot::channel<int>();
  std::move(rx).recv_for(*rt, 60s, [&](RecvResult<int>) { ++calls; });
  rt.reset();
  EXPECT_TRUE(tx.send(1));  // the receiver was still waiting; its continuation is dropped unrun
  EXPECT_EQ(calls.load(), 0);
}

// recv waits with no time limit: however far the clock moves, only a value or Closed arrives.
TEST(Channel, RecvWithoutLimitEndsOnlyWithValueOrClose) {
  Runtime rt(RuntimeOptions{2, true});
  auto [tx1, rx1] = oneshot::channel<bool>();
  auto [tx2, rx2] = oneshot::channel<bool>();
  auto [tx3, rx3] = oneshot::channel<bool>();
  ASSERT_TRUE(tx3.send(true));  // sent before the wait began
  Outcomes<bool> sent, closed, early;
  std::move(rx1).recv(rt, sent.sink());
  std::move(rx2).recv(rt, closed.sink());
  std::move(rx3).recv(rt, early.sink());
  // A hundred years of clock time produces no Timeout for the two waits that have nothing sent
  // yet.
  rt.advance(std::chrono::hours(24 * 365 * 100));
  rt.drain();
  EXPECT_TRUE(sent.get().empty());
  EXPECT_TRUE(closed.get().empty());
  ASSERT_TRUE(tx1.send(false));
  { auto dropped = std::move(tx2); }
  rt.drain();
  ASSERT_EQ(sent.get().size(), 1u);
  EXPECT_EQ(sent.get()[0], RecvResult<bool>(false));
  ASSERT_EQ(closed.get().size(), 1u);
  EXPECT_EQ(closed.get()[0], RecvResult<bool>(std::unexpected(RecvError::Closed)));
  ASSERT_EQ(early.get().size(), 1u);
  EXPECT_EQ(early.get()[0], RecvResult<bool>(true));
}

}  // namespace
}  // namespace tolvane::shell
