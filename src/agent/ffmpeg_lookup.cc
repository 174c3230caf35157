/*
 * Looks for ffmpeg by running which, itself found through PATH, with its output discarded; only
 * exit status 0 counts.
 */
#include "agent/ffmpeg_lookup.h"

#include "base/run_program.h"

namespace mirtel {

bool ffmpeg_on_path() {
  return run_program({.path = "which",
                      .argv = {"which", "ffmpeg"},
                      .out = StdStream::null_device(),
                      .err = StdStream::null_device(),
                      .search_path = true})
      .ok();
}

}  // namespace mirtel
