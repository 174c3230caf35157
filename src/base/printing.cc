// How failed tests show the values the program passes around.
#include <ostream>
#include <string_view>

#include "base/app.h"
#include "base/command.h"
#include "base/json_value.h"
#include "base/outcome.h"
#include "base/printing.h"

namespace mirtel {

// Prints at most the first 2000 bytes between double quotes, and a longer text then gets its full
// length after the closing quote. For example, 2500 bytes print 2000 of them followed by "...
// (2500 bytes)".
void print_quoted(std::string_view text, std::ostream* os) {
  constexpr std::size_t shown = 2000;
  *os << '"' << text.substr(0, shown) << '"';
  if (text.size() > shown) *os << "... (" << text.size() << " bytes)";
}

// A null error means success and prints "ok". Any other error prints "failure " followed by the
// quoted error text.
void print_outcome(const std::string* error, std::ostream* os) {
  if (!error) {
    *os << "ok";
    return;
  }
  *os << "failure ";
  print_quoted(*error, os);
}

// A value outside the listed enumerators falls out of the switch and prints as its number, such as
// "kind 7".
void PrintTo(CommandResult::Kind kind, std::ostream* os) {
  switch (kind) {
    case CommandResult::Kind::json: *os << "json"; return;
    case CommandResult::Kind::bytes: *os << "bytes"; return;
    case CommandResult::Kind::failure: *os << "failure"; return;
  }
  *os << "kind " << static_cast<int>(kind);
}

// A bytes result shows only its size, such as "bytes (3 bytes)". A json or failure result shows
// its text() quoted after the kind.
void PrintTo(const CommandResult& result, std::ostream* os) {
  PrintTo(result.kind(), os);
  if (result.kind() == CommandResult::Kind::bytes) {
    *os << " (" << result.data().size() << " bytes)";
  } else {
    *os << ' ';
    print_quoted(result.text(), os);
  }
}

void PrintTo(MessageKind kind, std::ostream* os) {
  switch (kind) {
    case MessageKind::info: *os << "info"; return;
    case MessageKind::warning: *os << "warning"; return;
  }
  *os << "kind " << static_cast<int>(kind);
}

void PrintTo(JsonFault fault, std::ostream* os) {
  switch (fault) {
    case JsonFault::invalid: *os << "invalid"; return;
    case JsonFault::too_large: *os << "too_large"; return;
  }
  *os << "fault " << static_cast<int>(fault);
}

}  // namespace mirtel
