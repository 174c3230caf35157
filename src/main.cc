#include <csignal>

#include "lib/startup.h"

int main() {
  // A write to a pipe whose reader has gone must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  mirtel::run();
}
