#include "folder/write_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folder/path_rules.h"
#include "folder/target_locks.h"
#include "lib/hex.h"
#include "lib/unique_fd.h"
#include "lib/utf8.h"

namespace mirtel {
namespace {

// All bytes were written, or errno of the failure.
int write_all(int fd, const Bytes& body) {
  std::size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int flush_to_disk(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Removes the temporary file after a failed step (its descriptor closes after this); answers
// that step's error.
Failure abandon(const std::string& temp, int err) {
  ::unlink(temp.c_str());
  return fail(system_error_text(err));
}

KeyedLocks& target_locks() {
  static KeyedLocks locks;
  return locks;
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
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.size() - i > 2) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return fail("bad path");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  if (!is_valid_utf8(out)) return fail("bad path");
  return out;
}

std::string temporary_name(std::string_view name) {
  std::string temp = ".";
  temp.append(name);
  temp.append(".mirtel-tmp");
  return temp;
}

Outcome<void> write_file_in_root(const std::filesystem::path& root, std::string_view rel_path,
                                 const Bytes& body) {
  auto components = split_rel_path(rel_path);
  if (!components) return components.failure();
  auto target_path = resolve_in_root(root, *components, true);
  if (!target_path) return target_path.failure();
  const std::string& target = target_path->native();

  // The temporary name is fixed per target, so two writes of one target must not overlap.
  KeyedLocks::Guard turn(target_locks(), target);

  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail("is a dir");

  std::string temp = target.substr(0, target.size() - components->back().size());
  temp += temporary_name(components->back());

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(system_error_text(errno));
  if (int err = write_all(fd.get(), body)) return abandon(temp, err);
  if (int err = flush_to_disk(fd.get())) return abandon(temp, err);
  fd.reset();

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(system_error_text(err));
  }
  return {};
}

}  // namespace mirtel
