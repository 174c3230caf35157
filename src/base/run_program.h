// Starting a program and waiting for it to end.
#pragma once

#include "base/outcome.h"
#include "base/process.h"

namespace mirtel {

// Runs the program and waits for it. Fails with "<path>: <system error>" when it cannot be
// started or waited for, otherwise with "<path> ended by signal N" or "<path> exited with
// status N" unless it exited with 0.
Outcome<void> run_program(const ProgramStart& start);

}  // namespace mirtel
