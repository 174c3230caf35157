#include "folder/write_file.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "base/utf8.h"
#include "folder/dir_chain.h"
#include "folder/path_rules.h"
#include "folder/target_locks.h"

namespace mirtel {
namespace {

// Removes the temporary file after a failed step (its descriptor closes after this); answers
// that step's failure.
Failure abandon(int dir, const std::string& temp, Failure failure) {
  ::unlinkat(dir, temp.c_str(), 0);
  return failure;
}

// The name whose write a temporary name belongs to: ".x.mirtel-tmp" and
// "..x.mirtel-tmp.mirtel-tmp" both belong to "x".
std::string_view temporary_family(std::string_view name) {
  constexpr std::string_view suffix = ".mirtel-tmp";
  while (name.size() > suffix.size() && name.front() == '.' && name.ends_with(suffix)) {
    name = name.substr(1, name.size() - 1 - suffix.size());
  }
  return name;
}

// Writes take turns per directory (by identity, whatever path led there) and temporary-name
// family: a write of x and a write of x's temporary name never overlap.
std::string turn_key(const struct stat& dir, std::string_view name) {
  std::string key = std::to_string(dir.st_dev) + ':' + std::to_string(dir.st_ino) + '/';
  key.append(temporary_family(name));
  return key;
}

KeyedLocks& write_turns() {
  static KeyedLocks locks;
  return locks;
}

// Creates the temporary file afresh. What stands at its name is never opened: a regular file
// left over from an earlier write gives way to the new one, a link answers as an open that does
// not follow it, anything else as the name being taken.
Outcome<UniqueFd> create_temporary(int dir, const std::string& temp) {
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(open_beneath(dir, temp, O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (fd) return fd;
    if (errno != EEXIST || attempt > 0) return fail(system_error_text(errno));
    struct stat st;
    if (::fstatat(dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(system_error_text(ELOOP));
      if (S_ISDIR(st.st_mode)) return fail(system_error_text(EISDIR));
      if (!S_ISREG(st.st_mode)) return fail(system_error_text(EEXIST));
      if (::unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT) {
        return fail(system_error_text(errno));
      }
    }
  }
}

}  // namespace

std::optional<std::string> usable_header(const Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  for (char c : it->second) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return it->second;
}

Outcome<std::string> percent_decode_path(std::string_view text) {
  auto out = percent_decode(text, PercentRules{.bad_escape = PercentRules::BadEscape::keep_at_end});
  if (!out || !is_valid_utf8(*out)) return fail("bad path");
  return std::move(*out);
}

std::string temporary_name(std::string_view name) {
  std::string temp = ".";
  temp.append(name);
  temp.append(".mirtel-tmp");
  return temp;
}

Outcome<void> write_file_blocking(const std::filesystem::path& root, std::string_view rel_path,
                                  const Bytes& body) {
  UniqueFd root_dir = open_folder_root(root);
  if (!root_dir) return fail("missing");
  auto components = split_rel_path(rel_path);
  if (!components) return components.failure();
  auto target = resolve_in_root(root_dir.get(), *components, true);
  if (!target) return target.failure();
  // Everything from here on happens in this one directory, wherever it is moved meanwhile.
  const int dir = target->dirs.top();
  const std::string& name = components->back();

  struct stat dir_status;
  if (::fstat(dir, &dir_status) != 0) return fail(system_error_text(errno));
  KeyedLocks::Guard turn(write_turns(), turn_key(dir_status, name));

  if (target->last && S_ISDIR(target->last->st_mode)) return fail("is a dir");

  const std::string temp = temporary_name(name);
  auto created = create_temporary(dir, temp);
  if (!created) return created.failure();
  UniqueFd fd = std::move(created).value();
  const std::string_view data(reinterpret_cast<const char*>(body.data()), body.size());
  if (auto written = write_all(fd.get(), data); !written) return abandon(dir, temp, written.failure());
  if (auto synced = sync_to_disk(fd.get()); !synced) return abandon(dir, temp, synced.failure());
  fd.reset();

  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    return abandon(dir, temp, fail(system_error_text(errno)));
  }
  return {};
}

}  // namespace mirtel
