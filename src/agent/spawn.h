// Starting a bridge process and reading its greeting.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/bridge_env.h"
#include "agent/child_process.h"
#include "agent/line_reader.h"
#include "agent/session.h"
#include "base/outcome.h"
#include "base/unique_fd.h"

namespace mirtel {

// How long a new process may take to write its first line before it is killed.
inline constexpr std::chrono::milliseconds greeting_timeout{60'000};

struct BridgeProcess {
  std::shared_ptr<ChildProcess> child;
  UniqueFd input;     // write end of its standard input
  LineReader output;  // its standard output
};

// Runs program with the arguments mode and root, in root, as the leader of a process group of
// its own, with stderr on the null device and the bridge environment. Fails with "stdin" or
// "stdout" when that pipe cannot be made, or with "не удалось запустить mirtel: " and the
// system's text (the output pipe cannot be made non-blocking, the program cannot start).
Outcome<BridgeProcess> start_bridge_process(const std::filesystem::path& program, const std::string& mode,
                                            const std::filesystem::path& root,
                                            const std::vector<std::filesystem::path>& path_prefix,
                                            const EnvPairs& extra_env);

enum class GreetingStatus { ok, no_answer, timed_out };
void PrintTo(GreetingStatus status, std::ostream* os);  // for a failed test

struct Greeting {
  GreetingStatus status = GreetingStatus::no_answer;
  nlohmann::json value;
};

// The first line, which must be one JSON value in valid UTF-8, from whichever process of the
// bridge writes it: child is collected as soon as it ends, and reading goes on until the output
// ends or the deadline passes.
Greeting read_greeting(LineReader& output, ChildProcess& child, LineReader::Deadline deadline);

struct SpawnedBridge {
  Session session;
  nlohmann::json greeting;
};

// Starts the process, waits for its greeting (at most timeout), then starts its I/O thread. A
// process whose greeting failed is killed with its group only when it timed out; either way it
// is collected once it ends (see Abandoned in spawn.cc for the bound on those that keep running).
Outcome<SpawnedBridge> spawn_bridge(const std::filesystem::path& program, const std::string& mode,
                                    const std::filesystem::path& root,
                                    const std::vector<std::filesystem::path>& path_prefix,
                                    const EnvPairs& extra_env,
                                    std::chrono::milliseconds timeout = greeting_timeout);

}  // namespace mirtel
