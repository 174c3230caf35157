#include "folder/read_files.h"

#include <algorithm>
#include <cerrno>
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

// Appends the regular file name beneath dir to out; answers the number of bytes appended, or
// nothing (out unchanged) when it is not a regular file within the limit or cannot be read. The
// test is made on the opened file, and no more than the limit is taken from it, whatever it
// turns into meanwhile.
std::optional<std::uint64_t> append_file(Bytes& out, int dir, const std::string& name) {
  // Non-blocking, so a file swapped for a pipe after the test cannot hang the read.
  UniqueFd fd(open_beneath(dir, name, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > read_file_limit) {
    return std::nullopt;
  }

  const std::size_t start = out.size();
  // One byte beyond the reported size lets the end of file show without another round.
  std::size_t chunk = static_cast<std::size_t>(st.st_size) + 1;
  std::size_t have = 0;
  while (have < read_file_limit) {
    const std::size_t want = std::min<std::size_t>(chunk, read_file_limit - have);
    if (out.size() < start + have + want) out.resize(start + have + want);
    ssize_t n = ::read(fd.get(), out.data() + start + have, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(start);
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    chunk = 64 * 1024;  // the file grew while it was read
  }
  out.resize(start + have);
  return have;
}

}  // namespace

Outcome<FolderReadReply> read_files_blocking(const std::filesystem::path& root,
                                             const std::vector<std::string>& paths) {
  UniqueFd root_dir = open_folder_root(root);
  if (!root_dir) return fail("missing");
  const std::size_t header = 4 + 8 * paths.size();
  FolderReadReply reply;
  // Room for the most a reply can gather, so the buffer never moves while it fills; pages
  // that stay unused are never touched and cost no memory.
  reply.reserve(header + read_reply_budget + read_file_limit);
  reply.resize(header);
  put_le(reply, 0, paths.size(), 4);

  std::uint64_t gathered = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::uint64_t length = not_delivered;
    auto components = split_rel_path(paths[i]);
    if (components && !withheld(*components) && gathered < read_reply_budget) {
      auto target = resolve_in_root(root_dir.get(), *components, false);
      // Only what was a regular file when looked at is opened: no device or pipe is touched.
      if (target && target->last && S_ISREG(target->last->st_mode)) {
        if (auto read = append_file(reply, target->dirs.top(), components->back())) {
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
