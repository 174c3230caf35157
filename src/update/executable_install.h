// Installs an update archive over the running executable.
//
// The archive is a gzip-compressed tar with the new executable as a regular file named
// "mirtel" at its top level ("./mirtel" is the same). Other entries are unpacked into the
// staging directory only and removed with it.
#pragma once

#include <filesystem>

#include "lib/command.h"
#include "lib/outcome.h"

namespace mirtel::update {

// The path of the running executable, from /proc/self/exe.
Outcome<std::filesystem::path> running_executable();

// Unpacks the archive into a fresh staging directory beside target, makes its executable
// 0755 (no set-id bits), syncs it and renames it over target in one step. On failure target
// is untouched; the staging directory is removed in every case.
Outcome<void> install_executable(const Bytes& archive, const std::filesystem::path& target);

}  // namespace mirtel::update
