#include "lib/dispatcher.h"

#include <memory>
#include <variant>

#include <asio/post.hpp>

#include "base/free_memory.h"
#include "lib/route.h"
#include "lib/route_table.h"

namespace mirtel {
namespace {

const Route* find_route(std::string_view name) {
  static const RouteTable table{folder_routes(), agent_routes(), awake_routes()};
  return table.find(name);
}

// Whether value holds more than the given number of values or of bytes in its texts; stops
// counting there, so the answer costs at most that many steps whatever the value's size.
class Weigher {
 public:
  Weigher(std::size_t values, std::size_t text_bytes) : values_(values), text_bytes_(text_bytes) {}

  bool heavier(const nlohmann::json& value) {
    if (values_ == 0) return true;
    --values_;
    if (value.is_string() && !charge(value.get_ref<const std::string&>().size())) return true;
    if (!value.is_structured()) return false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (value.is_object() && !charge(it.key().size())) return true;
      if (heavier(*it)) return true;
    }
    return false;
  }

 private:
  bool charge(std::size_t size) {
    if (size > text_bytes_) return false;
    text_bytes_ -= size;
    return true;
  }

  std::size_t values_;
  std::size_t text_bytes_;
};

// What a command run in place leaves of its arguments is freed where it cannot hold the window
// up, and the memory goes back to the system; small arguments are freed at once.
void release_rest(App& app, CommandBody& body) {
  auto* json = std::get_if<nlohmann::json>(&body);
  if (!json || !Weigher(256, 64 * 1024).heavier(*json)) return;
  auto rest = std::make_shared<nlohmann::json>(std::move(*json));
  asio::post(app.runtime().blocking_executor(), [rest = std::move(rest)]() mutable {
    rest.reset();
    give_back_free_memory();
  });
}

}  // namespace

bool invoke_handler(App& app, CommandCall call) {
  const Route* route = find_route(call.name);
  if (!route) return false;
  route->run(app, call);
  release_rest(app, call.body);
  return true;
}

}  // namespace mirtel
