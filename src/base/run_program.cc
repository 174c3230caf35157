/*
 * Starts a program and waits for it, turning a start, wait or exit failure into text that begins
 * with the program's path.
 */
#include "base/run_program.h"

namespace mirtel {

Outcome<void> run_program(const ProgramStart& start) {
  auto child = start_child(start);
  if (!child) return fail(start.path + ": " + child.error());
  auto status = child->wait();
  if (!status) return fail(start.path + ": " + status.error());
  if (auto failed = exit_failure(start.path, *status)) return fail(std::move(*failed));
  return {};
}

}  // namespace mirtel
