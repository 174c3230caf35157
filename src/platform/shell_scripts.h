// Page-side scripts that the shell puts into every frame at document start, before the
// application's own script.
#pragma once

#include <string>
#include <string_view>

namespace mirtel::platform {

// Defines window.__mirtelIpc, the command bridge: invoke(cmd, args, {headers}) and
// invokeJson(cmd, jsonText, {headers}) return a promise.
// The marker (plain hexadecimal) goes with every call and stays inside the script's closure.
std::string bridge_script(std::string_view marker);

// The dialog and link-opener facilities' page side: alert and confirm call the dialog facility,
// and a click handler hands new-window links to the opener facility.
std::string_view facility_script();

}  // namespace mirtel::platform
