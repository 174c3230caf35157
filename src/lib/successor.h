// Handing over to the updated application: once its window is up, this process ends and leaves
// it nothing of its own.
#pragma once

#include "base/app.h"

namespace mirtel {

// Stops every bridge process and the keep-awake child, then ends the process as a quit does.
// Both happen on the main thread, where the keep-awake command runs, so that no new child can
// come between the release and the end.
void end_for_successor(App& app);

}  // namespace mirtel
