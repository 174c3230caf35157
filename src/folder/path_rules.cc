/*
 * Decides which relative paths the site may use inside a project folder and walks them on disk.
 * split_rel_path checks each component, then resolve_dirs_in_root opens every directory but the
 * last component beneath its parent's handle through open_directory. The resulting handles are
 * pushed onto a DirChain, and resolve_in_root adds a no-follow look at the last component.
 * is_write_allowed and is_secret_file apply exact name lists and case-insensitive RE2 patterns,
 * each compiled once on first use.
 */
#include "folder/path_rules.h"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include <re2/re2.h>

namespace mirtel {
namespace {

constexpr std::array<std::string_view, 8> tool_config_names = {
    ".git", ".vscode", ".idea", ".husky", ".github", ".devcontainer", ".config", ".ssh"};

constexpr std::array<std::string_view, 21> generated_dirs = {
    "node_modules", ".git",          ".next",       "dist",     "build",  "out",     ".venv",
    "venv",         "__pycache__",   ".cache",      "coverage", "target", ".idea",   ".vscode",
    ".turbo",       ".parcel-cache", ".svelte-kit", ".nuxt",    "vendor", ".gradle", ".DS_Store"};

constexpr std::array<std::string_view, 9> credential_dirs = {
    ".ssh", ".aws", ".gnupg", ".kube", ".docker", ".azure", ".gcloud", "secrets", ".secrets"};

// This is an exact, case-sensitive comparison, so "Secrets" is not taken for "secrets".
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// Compiled on first use; RE2 objects are safe to share between threads once built.
const RE2& reserved_name_re() {
  // The pattern is anchored, so it matches the device name alone or followed by any extension. For
  // example, "con.txt" and "nul.tmp.txt" match, but "console.log" and "com0" do not.
  static const RE2 re(R"re((?i)^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$)re");
  return re;
}
const RE2& secret_file_re() {
  // The (?i) flag makes ".ENV.production" and "server.KEY" match. Because the pattern is anchored,
  // suffix rules need a leading ".*".
  static const RE2 re(
      R"re((?i)^(\.env(\..*)?|.*\.(pem|key|p12|pfx|jks|keystore|ppk|kdbx|asc|gpg)|id_(rsa|dsa|ecdsa|ed25519)(\.pub)?|\.npmrc|\.pypirc|\.netrc|\.git-credentials|\.htpasswd|credentials(\.json)?|service[-_]?account.*\.json|.*firebase.*adminsdk.*\.json)$)re");
  return re;
}
const RE2& env_example_re() {
  // These names are exempted by is_secret_file even though the \.env(\..*)? branch above matches
  // them.
  static const RE2 re(R"re((?i)^\.env\.(example|sample|template|dist|defaults)$)re");
  return re;
}
const RE2& dotfile_re() {
  static const RE2 re(
      R"re((?i)^(\.envrc|\.env(\..*)?|\.npmrc|\.yarnrc(\.yml)?|\.pnpmfile\.cjs|\.bashrc|\.zshrc|\.profile|\.bash_profile|\.gitconfig|\.gitattributes|\.gitmodules|desktop\.ini|autorun\.inf)$)re");
  return re;
}
const RE2& executable_re() {
  // Only the end is anchored, so the last extension alone decides. For example, "a.exe.txt" does
  // not match, while js[ex]? catches .js, .jse and .jsx.
  static const RE2 re(
      R"re((?i)\.(exe|bat|cmd|com|scr|ps1|vbs|vbe|js[ex]?|wsf|msi|lnk|reg|hta|app|command|desktop)$)re");
  return re;
}
const RE2& script_ext_re() {
  static const RE2 re(R"re((?i)\.(js|jsx|mjs|cjs)$)re");
  return re;
}

bool matches(const RE2& re, std::string_view text) {
  // PartialMatch finds the pattern anywhere, so the ^ and $ anchors in each pattern decide whether
  // the whole name must match.
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool acceptable_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  for (char ch : c) {
    auto byte = static_cast<unsigned char>(ch);
    // 0x7F and every byte from 0x80 up pass, so UTF-8 names are kept.
    if (ch == '\\' || ch == ':' || byte < 0x20) return false;
  }
  return !matches(reserved_name_re(), c);
}

// One directory component beneath parent. A missing one is made with create; then, and when a
// concurrent write made it between the open and the look, it is opened once more, and what
// stands there then decides.
Outcome<UniqueFd> open_directory(int parent, const std::string& name, bool create) {
  // There are at most two rounds. A second round follows only a missing entry, or a directory that
  // appeared between the open and the fstatat; every other path returns.
  for (int round = 0;; ++round) {
    // O_DIRECTORY makes the open fail on anything but a directory, and O_PATH asks only for a
    // handle that names it.
    UniqueFd dir(open_beneath(parent, name, O_PATH | O_DIRECTORY));
    if (dir) return dir;
    // errno is saved here because fstatat below may overwrite it.
    const int err = errno;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW reports a link as a link, even a dangling one, so it is refused rather
    // than followed.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return fail("symlink");
      if (!S_ISDIR(st.st_mode)) return fail("not a dir");
      // A directory that cannot be opened: no descriptor left, for one.
      if (err != ENOENT || round > 0) return fail(system_error_text(err));
    } else {
      // A directory that is missing without create, or still missing after a round, reports "not a
      // dir". For example, "missing/b.txt" without create fails this way and makes nothing.
      if (!create || round > 0) return fail("not a dir");
      // EEXIST means something else made the entry first, and the next round judges whatever
      // stands there.
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(system_error_text(errno));
      }
    }
  }
}

}  // namespace

Outcome<std::vector<std::string>> split_rel_path(std::string_view rel) {
  std::vector<std::string> components;
  for (;;) {
    std::size_t slash = rel.find('/');
    // substr with npos takes the rest, so the last piece passes the same check. A trailing slash
    // leaves an empty piece and fails.
    std::string_view piece = rel.substr(0, slash);
    if (!acceptable_component(piece)) return fail("bad path");
    components.emplace_back(piece);
    if (slash == std::string_view::npos) return components;
    rel.remove_prefix(slash + 1);
  }
}

Outcome<ResolvedPath> resolve_dirs_in_root(int root, const std::vector<std::string>& components, bool create,
                                           std::size_t window) {
  // The chain starts at root, and each directory is pushed with its name. A test shows that
  // handles dropped beyond window are opened again when popping back up.
  ResolvedPath path{DirChain(root, window), std::nullopt};
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    auto dir = open_directory(path.dirs.top(), components[i], create);
    // Directories created before a failure stay in place, and the failure keeps open_directory's
    // text.
    if (!dir) return dir.failure();
    path.dirs.push(components[i], std::move(dir).value());
  }
  return path;
}

Outcome<ResolvedPath> resolve_in_root(int root, const std::vector<std::string>& components, bool create,
                                      std::size_t window) {
  auto resolved = resolve_dirs_in_root(root, components, create, window);
  if (!resolved) return resolved;
  ResolvedPath& path = *resolved;
  struct stat st;
  // A missing last component, or one that cannot be examined, leaves last empty and is not an
  // error; only a link fails.
  if (::fstatat(path.dirs.top(), components.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail("symlink");
    path.last = st;
  }
  return resolved;
}

bool is_secret_file(std::string_view name) {
  // A name is secret when it matches the secret pattern, unless it is one of the .env example
  // names.
  return matches(secret_file_re(), name) && !matches(env_example_re(), name);
}

bool is_credential_dir(std::string_view name) { return listed(credential_dirs, name); }

bool is_write_allowed(const std::vector<std::string>& components) {
  // A directory anywhere on the way that is named in any of the three lists refuses the write.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& dir = components[i];
    if (listed(tool_config_names, dir) || listed(generated_dirs, dir) || listed(credential_dirs, dir)) {
      return false;
    }
  }
  const std::string& name = components.back();
  // At the last component only the tool list applies, so "dist" or ".aws" as a file name stays
  // writable.
  if (listed(tool_config_names, name)) return false;
  if (is_secret_file(name)) return false;
  if (matches(dotfile_re(), name)) return false;
  if (!matches(executable_re(), name)) return true;
  // An executable extension is refused unless script_ext_re lets it back in. This rescues .js and
  // .jsx but not .jse, and .mjs and .cjs never matched executable_re.
  return matches(script_ext_re(), name);
}

}  // namespace mirtel
