// folder_walk, folder_read, folder_write and folder_remove: the file work inside a folder.
#include "folder/folder_commands.h"
#include "folder/key.h"
#include "folder/path_rules.h"
#include "folder/read_files.h"
#include "folder/remove_file.h"
#include "folder/walk.h"
#include "folder/write_file.h"

namespace mirtel {
namespace {

// Maps a void outcome onto a reply: success becomes JSON null, and a failure carries its error
// text.
CommandResult answer(const Outcome<void>& done) {
  return done ? CommandResult::null() : CommandResult::failure(done.error());
}

}  // namespace

asio::awaitable<CommandResult> folder_walk(App& app, Folders& folders, std::string key, std::string id,
                                           std::vector<std::string> ignore,
                                           std::vector<std::string> secret_dirs) {
  // The key is checked before lookup, so a wrong key answers "forbidden" even for an unknown id.
  if (auto ok = check_key(folders, key); !ok) co_return CommandResult::failure(ok.error());
  auto path = lookup_folder(folders, id);
  if (!path) co_return CommandResult::failure(path.error());
  // The step owns moved copies of the stored path and the lists, so it needs nothing from the
  // registry while it runs on the blocking pool.
  auto step = [stored = std::move(*path), ignore = std::move(ignore),
               secret_dirs = std::move(secret_dirs)]() -> Outcome<std::string> {
    // The stored path is resolved again on each command, so a folder removed or replaced after
    // registration fails here ("missing") rather than at lookup.
    auto root = canonical_dir(stored);
    if (!root) return root.failure();
    return walk_folder_blocking(*root, ignore, secret_dirs);
  };
  auto listing = co_await app.runtime().run_blocking(step);
  if (!listing) co_return CommandResult::failure(listing.error());
  // The listing is already JSON text and is passed through unparsed.
  co_return CommandResult::json_text(std::move(listing).value());
}

asio::awaitable<CommandResult> folder_read(App& app, Folders& folders, std::string key, std::string id,
                                           std::vector<std::string> paths) {
  if (auto ok = check_key(folders, key); !ok) co_return CommandResult::failure(ok.error());
  auto path = lookup_folder(folders, id);
  if (!path) co_return CommandResult::failure(path.error());
  auto step = [stored = std::move(*path), paths = std::move(paths)]() -> Outcome<Bytes> {
    auto root = canonical_dir(stored);
    if (!root) return root.failure();
    return read_files_blocking(*root, paths);
  };
  auto reply = co_await app.runtime().run_blocking(step);
  if (!reply) co_return CommandResult::failure(reply.error());
  co_return CommandResult::bytes(std::move(reply).value());
}

asio::awaitable<CommandResult> folder_write(App& app, Folders& folders, CommandBody body, Headers headers) {
  // A missing or unusable x-key header becomes the empty string, which check_key refuses as
  // "forbidden".
  auto key = usable_header(headers, "x-key");
  if (auto ok = check_key(folders, key.value_or("")); !ok) {
    co_return CommandResult::failure(ok.error());
  }
  Bytes* content = std::get_if<Bytes>(&body);
  // A JSON body is refused only after the key check.
  if (!content) co_return CommandResult::failure("raw body expected");
  auto id = usable_header(headers, "x-id");
  if (!id) co_return CommandResult::failure("no id");
  auto encoded = usable_header(headers, "x-path");
  if (!encoded) co_return CommandResult::failure("no path");
  // Decoding comes before splitting, so "%2E%2E/x" turns into "../x" and is then rejected by
  // split_rel_path as "bad path".
  auto rel_path = percent_decode_path(*encoded);
  if (!rel_path) co_return CommandResult::failure(rel_path.error());
  auto components = split_rel_path(*rel_path);
  if (!components) co_return CommandResult::failure(components.error());
  // The block rules judge the split components before the id is looked up, so a blocked path fails
  // even for an unknown folder.
  if (!is_write_allowed(*components)) co_return CommandResult::failure("blocked");
  auto path = lookup_folder(folders, *id);
  if (!path) co_return CommandResult::failure(path.error());

  // The decoded text, not its components, goes to write_file_blocking; the body's bytes are moved
  // in rather than copied.
  auto step = [stored = std::move(*path), rel = std::move(*rel_path),
               data = std::move(*content)]() -> Outcome<void> {
    auto root = canonical_dir(stored);
    if (!root) return root.failure();
    return write_file_blocking(*root, rel, data);
  };
  auto written = co_await app.runtime().run_blocking(step);
  co_return answer(written);
}

asio::awaitable<CommandResult> folder_remove(App& app, Folders& folders, std::string key, std::string id,
                                             std::string path) {
  if (auto ok = check_key(folders, key); !ok) co_return CommandResult::failure(ok.error());
  // Unlike write, the path arrives undecoded and is split as given; "a//b" fails here as "bad
  // path".
  auto components = split_rel_path(path);
  if (!components) co_return CommandResult::failure(components.error());
  if (!is_write_allowed(*components)) co_return CommandResult::failure("blocked");
  auto folder = lookup_folder(folders, id);
  if (!folder) co_return CommandResult::failure(folder.error());

  auto step = [stored = std::move(*folder), rel = std::move(path)]() -> Outcome<void> {
    auto root = canonical_dir(stored);
    if (!root) return root.failure();
    return remove_file_blocking(*root, rel);
  };
  auto removed = co_await app.runtime().run_blocking(step);
  co_return answer(removed);
}

}  // namespace mirtel
