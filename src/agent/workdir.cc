/*
 * Creates a new, uniquely named work folder: agent_workdir checks the key, takes the download
 * folder or home's Downloads, adds "Mirtel", finds the first free name built from the cleaned
 * name, creates it, registers its canonical path and answers with id and name. Cleaning decodes
 * the UTF-8 text to scalar values, replaces forbidden characters one for one, then trims, strips
 * leading dots and shortens.
 */
#include "agent/workdir.h"

#include "agent/file_ops.h"
#include "agent/unicode_text.h"
#include "base/app.h"
#include "folder/json_text.h"
#include "folder/key.h"
#include "folder/registry.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_name_length = 60;
constexpr int max_candidate = 999;

bool replaced_in_names(char32_t c) {
  switch (c) {
    case U'\\':
    case U'/':
    case U':':
    case U'*':
    case U'?':
    case U'"':
    case U'<':
    case U'>':
    case U'|': return true;
    // C0 controls, DEL and the C1 range; each becomes a single "_", so the count of characters
    // stays the same.
    default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

std::u32string sanitized(std::u32string name) {
  for (char32_t& c : name) {
    if (replaced_in_names(c)) c = U'_';
  }
  return name;
}

Outcome<fs::path> work_base(const App& app) {
  if (auto downloads = app.download_dir()) return *downloads;
  auto home = app.home_dir();
  if (!home) return fail("unknown path");
  return *home / "Downloads";
}

// The first candidate name under parent at which nothing exists (links followed).
Outcome<fs::path> free_candidate(const fs::path& parent, const std::string& name) {
  for (int n = 1; n <= max_candidate; ++n) {
    // Candidate 1 is the bare name, then " 2" up to " 999"; following links makes a dangling link
    // count as free, and make_dirs then fails on it.
    const fs::path path = parent / (n == 1 ? name : name + " " + std::to_string(n));
    if (!exists_following_links(path)) return path;
  }
  return fail("слишком много папок с таким названием");
}

}  // namespace

std::string sanitize_folder_name(std::string_view name) {
  return encode_utf8(sanitized(decode_utf8_lossy(name)));
}

std::string clean_folder_name(std::string_view name) {
  const std::u32string replaced = sanitized(decode_utf8_lossy(name));
  std::u32string_view rest = trim_white_space(replaced);
  while (!rest.empty() && rest.front() == U'.') rest.remove_prefix(1);
  // The cut counts scalar values after trimming, so a trailing space can remain, and the number
  // suffix added later can push the name past 60.
  rest = rest.substr(0, max_name_length);
  if (rest.empty()) return "Задача";
  return encode_utf8(rest);
}

CommandResult agent_workdir(App& app, Folders& folders, const std::string& key, const std::string& name) {
  // The key is checked before anything is made, so a refused call creates no folder.
  if (auto allowed = check_key(folders, key); !allowed) return CommandResult::failure(allowed.error());
  auto base = work_base(app);
  if (!base) return CommandResult::failure(base.error());
  auto chosen = free_candidate(*base / "Mirtel", clean_folder_name(name));
  if (!chosen) return CommandResult::failure(chosen.error());
  if (auto made = make_dirs(*chosen); !made) return CommandResult::failure(made.error());
  // The registry and the answer's name use the resolved path, not the candidate.
  auto canonical = canonical_path(*chosen);
  if (!canonical) return CommandResult::failure(canonical.error());
  const std::string display_name = path_text(canonical->filename());
  const std::string id = register_path(folders, app, *canonical);
  return CommandResult::json_text(folder_ref_json(id, display_name));
}

}  // namespace mirtel
