// folder_pick, folder_check and folder_forget: obtaining, testing and giving up folder ids.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>

#include "folder/folder_commands.h"
#include "folder/json_text.h"
#include "folder/key.h"

namespace mirtel {
namespace {

struct PickedFolder {
  std::string path;  // canonical, as text
  std::string name;
};

// Clears the flag when the pick ends, however it ends.
class PickingFlag {
 public:
  explicit PickingFlag(std::atomic<bool>& flag) : flag_(flag) {}
  PickingFlag(const PickingFlag&) = delete;
  PickingFlag& operator=(const PickingFlag&) = delete;
  ~PickingFlag() { clear(); }
  void clear() { flag_.store(false); }

 private:
  std::atomic<bool>& flag_;
};

// Shows the dialog (the shell does that on the main thread) and waits for the user's choice.
Outcome<std::optional<PickedFolder>> pick_folder_blocking(App& app) {
  auto promise = std::make_shared<std::promise<FolderChoice>>();
  auto choice_ready = promise->get_future();
  app.choose_folder(folder_dialog_title,
                    [promise](FolderChoice choice) { promise->set_value(std::move(choice)); });
  FolderChoice choice = choice_ready.get();

  if (!choice.failure.empty()) return fail(choice.failure);
  if (choice.cancelled) return std::optional<PickedFolder>();
  auto canonical = canonical_path(choice.path);
  if (!canonical) return canonical.failure();
  std::string name = path_text(canonical->filename());
  if (name.empty()) name = "project";
  return std::optional<PickedFolder>(PickedFolder{path_text(*canonical), std::move(name)});
}

}  // namespace

asio::awaitable<CommandResult> folder_pick(App& app, Folders& folders, std::string key) {
  if (auto ok = check_key(folders, key); !ok) co_return CommandResult::failure(ok.error());
  // The flag belongs to the call whose dialog is open; a second call leaves it alone.
  if (folders.picking.exchange(true)) co_return CommandResult::null();

  PickingFlag picking(folders.picking);
  auto step = [&app] { return pick_folder_blocking(app); };
  auto picked = co_await app.runtime().run_blocking(step);
  picking.clear();

  if (!picked) co_return CommandResult::failure(picked.error());
  if (!*picked) co_return CommandResult::null();
  std::string id = register_folder(folders, app, (*picked)->path);
  co_return CommandResult::json_text(folder_ref_json(id, (*picked)->name));
}

asio::awaitable<CommandResult> folder_check(App& app, Folders& folders, std::string key, std::string id) {
  if (auto ok = check_key(folders, key); !ok) co_return CommandResult::failure(ok.error());
  auto path = lookup_folder(folders, id);
  if (!path) co_return CommandResult::json_text(R"("denied")");
  auto step = [stored = std::move(*path)] { return canonical_dir(stored).ok(); };
  const bool granted = co_await app.runtime().run_blocking(step);
  co_return CommandResult::json_text(granted ? R"("granted")" : R"("denied")");
}

CommandResult folder_forget(App& app, Folders& folders, const std::string& key, const std::string& id) {
  if (auto ok = check_key(folders, key); !ok) return CommandResult::failure(ok.error());
  if (forget_folder(folders, id)) save_registry(folders, app);
  return CommandResult::null();
}

}  // namespace mirtel
