/*
 * Starts the process. It builds the configuration on a thread with an 8 MiB stack, then assembles
 * the shell from it with the command handler, the permission check and the setup step, and hands
 * the main thread to the event loop. Any failure prints a message to stderr and aborts.
 */
#include "lib/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "lib/config.h"
#include "lib/dispatcher.h"
#include "lib/permissions.h"
#include "lib/setup.h"
#include "platform/shell.h"

namespace mirtel {
namespace {

constexpr std::size_t config_stack_size = 8 * 1024 * 1024;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void* build_config(void* out) {
  // Runs on the large-stack thread; the result travels back through the optional the caller owns,
  // which stays alive until the join.
  static_cast<std::optional<Context>*>(out)->emplace(build_context(embedded_assets()));
  return nullptr;
}

// The configuration is built on a thread of its own with a large stack, as the shell expects.
Context build_config_on_large_stack() {
  std::optional<Context> built;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, config_stack_size);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, build_config, &built);
  pthread_attr_destroy(&attr);
  if (err != 0) die(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  // Only after the join is it safe to read built below.
  pthread_join(thread, nullptr);
  if (!built) std::abort();
  return std::move(*built);
}

}  // namespace

void run() {
  auto shell =
      build_shell(ShellParts{build_config_on_large_stack(), invoke_handler, permission_allows, setup_app});
  if (!shell) die("Mirtel: не удалось запустить приложение: " + shell.error());
  run_shell(std::move(shell).value());
}

}  // namespace mirtel
