#include "lib/dispatcher.h"

#include <array>
#include <vector>

#include "lib/route.h"

namespace mirtel {
namespace {

constexpr std::size_t longest_name = 17;

// Routes grouped by the length of their names.
using RouteTable = std::array<std::vector<Route>, longest_name + 1>;

RouteTable build_table() {
  RouteTable table;
  for (auto routes : {folder_routes(), agent_routes(), awake_routes()}) {
    for (const Route& r : routes) table[r.name.size()].push_back(r);
  }
  return table;
}

const Route* find_route(std::string_view name) {
  static const RouteTable table = build_table();
  if (name.size() > longest_name) return nullptr;
  for (const Route& r : table[name.size()]) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace

bool invoke_handler(App& app, CommandCall call) {
  const Route* route = find_route(call.name);
  if (!route) return false;
  route->run(app, std::move(call));
  return true;
}

}  // namespace mirtel
