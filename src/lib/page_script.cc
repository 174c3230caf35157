/*
 * Builds the window's start script from the generated text: init_script fills in the site's host,
 * and fill_init_script then fills the version, key and agent flag into that result.
 */
#include "lib/page_script.h"

#include "mirtel/init_script_js.h"

namespace mirtel {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Each search resumes after the inserted text, so a replacement that itself contains from is not
  // replaced again and the loop ends.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string init_script(std::string_view site_host) {
  std::string text(generated::init_script_js);
  replace_all(text, "@SITE_HOST@", site_host);
  return text;
}

std::string fill_init_script(std::string_view site_host, std::string_view version, std::string_view key,
                             bool agent) {
  std::string text = init_script(site_host);
  replace_all(text, "__VER__", version);
  replace_all(text, "__KEY__", key);
  replace_all(text, "__AGENT__", agent ? "true" : "false");
  return text;
}

}  // namespace mirtel
