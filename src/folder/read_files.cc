#include "folder/read_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "folder/dir_chain.h"
#include "folder/path_rules.h"

namespace mirtel {
namespace {

void put_le(Bytes& out, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool withheld(const std::vector<std::string>& components) {
  if (std::any_of(components.begin(), components.end(),
                  [](const std::string& c) { return is_credential_dir(c); })) {
    return true;
  }
  return is_secret_file(components.back());
}

// The process's own descriptors as a directory: each entry opens the very file its descriptor
// holds, whatever is renamed meanwhile.
UniqueFd open_own_descriptors() {
  return UniqueFd(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The file open at place (an O_PATH handle), opened again for reading.
UniqueFd reopen_for_reading(int own_descriptors, int place) {
  char name[16];
  std::snprintf(name, sizeof name, "%d", place);
  return UniqueFd(::openat(own_descriptors, name, O_RDONLY | O_CLOEXEC));
}

// Appends the regular file name beneath dir to out; answers the number of bytes appended, or
// nothing (out unchanged) when it is not a regular file within the limit, cannot be read, or is
// found larger than the limit while it is read.
std::optional<std::uint64_t> append_file(Bytes& out, int own_descriptors, int dir, const std::string& name,
                                         ReadSteps* steps) {
  if (steps) steps->before_open(dir, name);
  // Opening a pipe or a device can have effects of its own: the first open only names the file,
  // and it is opened for reading once the handle shows a regular file.
  UniqueFd place(open_beneath(dir, name, O_PATH));
  if (!place) return std::nullopt;
  struct stat st;
  if (::fstat(place.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > read_file_limit) {
    return std::nullopt;
  }
  UniqueFd fd = reopen_for_reading(own_descriptors, place.get());
  if (!fd) return std::nullopt;
  place.reset();
  if (steps) steps->before_read(dir, name);

  // Up to one byte past the limit, which tells a file that grew past it from one that ends there.
  constexpr std::size_t most = read_file_limit + 1;
  const std::size_t start = out.size();
  // One byte beyond the reported size lets the end of file show without another round.
  std::size_t chunk = static_cast<std::size_t>(st.st_size) + 1;
  std::size_t have = 0;
  while (have < most) {
    const std::size_t want = std::min<std::size_t>(chunk, most - have);
    if (out.size() < start + have + want) out.resize(start + have + want);
    ssize_t n = ::read(fd.get(), out.data() + start + have, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(start);
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    // A short read that ends at the reported size is the end of the file: no round to see it.
    if (static_cast<std::size_t>(n) < want && have == static_cast<std::uint64_t>(st.st_size)) break;
    chunk = 64 * 1024;  // the file grew while it was read
  }
  if (have > read_file_limit) {
    out.resize(start);
    return std::nullopt;
  }
  out.resize(start + have);
  return have;
}

}  // namespace

Outcome<FolderReadReply> read_files_blocking(const std::filesystem::path& root,
                                             const std::vector<std::string>& paths, ReadSteps* steps) {
  UniqueFd root_dir = open_folder_root(root);
  if (!root_dir) return fail("missing");
  const UniqueFd own_descriptors = open_own_descriptors();
  const std::size_t header = 4 + 8 * paths.size();
  FolderReadReply reply;
  // Room for the most a reply can gather, so the buffer never moves while it fills; pages
  // that stay unused are never touched and cost no memory.
  reply.reserve(header + read_reply_budget + read_file_limit + 1);
  reply.resize(header);
  put_le(reply, 0, paths.size(), 4);

  std::uint64_t gathered = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::uint64_t length = not_delivered;
    auto components = split_rel_path(paths[i]);
    if (components && !withheld(*components) && gathered < read_reply_budget) {
      // The file itself is examined on a handle of its own when it is opened.
      auto target = resolve_dirs_in_root(root_dir.get(), *components, false);
      if (target) {
        if (auto read =
                append_file(reply, own_descriptors.get(), target->dirs.top(), components->back(), steps)) {
          length = *read;
          gathered += *read;
        }
      }
    }
    put_le(reply, 4 + 8 * i, length, 8);
  }
  return reply;
}

}  // namespace mirtel
