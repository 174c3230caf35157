// Taking one argument of a command call by its key, with the shell's argument-error text. A taken
// value is moved out of the body (a text of any size costs the same), so each is taken once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/command.h"
#include "base/outcome.h"

namespace mirtel::args {

Outcome<std::string> text(CommandBody& body, std::string_view command, std::string_view key);
Outcome<std::optional<std::string>> optional_text(CommandBody& body, std::string_view command,
                                                  std::string_view key);
Outcome<std::vector<std::string>> text_array(CommandBody& body, std::string_view command,
                                             std::string_view key);
Outcome<bool> boolean(CommandBody& body, std::string_view command, std::string_view key);
Outcome<nlohmann::json> any(CommandBody& body, std::string_view command, std::string_view key);

}  // namespace mirtel::args
