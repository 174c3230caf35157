#pragma once

namespace mirtel {

// Builds the configuration and the shell, then hands the main thread to the event loop for
// the rest of the process's life.
[[noreturn]] void run();

}  // namespace mirtel
