#include "folder/walk.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folder/json_text.h"
#include "folder/registry.h"

namespace mirtel {
namespace {

struct PendingDir {
  std::string full;  // raw bytes, as the file system names it
  std::string rel;   // text form, '/'-joined
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool named_in(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n == name; });
}

DirHandle open_dir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (!dir) ::close(fd);
  return DirHandle(dir);
}

std::uint64_t mtime_ms(const struct stat& st) { return epoch_ms(st.st_mtim); }

std::string join(std::string_view base, std::string_view name) {
  std::string out;
  out.reserve(base.size() + 1 + name.size());
  out.append(base);
  if (!base.empty() && base.back() != '/') out += '/';
  out.append(name);
  return out;
}

class Walker {
 public:
  Walker(const std::vector<std::string>& ignore, const std::vector<std::string>& secret_dirs)
      : ignore_(ignore), secret_dirs_(secret_dirs), json_(out_) {
    out_ = R"({"files":[)";
  }

  std::string run(const std::filesystem::path& root) {
    stack_.push_back({root.native(), {}});
    while (!stack_.empty() && !more_) {
      PendingDir dir = std::move(stack_.back());
      stack_.pop_back();
      list(dir);
    }
    json_.raw(R"(],"secrets":)");
    json_.number(secrets_);
    json_.raw(more_ ? R"(,"more":true})" : R"(,"more":false})");
    return std::move(out_);
  }

 private:
  void list(const PendingDir& dir) {
    DirHandle handle = open_dir(dir.full);
    if (!handle) return;
    const int fd = ::dirfd(handle.get());
    // readdir answers null both at the end and on a read failure; either ends this directory.
    while (const dirent* entry = ::readdir(handle.get())) {
      const std::string_view raw(entry->d_name);
      if (raw == "." || raw == "..") continue;
      const std::string name = lossy_utf8(raw);
      if (named_in(ignore_, name)) continue;

      struct stat st;
      bool have_stat = false;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        type = IFTODT(st.st_mode);
      }
      if (type == DT_DIR) {
        if (named_in(secret_dirs_, name)) {
          ++secrets_;
        } else {
          stack_.push_back({join(dir.full, raw), join(dir.rel, name)});
        }
        continue;
      }
      if (type != DT_REG) continue;  // symbolic links, pipes, devices, sockets
      if (!have_stat && ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      add_file(dir.rel, name, st);
      if (count_ == walk_file_cap) {
        more_ = true;
        return;
      }
    }
  }

  void add_file(std::string_view dir_rel, std::string_view name, const struct stat& st) {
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
    ++count_;
  }

  const std::vector<std::string>& ignore_;
  const std::vector<std::string>& secret_dirs_;
  std::string out_;
  JsonText json_;
  std::vector<PendingDir> stack_;
  std::string path_buf_;
  std::size_t count_ = 0;
  std::uint32_t secrets_ = 0;
  bool more_ = false;
};

}  // namespace

std::string walk_tree_json(const std::filesystem::path& root,
                           const std::vector<std::string>& ignore,
                           const std::vector<std::string>& secret_dirs) {
  return Walker(ignore, secret_dirs).run(root);
}

}  // namespace mirtel
