// Starting a program and waiting for it to end.
#pragma once

#include <string>
#include <vector>

#include "base/outcome.h"
#include "base/spawn_support.h"

namespace mirtel {

// How run_program starts its program.
struct RunRules {
  bool search_path = false;  // look a bare name up in PATH
  int busy_retries = 0;      // starts tried again, 20 ms apart, while the file is busy
};

// Runs program with args after it, this process's environment and working directory, actions
// for its descriptors and default signal handling, and waits for it. Fails with
// "<program>: <system error>" when it cannot be started or waited for, otherwise with
// "<program> ended by signal N" or "<program> exited with status N" unless it exited with 0.
Outcome<void> run_program(const std::string& program, const std::vector<std::string>& args,
                          SpawnActions& actions, RunRules rules);

}  // namespace mirtel
