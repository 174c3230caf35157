#include "lib/dispatcher.h"

#include "lib/route.h"
#include "lib/route_table.h"

namespace mirtel {
namespace {

const Route* find_route(std::string_view name) {
  static const RouteTable table{folder_routes(), agent_routes(), awake_routes()};
  return table.find(name);
}

}  // namespace

bool invoke_handler(App& app, CommandCall call) {
  const Route* route = find_route(call.name);
  if (!route) return false;
  route->run(app, std::move(call));
  return true;
}

}  // namespace mirtel
