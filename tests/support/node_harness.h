// Running a JavaScript harness under node: it reads the JSON input file named by its argument and
// prints "ok - <case>" or "not ok - <case>" for each case, and exits with 0 only when all passed.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fake_app.h"

namespace mirtel::testing {

// How many times part stands in text, overlapping ones included.
inline std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs node (the path found at configure time) on harness with input, and fails the test unless
// node exited with 0 and printed no "not ok". Leaves what it printed in out.
inline void run_node_harness(const std::string& node, const std::string& harness, const nlohmann::json& input,
                             std::string& out) {
  ASSERT_FALSE(node.ends_with("-NOTFOUND"))
      << "node is needed for this test: install Debian's nodejs (scripts/install-deps.sh)";

  TempDir dir;
  const auto input_path = dir.path() / "input.json";
  std::ofstream(input_path) << input.dump();

  const std::string input_arg = input_path.string();
  const gchar* argv[] = {node.c_str(), harness.c_str(), input_arg.c_str(), nullptr};
  gchar* out_bytes = nullptr;
  gchar* err_bytes = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                                nullptr, &out_bytes, &err_bytes, &status, &error);
  const std::unique_ptr<gchar, decltype(&g_free)> out_text(out_bytes, &g_free), err_text(err_bytes, &g_free);
  ASSERT_TRUE(ran) << error->message;
  out = out_text.get();
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out_text.get() << err_text.get();
  EXPECT_EQ(count(out, "not ok"), 0u) << out;
}

}  // namespace mirtel::testing
