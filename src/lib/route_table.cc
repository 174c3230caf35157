/*
 * Fills the length buckets from the route lists and searches one bucket per lookup; find points
 * into the table's own copies, and among duplicate names the first listed wins.
 */
#include "lib/route_table.h"

namespace mirtel {

RouteTable::RouteTable(std::initializer_list<std::span<const Route>> lists) {
  for (std::span<const Route> routes : lists) {
    for (const Route& r : routes) {
      if (r.name.size() >= by_length_.size()) by_length_.resize(r.name.size() + 1);
      by_length_[r.name.size()].push_back(r);
    }
  }
}

const Route* RouteTable::find(std::string_view name) const {
  if (name.size() >= by_length_.size()) return nullptr;
  for (const Route& r : by_length_[name.size()]) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace mirtel
