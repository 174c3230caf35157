// Keep-awake: while the page asks for it, a child process holds an idle inhibitor. The child
// watches our own process and ends by itself when the application ends.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/command.h"
#include "base/outcome.h"
#include "base/process.h"
#include "folder/registry.h"

namespace mirtel {

struct Awake {
  // Holds the inhibitor with program (the configuration's, or one that takes the same
  // arguments), named by absolute path.
  explicit Awake(std::string program);
  Awake(const Awake&) = delete;
  Awake& operator=(const Awake&) = delete;
  ~Awake();  // releases a held child

  const std::string program;
  std::mutex child_mutex;
  // Leads a process group of its own, with its standard streams on the null device; releasing
  // it kills the whole group, so whatever the child started goes with it.
  std::optional<Child> child;  // guarded by child_mutex
};

// Starts the child when on and none is held; releases it when off. Fails only with "forbidden".
Outcome<void> set_awake(const std::string& key, bool on, Folders& folders, Awake& awake);

// Releases the child in slot, if any, and leaves the slot empty.
void stop_awake(std::optional<Child>& slot);

// Releases the held child, if any, under the state's lock.
void release_awake(Awake& awake);

// The command body: null, or "forbidden".
CommandResult agent_awake(Folders& folders, Awake& awake, const std::string& key, bool on);

}  // namespace mirtel
