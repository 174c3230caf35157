// Which command a page may call, by window label and the calling document's origin.
#pragma once

#include <string>
#include <string_view>

#include "lib/config.h"

namespace mirtel {

struct CallerOrigin {
  bool local = false;  // the document comes from the application's local origin
  std::string url;     // otherwise the calling document's URL (or its origin followed by "/")
};

bool permission_allows(const Context& context, std::string_view command,
                       std::string_view window_label, const CallerOrigin& origin);

}  // namespace mirtel
