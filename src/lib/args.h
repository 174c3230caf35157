// Taking one argument of a command call by its key, with the shell's argument-error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/command.h"
#include "base/outcome.h"

namespace mirtel::args {

Outcome<std::string> text(const CommandBody& body, std::string_view command, std::string_view key);
Outcome<std::optional<std::string>> optional_text(const CommandBody& body, std::string_view command,
                                                  std::string_view key);
Outcome<std::vector<std::string>> text_array(const CommandBody& body, std::string_view command,
                                             std::string_view key);
Outcome<bool> boolean(const CommandBody& body, std::string_view command, std::string_view key);
Outcome<nlohmann::json> any(const CommandBody& body, std::string_view command, std::string_view key);

}  // namespace mirtel::args
