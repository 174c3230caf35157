// The one way work reaches the GTK main thread.
#pragma once

#include <functional>

namespace mirtel::platform {

// Runs fn on the thread that owns the default main context: at once when the caller is that
// thread, otherwise as soon as the loop gets to it.
void run_on_main_thread(std::function<void()> fn);

}  // namespace mirtel::platform
