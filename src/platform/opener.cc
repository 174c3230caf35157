#include "platform/opener.h"

#include "base/run_program.h"

namespace mirtel::platform {

Outcome<void> run_opener(const std::string& program, const std::string& url) {
  SpawnActions actions;
  actions.null_stdio();
  return run_program(program, {url}, actions, RunRules{.search_path = true});
}

}  // namespace mirtel::platform
