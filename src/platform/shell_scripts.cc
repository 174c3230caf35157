#include "platform/shell_scripts.h"

#include <string>

#include "mirtel/shell_scripts_js.h"
#include "platform/ipc_protocol.h"

namespace mirtel::platform {

namespace {

void replace_once(std::string& text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
}

}  // namespace

// bridge_script.js takes every built-in it uses while nothing of the page has run yet and calls
// them through Reflect.apply, and it puts the marker only into objects without a prototype, so a
// page that replaces a built-in or adds accessors to Object.prototype later sees neither the
// marker nor a call it could redirect. It sends strings and byte buffers only: a Blob is read
// into bytes first, a byte body larger than one piece goes as numbered pieces, one after the
// other, and so does JSON text of that size.
// The marker stands in the outer function only: no function a page can reach holds it in its
// source text.
std::string bridge_script(std::string_view marker) {
  std::string script(generated::bridge_script_js);
  replace_once(script, "__PIECE_BYTES__", std::to_string(max_request_body));
  replace_once(script, "__MARKER__", marker);
  return script;
}

// No page is permitted the facilities' commands, so alert shows nothing, confirm's promise is
// rejected, and a new-window link click is cancelled without anything being opened.
std::string_view facility_script() { return generated::facility_script_js; }

}  // namespace mirtel::platform
