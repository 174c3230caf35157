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

bool combining_mark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

constexpr char other_letters = '\x01';  // no name holds it: paths refuse control characters

// The characters outside ASCII that case folding, decomposition or a volume's upper-case table
// take to ASCII, and what they become; other_letters stands for a run of anything else.
std::string_view ascii_form(char32_t c) {
  switch (c) {
    case 0x00DF: return "ss";     // ß
    case 0x1E9E: return "ss";     // ẞ
    case 0x017F: return "s";      // long s
    case 0x0131: return "i";      // dotless i, upper case I on NTFS and exFAT
    case 0x212A: return "k";      // Kelvin sign
    case 0x037E: return ";";      // Greek question mark
    case 0x1FEF: return "`";      // Greek varia
    case 0x0149: return "\x01n";  // ŉ: ʼn
    case 0x1E9A: return "a\x01";  // ẚ: aʾ
    case 0xFB00: return "ff";
    case 0xFB01: return "fi";
    case 0xFB02: return "fl";
    case 0xFB03: return "ffi";
    case 0xFB04: return "ffl";
    case 0xFB05: return "st";
    case 0xFB06: return "st";
    default: return {};
  }
}

// name as a case-insensitive volume may take it, coarsely: ASCII letters in lower case; a
// character with combining marks, and any run of other characters outside ASCII, as one
// other_letters. Whatever forms of one name FAT, exFAT, SMB or a casefolded directory take for
// one file (letter case, composed or decomposed accents) end alike; names that differ only in
// letters outside ASCII end alike too, and merely wait for each other.
std::string case_blind_name(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  const auto put_other = [&] {
    if (key.empty() || key.back() != other_letters) key += other_letters;
  };
  for (std::size_t at = 0; at < name.size();) {
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte < 0x80) {
      key += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
      ++at;
      continue;
    }
    const int length = utf8_sequence(name, at);
    if (length < 0) {
      put_other();
      at += static_cast<std::size_t>(-length);
      continue;
    }
    const char32_t c = utf8_code_point(name, at, length);
    at += static_cast<std::size_t>(length);
    if (const std::string_view ascii = ascii_form(c); !ascii.empty()) {
      for (char ch : ascii) {
        if (ch == other_letters) {
          put_other();
        } else {
          key += ch;
        }
      }
    } else {
      // A mark makes the character before it one of the others, as its composed form is.
      if (combining_mark(c) && !key.empty() && key.back() != other_letters) key.pop_back();
      put_other();
    }
  }
  return key;
}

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

// Writes take turns per directory (by identity, whatever path led there) and temporary-name
// family: a write of x and a write of x's temporary name never overlap. Names are compared as a
// case-insensitive volume might, so that two names of one file there take turns too.
std::string write_turn_key(const struct stat& dir, std::string_view name) {
  std::string key = std::to_string(dir.st_dev) + ':' + std::to_string(dir.st_ino) + '/';
  key.append(temporary_family(case_blind_name(name)));
  return key;
}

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
  KeyedLocks::Guard turn(write_turns(), write_turn_key(dir_status, name));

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
