/*
 * Every method of ChildProcess takes mutex_ before touching child_ or finished_, so callers on
 * different threads never race on collecting or signalling.
 */
#include "agent/child_process.h"

#include <memory>

namespace mirtel {

Outcome<std::shared_ptr<ChildProcess>> ChildProcess::start(const ProgramStart& start) {
  auto child = start_child(start);
  if (!child) return child.failure();
  // The constructor is private, so the object is made with new rather than std::make_shared.
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(*child)));
}

bool ChildProcess::collect() {
  std::lock_guard lock(mutex_);
  return child_.collect();
}

bool ChildProcess::running() {
  std::lock_guard lock(mutex_);
  child_.collect();  // an ended leader is collected on the way
  return !finished_;
}

void ChildProcess::kill() {
  std::lock_guard lock(mutex_);
  if (!finished_) child_.kill_group();
}

void ChildProcess::finished() {
  std::lock_guard lock(mutex_);
  // finished_ follows collect's result: if the leader cannot be collected yet, kill still signals
  // the group.
  finished_ = child_.collect();
}

}  // namespace mirtel
