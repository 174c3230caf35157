/*
 * Queues work on the main thread that calls stop_all on the Agent state and release_awake on the
 * Awake state, each only when present, then quits.
 */
#include "lib/successor.h"

#include "agent/agent.h"
#include "awake/awake.h"

namespace mirtel {

void end_for_successor(App& app) {
  app.run_on_main([&app] {
    if (auto* agent = app.states().get<Agent>()) stop_all(*agent);
    if (auto* awake = app.states().get<Awake>()) release_awake(*awake);
    app.quit();
  });
}

}  // namespace mirtel
