// The window label that a web view belongs to, kept on the view itself.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

namespace mirtel::platform {

void set_view_label(WebKitWebView* view, const std::string& label);

// The label given to the view, or an empty text for a view the shell did not label.
std::string view_label(WebKitWebView* view);

}  // namespace mirtel::platform
