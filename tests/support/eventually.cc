#include "eventually.h"

#include <algorithm>
#include <thread>

namespace mirtel::testing {

::testing::AssertionResult eventually(std::string_view what, const std::function<bool()>& done,
                                      std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  // Quick to see a change that comes soon, without spinning on a slow one.
  std::chrono::milliseconds pause{1};
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return ::testing::AssertionFailure()
             << "waited " << std::chrono::duration<double>(timeout).count() << " s in vain for: " << what;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace mirtel::testing
