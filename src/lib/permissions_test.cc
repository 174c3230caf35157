/*
 * Checks permission_allows against the context built from an empty configuration: which caller
 * origins and window labels may call folder_read, and that exactly the fifteen own commands are
 * granted to a local caller in the main window.
 */
#include "lib/permissions.h"

#include <gtest/gtest.h>

#include "lib/config.h"

namespace mirtel {
namespace {

const Context context = build_context({});
const std::string& site = context.site_host;

TEST(Permissions, OriginsAndWindows) {
  // Each case pairs a window label and an origin, given as its local flag and URL, with the
  // expected answer. Port 443 is https's default and matches while 8443 does not, a subdomain is
  // refused, and the window label must match exactly, capitals included.
  struct Case {
    std::string window;
    CallerOrigin origin;
    bool allowed;
  } cases[] = {
      {"main", {false, "https://" + site + "/"}, true},
      {"main", {false, "https://" + site + "/any/path?q=1#f"}, true},
      {"main", {false, "https://" + site + ":443/"}, true},
      {"main", {false, "https://app." + site + "/"}, false},
      {"main", {false, "http://" + site + "/"}, false},
      {"main", {false, "https://" + site + ":8443/"}, false},
      {"main", {false, "https://evil" + site + "/"}, false},
      {"main", {false, "https://" + site + ".evil.com/"}, false},
      {"main", {false, "http://localhost:3100/"}, true},
      {"main", {false, "http://localhost:3100/a/b?c"}, true},
      {"main", {false, "http://localhost:3101/"}, false},
      {"main", {false, "http://localhost/"}, false},
      {"main", {false, "https://localhost:3100/"}, false},
      {"main", {false, "http://127.0.0.1:3100/"}, false},
      {"main", {false, "null"}, false},
      {"main", {false, ""}, false},
      {"main", {true, ""}, true},
      {"other", {true, ""}, false},
      {"other", {false, "https://" + site + "/"}, false},
      {"Main", {false, "https://" + site + "/"}, false},
  };
  // The message prints window, local flag and URL, because the cases carry no names of their own.
  for (const auto& c : cases) {
    EXPECT_EQ(permission_allows(context, "folder_read", c.window, c.origin), c.allowed)
        << c.window << " " << c.origin.local << " " << c.origin.url;
  }
}

TEST(Permissions, OnlyTheOwnCommandsAreGranted) {
  const CallerOrigin local{true, ""};
  const char* own[] = {"agent_awake",      "agent_call",    "agent_clips_call", "agent_clips_start",
                       "agent_clips_stop", "agent_start",   "agent_stop",       "agent_workdir",
                       "folder_check",     "folder_forget", "folder_pick",      "folder_read",
                       "folder_remove",    "folder_walk",   "folder_write"};
  for (const char* command : own) EXPECT_TRUE(permission_allows(context, command, "main", local)) << command;
  // Near misses are refused: a prefix, other commands, a trailing blank and capitals, so command
  // names match exactly and case-sensitively.
  for (const char* command : {"folder_", "plugin:opener|open_url", "plugin:dialog|confirm",
                              "plugin:updater|check", "folder_read ", "FOLDER_READ"}) {
    EXPECT_FALSE(permission_allows(context, command, "main", local)) << command;
  }
  // The total of 45 rules, written as fifteen commands times three, so any added or dropped rule
  // shows up here.
  EXPECT_EQ(context.permissions.size(), 15u * 3u);
}

}  // namespace
}  // namespace mirtel
