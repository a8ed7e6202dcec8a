/*
 * Tests pthread_main_np under set_main_thread_query. With an empty query, only the process's
 * initial thread answers 1. Once a query is set, the answer follows that query, so the event
 * loop's thread counts as main and the initial thread no longer does.
 */
#include <tolvane/macos/pthread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(PthreadMainNp, InitialThreadIsMainUntilTheEventLoopIsNamed) {
  tolvane::macos::set_main_thread_query({});
  // gtest runs the tests on the process's initial thread.
  EXPECT_EQ(pthread_main_np(), 1);
  int other = -1;
  std::thread([&] { other = pthread_main_np(); }).join();
  EXPECT_EQ(other, 0);
}

TEST(PthreadMainNp, FollowsTheEventLoopsThreadOnceNamed) {
  std::atomic<std::thread::id> loop_thread;
  tolvane::macos::set_main_thread_query([&] { return std::this_thread::get_id() == loop_thread.load(); });
  int on_loop = -1;
  std::thread([&] {
    loop_thread = std::this_thread::get_id();
    on_loop = pthread_main_np();
  }).join();
  EXPECT_EQ(on_loop, 1);
  EXPECT_EQ(pthread_main_np(), 0);
  tolvane::macos::set_main_thread_query({});
  EXPECT_EQ(pthread_main_np(), 1);
}

}  // namespace
