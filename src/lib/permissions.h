// Which command a page may call, by window label and the calling document's origin.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/shell.h"

namespace mirtel {

bool permission_allows(const Context& context, std::string_view command, std::string_view window_label,
                       const CallerOrigin& origin);

}  // namespace mirtel
