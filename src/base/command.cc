/*
 * Builds CommandResult values and runs Answer, a sink that is called at most once and that rejects
 * the call when it is replaced or destroyed unused.
 */
#include "base/command.h"

#include "base/outcome.h"

namespace mirtel {

CommandResult CommandResult::value(const nlohmann::json& v) {
  // Compact output; invalid UTF-8 in strings is replaced instead of throwing.
  return CommandResult(Kind::json, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {});
}

CommandResult CommandResult::json_text(std::string text) {
  return CommandResult(Kind::json, std::move(text), {});
}

CommandResult CommandResult::bytes(Bytes data) { return CommandResult(Kind::bytes, {}, std::move(data)); }

CommandResult CommandResult::failure(std::string text) {
  return CommandResult(Kind::failure, std::move(text), {});
}

Answer& Answer::operator=(Answer&& other) noexcept {
  if (this != &other) {
    // A sink still held here is answered with a failure before the other's sink replaces it.
    if (sink_) sink_(CommandResult::failure("command dropped without an answer"));
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Answer::~Answer() {
  if (sink_) sink_(CommandResult::failure("command dropped without an answer"));
}

void Answer::send(CommandResult result) {
  if (!sink_) return;
  // Cleared before the call, so a second send or the destructor cannot reach the sink again.
  auto sink = std::exchange(sink_, nullptr);
  sink(std::move(result));
}

}  // namespace mirtel
