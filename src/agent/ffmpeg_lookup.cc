#include "agent/ffmpeg_lookup.h"

#include <unistd.h>

#include "base/run_program.h"

namespace mirtel {

bool ffmpeg_on_path() {
  SpawnActions actions;
  actions.to_null(STDOUT_FILENO);
  actions.to_null(STDERR_FILENO);
  return run_program("which", {"ffmpeg"}, actions, RunRules{.search_path = true}).ok();
}

}  // namespace mirtel
