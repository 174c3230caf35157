// Pieces of the printers that failed tests show values with.
#pragma once

#include <iosfwd>
#include <string_view>

namespace mirtel {

// The text in double quotes, cut after its first 2,000 bytes (with its length then).
void print_quoted(std::string_view text, std::ostream* os);

}  // namespace mirtel
