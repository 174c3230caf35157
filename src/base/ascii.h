// Lower case for names on the wire (schemes, hosts, header names): ASCII letters only, the same
// in every locale, whatever the window's toolkit has set.
#pragma once

#include <string>
#include <string_view>

namespace mirtel {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace mirtel
