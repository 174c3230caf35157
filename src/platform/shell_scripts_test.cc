#include "platform/shell_scripts.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fake_app.h"
#include "platform/ipc_protocol.h"

namespace mirtel::platform {
namespace {

constexpr std::string_view marker = "0123456789abcdef0123456789abcdef";

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ShellScripts, BridgeScriptHoldsTheMarkerAndPieceSizeOnce) {
  for (std::string_view m : {marker, std::string_view("ffffffffffffffffffffffffffffffff")}) {
    SCOPED_TRACE(m);
    const std::string script = bridge_script(m);
    EXPECT_EQ(count(script, "__MARKER__"), 0u);
    EXPECT_EQ(count(script, "__PIECE_BYTES__"), 0u);
    EXPECT_EQ(count(script, m), 1u);
    EXPECT_EQ(count(script, "var marker = '" + std::string(m) + "';"), 1u);
    EXPECT_EQ(count(script, "var pieceBytes = " + std::to_string(max_request_body) + ";"), 1u);
  }
}

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// The scripts' behaviour, run by node in a harness with a fake window and fetch.
TEST(ShellScripts, BehaveInAJavaScriptEngine) {
  const std::string node = MIRTEL_NODE;
  ASSERT_FALSE(node.ends_with("-NOTFOUND"))
      << "node is needed for this test: install Debian's nodejs (scripts/install-deps.sh)";

  testing::TempDir dir;
  const auto input_path = dir.path() / "input.json";
  const nlohmann::json input = {{"marker", marker},
                                {"pieceBytes", max_request_body},
                                {"bridge", bridge_script(marker)},
                                {"bridgeAgain", bridge_script("ffffffffffffffffffffffffffffffff")},
                                {"facility", facility_script()}};
  std::ofstream(input_path) << input.dump();

  const std::string harness = MIRTEL_SHELL_SCRIPTS_HARNESS;
  const std::string input_arg = input_path.string();
  const gchar* argv[] = {node.c_str(), harness.c_str(), input_arg.c_str(), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                                nullptr, &out, &err, &status, &error);
  GText out_text(out), err_text(err);
  ASSERT_TRUE(ran) << error->message;
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out_text.get() << err_text.get();
  EXPECT_EQ(count(out_text.get(), "not ok"), 0u) << out_text.get();
  EXPECT_GT(count(out_text.get(), "ok - "), 0u) << out_text.get();
}

}  // namespace
}  // namespace mirtel::platform
