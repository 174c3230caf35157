// The wire form of the command channel between the page-side bridge and the shell: which
// requests may reach a command, how their bodies are read and how answers are written.
// Plain functions, so the rules are tested without a web view.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command.h"
#include "base/outcome.h"
#include "base/shell.h"

namespace mirtel::platform {

// Carries the per-launch marker that only the page-side bridge holds. Only requests with the
// marker get their body read: the engine cannot hand over a Blob body without crashing, and the
// bridge sends nothing but strings and byte buffers. A no-cors request cannot carry the header.
inline constexpr std::string_view ipc_marker_header = "x-mirtel-ipc";
// "raw" when the body is the call's bytes, "json" when it is the arguments as JSON text.
inline constexpr std::string_view ipc_body_header = "x-mirtel-body";

// The most one request may carry. The engine copies a request body on the main thread, so the
// bridge sends a larger body as numbered pieces of at most this size (see ipc_pieces.h).
inline constexpr std::size_t max_request_body = 1024 * 1024;

// The Origin that WebKit sends for documents served from the local scheme.
std::string local_origin();

using PermissionCheck =
    std::function<bool(std::string_view command, std::string_view window_label, const CallerOrigin&)>;

// The parts of a request that are looked at before its body is read.
struct RequestHead {
  std::string method;
  std::string path;                   // as the URI carries it, percent-encoded
  std::optional<std::string> origin;  // the Origin header
  std::optional<std::string> marker;  // the marker header
  std::string window_label;           // of the web view that sent it; empty when unknown
};

struct Admission {
  enum class Verdict {
    pass,     // go on: read the body and deliver the call
    refuse,   // answer the failure text to the page, without reading the body
    silence,  // answer without CORS approval: the caller learns nothing
  };
  Verdict verdict = Verdict::silence;
  std::string command;
  CallerOrigin caller;
  // Echoed in Access-Control-Allow-Origin ("null" for opaque origins); empty for silence.
  std::string allow_origin;
  std::string text;  // the failure text for refuse
};
void PrintTo(Admission::Verdict verdict, std::ostream* os);  // for a failed test

// Decides whether a request may go on to the dispatcher. A request that is not the bridge's own
// (not a POST, without the marker, or without an Origin) is silenced; a bridge call from an origin
// or window that may not call the command is refused with a text naming it, so that the caller's
// promise is rejected with that text.
Admission admit(const RequestHead& head, std::string_view marker, const PermissionCheck& check);

// The caller's origin from the Origin header: the local origin, or a remote one whose URL is the
// origin followed by "/". Absent, opaque ("null") or malformed origins give nothing.
std::optional<CallerOrigin> caller_origin(std::string_view origin_header);

// The command name from the request path ("/" followed by the percent-encoded name).
std::optional<std::string> command_from_path(std::string_view path);

// What decoded JSON arguments may take in memory beyond the bytes of their texts. Values cost
// many times their text (an array of small numbers about 25 times), so the bytes allowed in
// transit do not bound them; about two million values fit.
inline constexpr std::size_t max_argument_structure = 64 * 1024 * 1024;

// The call's arguments: raw bytes, or exactly one JSON value of bounded nesting and size. The
// text of JSON arguments is released before the function returns.
Outcome<CommandBody> decode_body(std::string_view body_kind, Bytes body, std::string_view command);

// Adds one request header: name in lower case, the first value of a name kept.
void add_header(Headers& headers, std::string_view name, std::string_view value);

std::string unknown_command_text(std::string_view command);

struct Reply {
  unsigned status = 200;
  std::string content_type;
  Bytes body;
};

// 200 with JSON for a value, 200 with octet-stream for bytes, 400 with a JSON string for a
// failure. The page-side bridge reads them back in the same way.
Reply encode_result(CommandResult result);

}  // namespace mirtel::platform
