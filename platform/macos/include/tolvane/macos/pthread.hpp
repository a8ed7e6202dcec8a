// Stand-in for the system thread library's pthread_main_np: answers 1 when the caller runs on
// the main thread, the thread of the application's event loop, and 0 otherwise.
//
// Until the application names its event loop's thread, the process's initial thread counts as
// the main thread (as on the original platform, and as with the GTK backend, whose loop runs there).
#pragma once

#include <functional>

extern "C" int pthread_main_np(void);

namespace tolvane::macos {

// Installs the question "is the calling thread the event loop's thread?" (for example the window
// shell's is_main_thread). An empty function restores the default.
void set_main_thread_query(std::function<bool()> query);

}  // namespace tolvane::macos
