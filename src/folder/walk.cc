#include "folder/walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/unique_fd.h"
#include "folder/dir_chain.h"
#include "folder/json_text.h"
#include "folder/registry.h"

namespace mirtel {
namespace {

// A subdirectory met in a listing and not entered yet.
struct PendingDir {
  std::string name;  // raw bytes, as the file system names it
  std::string rel;   // text form, '/'-joined
};

bool named_in(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n == name; });
}

std::uint64_t mtime_ms(const struct stat& st) { return epoch_ms(st.st_mtim); }

// Failures that say the entry is not there to list (gone, replaced by a link or a file, no
// permission). Any other (no descriptor left, no memory, an I/O error) leaves files out that
// are there.
bool nothing_to_list(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == EPERM;
}

// The longest end an answer can get: `],"secrets":` + 10 digits + `,"more":false}`.
constexpr std::size_t answer_end_bound = 12 + 10 + 14;

std::string join(std::string_view base, std::string_view name) {
  std::string out;
  out.reserve(base.size() + 1 + name.size());
  out.append(base);
  if (!base.empty()) out += '/';
  out.append(name);
  return out;
}

// Depth first: the subdirectories of each listed directory wait on a stack of their own, one
// level per directory that has any, and the last one listed is entered first. Every directory
// is opened beneath its parent's handle without following a link.
class Walker {
 public:
  Walker(const std::vector<std::string>& ignore, const std::vector<std::string>& secret_dirs,
         const WalkLimits& limits)
      : ignore_(ignore), secret_dirs_(secret_dirs), limits_(limits), json_(out_) {
    out_ = R"({"files":[)";
  }

  std::string run(const std::filesystem::path& root) {
    UniqueFd root_dir = open_folder_root(root);
    if (root_dir) {
      walk(root_dir.get());
    } else {
      note_failure(errno);
    }
    json_.raw(R"(],"secrets":)");
    json_.number(secrets_);
    json_.raw(more_ ? R"(,"more":true})" : R"(,"more":false})");
    return std::move(out_);
  }

 private:
  // levels[0] waits in the root; levels[i] in the directory at depth i of dirs.
  void walk(int root) {
    DirChain dirs(root, dir_handle_window);
    std::vector<std::vector<PendingDir>> levels(1);
    list(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), {}, levels[0]);
    while (!stopped_) {
      if (levels.back().empty()) {
        if (levels.size() == 1) return;
        levels.pop_back();
        dirs.pop();
        continue;
      }
      PendingDir next = std::move(levels.back().back());
      levels.back().pop_back();
      const int parent = dirs.top();
      if (parent < 0) {  // gone meanwhile, and all that waits in it with it
        note_failure(errno);
        levels.back().clear();
        continue;
      }
      std::vector<PendingDir> inside;
      const int fd = open_beneath(parent, next.name, O_RDONLY | O_DIRECTORY);
      UniqueFd handle = list(fd, next.rel, inside);
      if (inside.empty() || stopped_) continue;
      dirs.push(std::move(next.name), std::move(handle));
      levels.push_back(std::move(inside));
    }
  }

  // Lists the directory open at fd (taken over): its files go into the result, its
  // subdirectories into subdirs. Answers a handle of it when it has subdirectories.
  UniqueFd list(int fd, const std::string& rel, std::vector<PendingDir>& subdirs) {
    if (fd < 0) {
      note_failure(errno);
      return {};
    }
    DirStream stream = list_directory(fd);
    if (!stream) {
      note_failure(errno);
      return {};
    }
    const int dir = ::dirfd(stream.get());
    // readdir answers null both at the end and on a read failure; either ends this directory,
    // and only errno tells them apart.
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream.get());
      if (!entry) {
        if (errno != 0) note_failure(errno);
        break;
      }
      const std::string_view raw(entry->d_name);
      if (raw == "." || raw == "..") continue;
      const std::string name = lossy_utf8(raw);
      if (named_in(ignore_, name)) continue;

      struct stat st;
      bool have_stat = false;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          note_failure(errno);
          continue;
        }
        have_stat = true;
        type = IFTODT(st.st_mode);
      }
      if (type == DT_DIR) {
        if (named_in(secret_dirs_, name)) {
          ++secrets_;
        } else {
          subdirs.push_back({std::string(raw), join(rel, name)});
        }
        continue;
      }
      if (type != DT_REG) continue;  // symbolic links, pipes, devices, sockets
      if (!have_stat && ::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        note_failure(errno);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (!add_file(rel, name, st) || count_ == limits_.files) {
        more_ = true;
        stopped_ = true;
        return {};
      }
    }
    if (subdirs.empty()) return {};
    return UniqueFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  }

  // False, with the answer unchanged, when the file would take the answer past its bound.
  bool add_file(std::string_view dir_rel, std::string_view name, const struct stat& st) {
    const std::size_t before = out_.size();
    json_.raw(count_ == 0 ? R"({"path":)" : R"(,{"path":)");
    path_buf_.assign(dir_rel);
    if (!dir_rel.empty()) path_buf_ += '/';
    path_buf_.append(name);
    json_.string(path_buf_);
    json_.raw(R"(,"size":)");
    json_.number(static_cast<std::uint64_t>(st.st_size));
    json_.raw(R"(,"mtime":)");
    json_.number(mtime_ms(st));
    json_.raw("}");
    if (out_.size() + answer_end_bound > limits_.bytes) {
      out_.resize(before);
      return false;
    }
    ++count_;
    return true;
  }

  // A directory or entry that is there could not be listed: the answer is not the whole folder.
  void note_failure(int err) {
    if (!nothing_to_list(err)) more_ = true;
  }

  const std::vector<std::string>& ignore_;
  const std::vector<std::string>& secret_dirs_;
  const WalkLimits limits_;
  std::string out_;
  JsonText json_;
  std::string path_buf_;
  std::size_t count_ = 0;
  std::uint32_t secrets_ = 0;
  bool more_ = false;     // the answer leaves files out
  bool stopped_ = false;  // a cap was reached: the walk ends here
};

}  // namespace

std::string walk_folder_blocking(const std::filesystem::path& root, const std::vector<std::string>& ignore,
                                 const std::vector<std::string>& secret_dirs, const WalkLimits& limits) {
  return Walker(ignore, secret_dirs, limits).run(root);
}

}  // namespace mirtel
