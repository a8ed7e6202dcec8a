/*
 * Provides pthread_main_np. It uses the query installed by set_main_thread_query if there is one;
 * otherwise it compares the thread id with the process id, which are equal only on the initial
 * thread under Linux.
 */
#include <tolvane/macos/pthread.hpp>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <utility>

namespace {

std::mutex query_mutex;
std::shared_ptr<const std::function<bool()>> main_thread_query;  // guarded by query_mutex

}  // namespace

namespace tolvane::macos {

void set_main_thread_query(std::function<bool()> query) {
  // An empty function clears the query. The shared_ptr is copied out under the lock and called
  // outside it, so a query that is running keeps its function alive even if another call replaces
  // it.
  auto next = query ? std::make_shared<const std::function<bool()>>(std::move(query)) : nullptr;
  std::lock_guard lock(query_mutex);
  main_thread_query = std::move(next);
}

}  // namespace tolvane::macos

extern "C" int pthread_main_np(void) {
  std::shared_ptr<const std::function<bool()>> query;
  {
    std::lock_guard lock(query_mutex);
    query = main_thread_query;
  }
  if (query) return (*query)() ? 1 : 0;
  return gettid() == getpid() ? 1 : 0;
}
