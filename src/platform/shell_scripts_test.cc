/*
 * Checks the page-side scripts two ways: by text, that the bridge script has its placeholders
 * replaced by the marker and the piece size exactly once, and by behaviour, passing both scripts
 * with their inputs as JSON to a node harness whose output must contain passing lines.
 */
#include "platform/shell_scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "platform/ipc_protocol.h"

namespace mirtel::platform {
namespace {

constexpr std::string_view marker = "0123456789abcdef0123456789abcdef";

using testing::count;

TEST(ShellScripts, BridgeScriptHoldsTheMarkerAndPieceSizeOnce) {
  // A second marker of all f digits shows that the script's text follows the argument rather than
  // a fixed value.
  for (std::string_view m : {marker, std::string_view("ffffffffffffffffffffffffffffffff")}) {
    SCOPED_TRACE(m);
    const std::string script = bridge_script(m);
    EXPECT_EQ(count(script, "__MARKER__"), 0u);
    EXPECT_EQ(count(script, "__PIECE_BYTES__"), 0u);
    EXPECT_EQ(count(script, m), 1u);
    // Appearing once is not enough: the marker must sit in the variable assignment the script
    // reads.
    EXPECT_EQ(count(script, "var marker = '" + std::string(m) + "';"), 1u);
    EXPECT_EQ(count(script, "var pieceBytes = " + std::to_string(max_request_body) + ";"), 1u);
  }
}

// The scripts' behaviour, run by node in a harness with a fake window and fetch.
TEST(ShellScripts, BehaveInAJavaScriptEngine) {
  const nlohmann::json input = {{"marker", marker},
                                {"pieceBytes", max_request_body},
                                {"bridge", bridge_script(marker)},
                                {"bridgeAgain", bridge_script("ffffffffffffffffffffffffffffffff")},
                                {"facility", facility_script()}};
  std::string out;
  ASSERT_NO_FATAL_FAILURE(testing::run_node_harness(MIRTEL_NODE, MIRTEL_NODE_HARNESS, input, out));
  // At least one "ok - " line must come out, and the whole output is shown when none does.
  EXPECT_GT(count(out, "ok - "), 0u) << out;
}

}  // namespace
}  // namespace mirtel::platform
