/*
 * Implements the command channel's wire rules as plain functions. admit checks a request's method,
 * marker, path and Origin before any body is read, and yields pass, refuse or silence. decode_body
 * turns an admitted body into raw bytes or one bounded JSON value. encode_result turns a command's
 * result into a status, content type and body.
 */
#include "platform/ipc_protocol.h"

#include <algorithm>
#include <variant>

#include "base/ascii.h"
#include "base/context.h"
#include "base/json_value.h"
#include "base/secret.h"
#include "base/url.h"

namespace mirtel::platform {

namespace {

// "scheme://host[:port]" with nothing after the authority.
bool is_origin_shaped(std::string_view origin) {
  const auto pieces = split_authority_url(origin);
  if (!pieces || !is_url_scheme(pieces->scheme)) return false;
  if (pieces->authority.empty() || !pieces->tail.empty()) return false;
  return std::none_of(pieces->authority.begin(), pieces->authority.end(), [](char c) {
    return c == '@' || c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });
}

// This is compared before any parsing. A "null" Origin therefore reaches the check with no caller
// and is refused with a text, where a malformed one is silenced.
constexpr std::string_view opaque_origin = "null";

Admission silence() { return Admission{}; }

}  // namespace

std::string local_origin() { return std::string(local_scheme) + "://" + std::string(local_host); }

std::optional<CallerOrigin> caller_origin(std::string_view origin_header) {
  if (!is_origin_shaped(origin_header)) return std::nullopt;
  if (origin_header == local_origin()) return CallerOrigin{true, {}};
  return CallerOrigin{false, std::string(origin_header) + "/"};
}

std::optional<std::string> command_from_path(std::string_view path) {
  // At least one byte must follow the slash. A percent_decode failure on a bad escape passes
  // through as nullopt.
  if (path.size() < 2 || path[0] != '/') return std::nullopt;
  return percent_decode(path.substr(1), PercentRules{});
}

Admission admit(const RequestHead& head, std::string_view marker, const PermissionCheck& check) {
  if (head.method != "POST" || !head.origin || !head.marker || marker.empty() ||
      !same_secret(marker, *head.marker)) {
    return silence();
  }
  auto command = command_from_path(head.path);
  if (!command) return silence();
  // An opaque origin ("null": sandboxed frames, data: documents) is permitted nothing.
  std::optional<CallerOrigin> caller;
  if (*head.origin != opaque_origin) {
    caller = caller_origin(*head.origin);
    if (!caller) return silence();
  }

  Admission admission;
  admission.command = std::move(*command);
  // The Origin is echoed verbatim for both pass and refuse, "null" included, so the page can read
  // a refusal's text.
  admission.allow_origin = *head.origin;
  if (caller && check(admission.command, head.window_label, *caller)) {
    admission.verdict = Admission::Verdict::pass;
    admission.caller = std::move(*caller);
  } else {
    admission.verdict = Admission::Verdict::refuse;
    admission.text = "command " + admission.command + " not allowed";
  }
  return admission;
}

Outcome<CommandBody> decode_body(std::string_view body_kind, Bytes body, std::string_view command) {
  if (body_kind == "raw") return CommandBody(std::move(body));
  // Starting as invalid makes every kind other than "raw" and "json" fail with the invalid-JSON
  // text.
  std::variant<nlohmann::json, JsonFault> parsed = JsonFault::invalid;
  if (body_kind == "json") {
    parsed = parse_json_within(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                               max_argument_structure);
  }
  // Swapping with an empty vector releases the text's storage before returning, on success and on
  // failure alike.
  Bytes().swap(body);
  if (auto* value = std::get_if<nlohmann::json>(&parsed)) return CommandBody(std::move(*value));
  if (std::get<JsonFault>(parsed) == JsonFault::too_large) {
    return fail("command " + std::string(command) + ": arguments have too many values");
  }
  return fail("command " + std::string(command) + ": arguments are not valid JSON or nested too deeply");
}

void add_header(Headers& headers, std::string_view name, std::string_view value) {
  // try_emplace leaves an existing key untouched, so the first value of a repeated name wins.
  headers.try_emplace(ascii_lower(name), value);
}

std::string unknown_command_text(std::string_view command) {
  return "unknown command " + std::string(command);
}

// A raw answer (up to 64 MiB and more for a read) is moved, never copied.
Reply encode_result(CommandResult result) {
  switch (result.kind()) {
    case CommandResult::Kind::json:
      return Reply{200, "application/json", Bytes(result.text().begin(), result.text().end())};
    case CommandResult::Kind::bytes: return Reply{200, "application/octet-stream", std::move(result.data())};
    case CommandResult::Kind::failure: break;
  }
  // An indent of -1 gives compact JSON. The replace handler substitutes invalid UTF-8 instead of
  // throwing, so any failure text becomes a JSON string.
  auto text = nlohmann::json(result.text()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return Reply{400, "application/json", Bytes(text.begin(), text.end())};
}

}  // namespace mirtel::platform
