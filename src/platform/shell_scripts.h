// Page-side scripts that the shell puts into every frame at document start, before the
// application's own script.
#pragma once

#include <string_view>

namespace mirtel::platform {

// Defines window.__mirtelIpc, the command bridge: invoke(cmd, args, {headers}) returns a promise.
std::string_view bridge_script();

// The dialog and link-opener facilities' page side: alert and confirm call the dialog facility,
// and a click handler hands new-window links to the opener facility.
std::string_view facility_script();

}  // namespace mirtel::platform
