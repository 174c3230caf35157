#include "platform/shell.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "platform/gtk_shell.h"

namespace mirtel {

Outcome<std::unique_ptr<App>> build_shell(ShellParts parts) {
  auto shell = platform::GtkShell::create(std::move(parts));
  if (!shell) return shell.failure();
  return std::unique_ptr<App>(std::move(*shell));
}

void run_shell(std::unique_ptr<App> app) {
  // The application is never destroyed: no destructor of a shared state runs at quit.
  auto* shell = dynamic_cast<platform::GtkShell*>(app.release());
  if (!shell) {
    std::fprintf(stderr, "Mirtel: the application was not built by the shell\n");
    std::abort();
  }
  int status = shell->run_loop();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace mirtel
