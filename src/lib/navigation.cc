#include "lib/navigation.h"

#include <array>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/dev_mode.h"

namespace mirtel {
namespace {

constexpr std::string_view open_route = "/__open";
constexpr std::string_view open_route_key = "u";
constexpr std::string_view dev_scheme = "http";
constexpr std::string_view dev_host = "localhost";
constexpr int dev_port = 3100;
constexpr std::string_view file_scheme = "file";

constexpr std::array<std::string_view, 3> in_window_schemes{"about", "blob", "data"};

struct OpenableScheme {
  std::string_view name;
  bool has_host;  // whether its links name a host after "//"
};

// mailto names no host ("mailto:a@b.example"); tg links do ("tg://resolve?domain=...").
constexpr std::array<OpenableScheme, 4> openable_schemes{
    {{"http", true}, {"https", true}, {"mailto", false}, {"tg", true}}};

const OpenableScheme* find_openable(std::string_view scheme) {
  for (const OpenableScheme& s : openable_schemes)
    if (scheme == s.name) return &s;
  return nullptr;
}

bool is_site_host(std::string_view host, std::string_view site) {
  if (host == site) return true;
  return host.size() > site.size() && host.ends_with(site) && host[host.size() - site.size() - 1] == '.';
}

// The link that the page script sent to the route, if it is one the system may open.
std::optional<std::string> open_route_link(const Url& url) {
  if (!url.query) return std::nullopt;
  std::optional<std::string> link = first_form_value(*url.query, open_route_key);
  if (!link) return std::nullopt;
  // Strictly, for the opener gets the text as it stands: only the page script's links, which a
  // browser wrote out, pass; a lax parser would wave through "http://a b.example/".
  const std::optional<Url> parsed = parse_strict_url(*link);
  if (!parsed) return std::nullopt;
  const OpenableScheme* scheme = find_openable(parsed->scheme);
  if (!scheme || parsed->host.has_value() != scheme->has_host) return std::nullopt;
  if (!scheme->has_host && parsed->path.empty() && !parsed->query) return std::nullopt;
  return link;
}

void start_link_thread(App& app, std::string text) {
  try {
    std::thread(open_out, ExternalOpen{app, std::move(text)}).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the link is dropped like any other opener failure.
  }
}

}  // namespace

bool is_openable_scheme(std::string_view scheme) { return find_openable(scheme) != nullptr; }

bool is_app_url(const Url& url, std::string_view site_host) {
  if (url.host && is_site_host(*url.host, site_host)) return true;
  return is_dev_mode() && url.scheme == dev_scheme && url.host == dev_host && url.port == dev_port;
}

NavigationDecision decide_navigation(const Url& url, std::string_view site_host) {
  // A local file never loads in the window, also when its address names the service's host
  // (which is all that tells an app URL).
  if (url.scheme == file_scheme) return {false, std::nullopt};
  if (is_app_url(url, site_host)) {
    if (url.path == open_route) return {false, open_route_link(url)};
    return {true, std::nullopt};
  }
  for (std::string_view s : in_window_schemes)
    if (url.scheme == s) return {true, std::nullopt};
  // The built-in content has a scheme of its own here. No http URL passes under the local host
  // name: WebKit sends every *.localhost host to the loopback, where any server may listen.
  if (url.scheme == local_scheme) return {true, std::nullopt};
  // Only schemes a browser or messenger handles go to the system's opener: file:, javascript:
  // and custom schemes could start arbitrary local handlers.
  if (!is_openable_scheme(url.scheme)) return {false, std::nullopt};
  return {false, url.text};
}

bool on_navigation(App& app, const std::string& url_text) {
  // The web view parsed this target already; text our parser refuses is not let in.
  const std::optional<Url> url = parse_url(url_text);
  if (!url) return false;
  NavigationDecision decision = decide_navigation(*url, app.context().site_host);
  if (decision.open_outside) start_link_thread(app, std::move(*decision.open_outside));
  return decision.proceed;
}

void open_out(ExternalOpen job) {
  try {
    // Nobody is told when the opener fails: the page and the window see nothing.
    static_cast<void>(job.app.open_url(job.url));
  } catch (...) {
    // An exception must not end the process from a detached thread.
  }
}

}  // namespace mirtel
