#include "folder/path_rules.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>

#include <re2/re2.h>

namespace mirtel {
namespace {

constexpr std::array<std::string_view, 8> tool_config_names = {
    ".git", ".vscode", ".idea", ".husky", ".github", ".devcontainer", ".config", ".ssh"};

constexpr std::array<std::string_view, 21> generated_dirs = {
    "node_modules", ".git",      ".next",  "dist",     "build",         "out",
    ".venv",        "venv",      "__pycache__", ".cache", "coverage", "target",
    ".idea",        ".vscode",   ".turbo", ".parcel-cache", ".svelte-kit", ".nuxt",
    "vendor",       ".gradle",   ".DS_Store"};

constexpr std::array<std::string_view, 9> credential_dirs = {
    ".ssh", ".aws", ".gnupg", ".kube", ".docker", ".azure", ".gcloud", "secrets", ".secrets"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// Compiled on first use; RE2 objects are safe to share between threads once built.
const RE2& reserved_name_re() {
  static const RE2 re(R"re((?i)^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$)re");
  return re;
}
const RE2& secret_file_re() {
  static const RE2 re(
      R"re((?i)^(\.env(\..*)?|.*\.(pem|key|p12|pfx|jks|keystore|ppk|kdbx|asc|gpg)|id_(rsa|dsa|ecdsa|ed25519)(\.pub)?|\.npmrc|\.pypirc|\.netrc|\.git-credentials|\.htpasswd|credentials(\.json)?|service[-_]?account.*\.json|.*firebase.*adminsdk.*\.json)$)re");
  return re;
}
const RE2& env_example_re() {
  static const RE2 re(R"re((?i)^\.env\.(example|sample|template|dist|defaults)$)re");
  return re;
}
const RE2& dotfile_re() {
  static const RE2 re(
      R"re((?i)^(\.envrc|\.env(\..*)?|\.npmrc|\.yarnrc(\.yml)?|\.pnpmfile\.cjs|\.bashrc|\.zshrc|\.profile|\.bash_profile|\.gitconfig|\.gitattributes|\.gitmodules|desktop\.ini|autorun\.inf)$)re");
  return re;
}
const RE2& executable_re() {
  static const RE2 re(
      R"re((?i)\.(exe|bat|cmd|com|scr|ps1|vbs|vbe|js[ex]?|wsf|msi|lnk|reg|hta|app|command|desktop)$)re");
  return re;
}
const RE2& script_ext_re() {
  static const RE2 re(R"re((?i)\.(js|jsx|mjs|cjs)$)re");
  return re;
}

bool matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool acceptable_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  for (char ch : c) {
    auto byte = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == ':' || byte < 0x20) return false;
  }
  return !matches(reserved_name_re(), c);
}

// Component-wise: "/a/bc" does not lie within "/a/b".
bool lies_within(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

}  // namespace

Outcome<std::vector<std::string>> split_rel_path(std::string_view rel) {
  std::vector<std::string> components;
  for (;;) {
    std::size_t slash = rel.find('/');
    std::string_view piece = rel.substr(0, slash);
    if (!acceptable_component(piece)) return fail("bad path");
    components.emplace_back(piece);
    if (slash == std::string_view::npos) return components;
    rel.remove_prefix(slash + 1);
  }
}

Outcome<std::filesystem::path> resolve_in_root(const std::filesystem::path& root,
                                               const std::vector<std::string>& components,
                                               bool create) {
  std::string current = root.native();
  std::string parent = current;
  for (std::size_t i = 0; i < components.size(); ++i) {
    parent = current;
    if (current.empty() || current.back() != '/') current += '/';
    current += components[i];

    struct stat st;
    bool exists = ::lstat(current.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) return fail("symlink");
    if (i + 1 == components.size()) break;
    if (exists && S_ISDIR(st.st_mode)) continue;
    if (!create || exists) return fail("not a dir");
    if (::mkdir(current.c_str(), 0777) != 0) {
      int err = errno;
      if (err != EEXIST) return fail(system_error_text(err));
      // A concurrent write made it first: judge what stands there now.
      if (::lstat(current.c_str(), &st) != 0) return fail(system_error_text(err));
      if (S_ISLNK(st.st_mode)) return fail("symlink");
      if (!S_ISDIR(st.st_mode)) return fail("not a dir");
    }
  }

  char resolved[PATH_MAX];
  if (!::realpath(parent.c_str(), resolved)) return fail(system_error_text(errno));
  if (!lies_within(resolved, root.native())) return fail("outside");
  return std::filesystem::path(std::move(current));
}

bool is_secret_file(std::string_view name) {
  return matches(secret_file_re(), name) && !matches(env_example_re(), name);
}

bool is_credential_dir(std::string_view name) { return listed(credential_dirs, name); }

bool is_write_allowed(const std::vector<std::string>& components) {
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& dir = components[i];
    if (listed(tool_config_names, dir) || listed(generated_dirs, dir) ||
        listed(credential_dirs, dir)) {
      return false;
    }
  }
  const std::string& name = components.back();
  if (listed(tool_config_names, name)) return false;
  if (is_secret_file(name)) return false;
  if (matches(dotfile_re(), name)) return false;
  if (!matches(executable_re(), name)) return true;
  return matches(script_ext_re(), name);
}

}  // namespace mirtel
