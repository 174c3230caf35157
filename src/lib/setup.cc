/*
 * Builds the application's shared states and its main window at setup time: a fresh folder key,
 * the stored folder registry, the agent and the keep-awake state. It then starts the update task,
 * giving it a hook that hands over to the successor process, and builds a window whose start URL
 * and init script depend on development mode and the configuration.
 */
#include "lib/setup.h"

#include <cstdlib>
#include <memory>

#include "agent/agent.h"
#include "awake/awake.h"
#include "base/dev_mode.h"
#include "base/utf8.h"
#include "folder/registry.h"
#include "lib/navigation.h"
#include "lib/page_script.h"
#include "lib/successor.h"
#include "update/update_task.h"

namespace mirtel {
namespace {

constexpr std::string_view dev_origin_prefix = "http://localhost:3100/";

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::string choose_start_url(bool dev_mode, std::optional<std::string_view> dev_url,
                             std::string_view site_host) {
  if (dev_mode) {
    if (dev_url && is_valid_utf8(*dev_url) &&
        dev_url->substr(0, dev_origin_prefix.size()) == dev_origin_prefix) {
      return std::string(*dev_url);
    }
    return std::string(dev_origin_prefix);
  }
  return "https://" + std::string(site_host) + "/";
}

Outcome<void> setup_app(App& app) {
  const Context& context = app.context();
  std::string key = new_folder_id();
  RegistryContents registry = load_registry(app);
  app.states().manage(std::make_unique<Folders>(std::move(key), std::move(registry)));
  app.states().manage(std::make_unique<Agent>());
  app.states().manage(std::make_unique<Awake>(context.keep_awake_program));
  // Once an update has started the new version, this process releases what it holds and ends.
  spawn_update_task(app, [&app] { end_for_successor(app); });

  const bool dev = is_dev_mode();
  std::string url = choose_start_url(dev, dev ? env("MIRTEL_DEV_URL") : std::nullopt, context.site_host);
  // Folders is read back from the states rather than built from the new key, because a repeated
  // setup keeps the first Folders and the page must carry that kept key.
  const Folders& folders = *app.states().get<Folders>();

  WindowSettings window;
  window.label = "main";
  window.url = std::move(url);
  window.title = context.config.product_name;
  window.width = 1280;
  window.height = 860;
  window.min_width = 380;
  window.min_height = 560;
  window.centered = true;
  window.init_script = fill_init_script(context.site_host, context.config.version, folders.key, true);
  window.on_navigation = [&app](const std::string& target) { return on_navigation(app, target); };
  return app.build_window(std::move(window));
}

}  // namespace mirtel
