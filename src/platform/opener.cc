/*
 * Spawns the opener without a shell, with the URL as its single argument, so characters like $( )
 * stay literal; every standard stream is the null device.
 */
#include "platform/opener.h"

#include "base/run_program.h"

namespace mirtel::platform {

Outcome<void> run_opener(const std::string& program, const std::string& url) {
  return run_program({.path = program,
                      .argv = {program, url},
                      .in = StdStream::null_device(),
                      .out = StdStream::null_device(),
                      .err = StdStream::null_device(),
                      .search_path = true});
}

}  // namespace mirtel::platform
