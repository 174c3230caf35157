/*
 * Finds the running executable's path and file identity from /proc and checks that the started
 * file is the one whose mapping holds this code. running_program stats /proc/self/exe, then scans
 * /proc/self/maps for the mapping that contains file_holding_this_code's own address and compares
 * device and inode. program_at_start keeps that result from its first call for the rest of the
 * process.
 */
#include "base/executable_path.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace mirtel {
namespace {

struct MappedFile {
  FileIdentity file;
  std::string path;
};

// The file that the mapping holding this function comes from.
std::optional<MappedFile> file_holding_this_code() {
  // This function's own address lies in the executable mapping of the file that contains it.
  const auto here = reinterpret_cast<std::uintptr_t>(&file_holding_this_code);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t start = 0, end = 0;
    unsigned major_id = 0, minor_id = 0;
    unsigned long long inode = 0;
    int path_at = 0;
    // Parses start-end, skips permissions and offset, and reads the device as hex major:minor and
    // then the inode; %n stores where the path column starts and is not counted, hence 5.
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %*s %*s %x:%x %llu %n", &start, &end, &major_id,
                    &minor_id, &inode, &path_at) != 5)
      continue;
    // The end address is exclusive.
    if (here >= start && here < end)
      return MappedFile{{makedev(major_id, minor_id), static_cast<ino_t>(inode)}, line.substr(path_at)};
  }
  return std::nullopt;
}

}  // namespace

Outcome<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(system_error_text(ec.value()));
  return path;
}

Outcome<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(system_error_text(errno));
  return FileIdentity{st.st_dev, st.st_ino};
}

Outcome<RunningProgram> running_program() {
  auto path = executable_path();
  if (!path) return path.failure();
  // stat follows /proc/self/exe to the file the kernel started.
  const auto started = file_identity("/proc/self/exe");
  if (!started) return started.failure();
  auto code = file_holding_this_code();
  if (!code) return fail("the file that holds the running program cannot be found");
  // Started through a loader, the kernel ran the loader: that file is not ours to replace.
  // Some file systems show the underlying file in the maps; the path then tells.
  if (code->file != *started && code->path != path->string())
    return fail("the application was started through another program (" + path->string() +
                "); start the application itself to update it");
  return RunningProgram{std::move(*path), *started};
}

const Outcome<RunningProgram>& program_at_start() {
  // A function-local static: computed once, on the first call, even when several threads call at
  // the same time.
  static const Outcome<RunningProgram> program = running_program();
  return program;
}

}  // namespace mirtel
