// The navigation policy of the window "main": the service's pages stay in the window, links
// that lead away are opened by the system, each on a short-lived thread of its own.
#pragma once

#include <optional>
#include <string>

#include "base/app.h"
#include "base/url.h"

namespace mirtel {

// Whether url belongs to the service's site at site_host (any subdomain, any scheme and port)
// or, in development mode, to the development server at http://localhost:3100.
bool is_app_url(const Url& url, std::string_view site_host);

// Whether the system's opener may be given a URL of this scheme.
bool is_openable_scheme(std::string_view scheme);

struct NavigationDecision {
  bool proceed = false;
  std::optional<std::string> open_outside;  // the text to hand to the system's opener
};

// The policy itself, without side effects.
NavigationDecision decide_navigation(const Url& url, std::string_view site_host);

// Asked on the main thread for every navigation in the window, sub-frames included; true lets
// it proceed. Starts a link thread when the decision opens something outside.
bool on_navigation(App& app, const std::string& url_text);

// The job of one link thread.
struct ExternalOpen {
  App& app;
  std::string url;
};

// The body of a link thread: asks the system to open the URL and drops any failure.
void open_out(ExternalOpen job);

}  // namespace mirtel
