// Finding a command's route by its name.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "lib/route.h"

namespace mirtel {

// The routes grouped by the length of their names, so a lookup compares only names of its
// length; the groups reach exactly as far as the longest name.
class RouteTable {
 public:
  explicit RouteTable(std::initializer_list<std::span<const Route>> lists);

  // The route named name, or nullptr.
  const Route* find(std::string_view name) const;

 private:
  std::vector<std::vector<Route>> by_length_;
};

}  // namespace mirtel
