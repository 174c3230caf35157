// Where the running executable lies.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/outcome.h"

namespace mirtel {

// The path of the running executable, from /proc/self/exe. The kernel appends " (deleted)" to
// an executable that was removed or replaced since it started.
Outcome<std::filesystem::path> executable_path();

// A file as the file system tells it apart from every other.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at path now, links followed.
Outcome<FileIdentity> file_identity(const std::filesystem::path& path);

// This program's executable: its path and the file that was started.
struct RunningProgram {
  std::filesystem::path path;
  FileIdentity file;
};

// This program's executable as it was at start, read once at the first call: the shell calls it
// while it starts, before another instance's update can move the file. Fails when the running
// executable is not the file that holds this program's code, as when a dynamic loader was
// started with the program as its argument.
const Outcome<RunningProgram>& program_at_start();

// What /proc/self/exe and the file that holds this program's code say now; the work of
// program_at_start.
Outcome<RunningProgram> running_program();

}  // namespace mirtel
