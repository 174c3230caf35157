// The command channel end to end inside one process: a page of the local origin calls the
// bridge, the shell admits, delivers and answers, and the page reports what it received.
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "expect_ok.h"
#include "platform/gtk_shell.h"

namespace mirtel::platform {
namespace {

// The path comes from the MIRTEL_CHANNEL_TEST_PAGE build definition. A file that cannot be read
// gives an empty string, which SetUp rejects.
std::string read_page() {
  std::ifstream in(std::string(MIRTEL_CHANNEL_TEST_PAGE));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = read_page();
    ASSERT_FALSE(page_.empty());
  }

  // Every command the page may call, from the local origin and the window "main" only.
  Context test_context() {
    Context context;
    context.config.identifier = "ru.mirtel.test";
    // "not_permitted" and the dialog command are left out, so the page sees them refused.
    // "frame_echo" has a rule, but that rule is local only, so a frame of another host is still
    // refused.
    for (const char* command : {"echo", "echo/ä?#", "echo_bytes", "fail", "later", "drop", "nope", "report",
                                "frame_echo", "order"}) {
      context.permissions.push_back(PermissionRule{command, "main", true, ""});
    }
    // The page is the only asset, served as /index.html of the local scheme that the window loads.
    context.assets.push_back(Asset{"/index.html", page_, "text/html; charset=utf-8"});
    return context;
  }

  bool permits(const Context& context, std::string_view command, std::string_view label,
               const CallerOrigin& origin) {
    // Every origin the shell asks about is recorded, whether it is admitted or not, for the checks
    // after the loop ends.
    origins_.push_back(origin);
    for (const auto& rule : context.permissions) {
      // A call passes only when one rule matches the command, the window label and the local flag
      // together. The rule's last field is not looked at.
      if (rule.command == command && rule.window == label && rule.local == origin.local) return true;
    }
    return false;
  }

  bool handle(App& app, CommandCall call) {
    calls_.push_back(call.name);
    // A false return makes the page see "unknown command nope". "drop" and "frame_echo" return
    // true without answering. The page then expects "command dropped without an answer" for the
    // dropped call.
    if (call.name == "echo" || call.name == "echo/ä?#") {
      // A raw body echoes as the string "raw". An absent x-id header answers as an empty string,
      // as the no_args case expects.
      nlohmann::json args = std::holds_alternative<nlohmann::json>(call.body)
                                ? std::get<nlohmann::json>(call.body)
                                : nlohmann::json("raw");
      call.answer.send(CommandResult::value({{"args", args}, {"x-id", call.headers["x-id"]}}));
    } else if (call.name == "echo_bytes") {
      if (auto* bytes = std::get_if<Bytes>(&call.body)) {
        call.answer.send(CommandResult::bytes(*bytes));
      } else {
        call.answer.send(CommandResult::failure("expected bytes"));
      }
    } else if (call.name == "fail") {
      call.answer.send(CommandResult::failure("bad \"thing\""));
    } else if (call.name == "later") {
      // The answer is moved to a detached thread and sent after the handler has returned. This
      // checks that an answer from another thread still reaches the page.
      std::thread([answer = std::move(call.answer)]() mutable {
        answer.send(CommandResult::value("late"));
      }).detach();
    } else if (call.name == "order") {
      // Each order call carries its number n. The recorded list must come out 0 to 5, so calls
      // must be delivered in the order the page made them.
      order_.push_back(std::get<nlohmann::json>(call.body).at("n").get<int>());
      call.answer.send(CommandResult::null());
    } else if (call.name == "report") {
      report_ = std::get<nlohmann::json>(call.body);
      call.answer.send(CommandResult::null());
      // The report is the page's last call. Quitting the loop from the main thread lets run_loop
      // return, so the checks below can run.
      app.run_on_main([] { gtk_main_quit(); });
    } else if (call.name != "drop" && call.name != "frame_echo") {
      return false;
    }
    return true;
  }

  std::string page_;
  std::vector<CallerOrigin> origins_;
  std::vector<std::string> calls_;
  std::vector<int> order_;
  nlohmann::json report_;
};

TEST_F(ChannelTest, PageCallsReachTheHandlerAndAnswersComeBack) {
  ShellParts parts;
  parts.context = test_context();
  parts.invoke = [this](App& app, CommandCall call) { return handle(app, std::move(call)); };
  parts.setup = [](App& app) {
    WindowSettings settings;
    settings.label = "main";
    settings.url = "mirtel://mirtel.localhost/";
    settings.title = "channel test";
    settings.width = 400;
    settings.height = 300;
    // Every navigation is allowed, so only the channel's own checks decide what the page may do.
    settings.on_navigation = [](const std::string&) { return true; };
    // "main" is the only window label the rules admit.
    return app.build_window(std::move(settings));
  };
  parts.permits = [this](const Context& c, std::string_view command, std::string_view label,
                         const CallerOrigin& origin) { return permits(c, command, label, origin); };
  // run_loop blocks until the report call quits the loop.
  auto shell = GtkShell::create(std::move(parts));
  ASSERT_OK(shell);
  (*shell)->run_loop();

  auto ok = [](nlohmann::json value) { return nlohmann::json{{"ok", true}, {"value", value}}; };
  auto bytes = [](std::vector<int> data) { return nlohmann::json{{"ok", true}, {"bytes", data}}; };
  auto rejected = [](const char* text) { return nlohmann::json{{"ok", false}, {"error", text}}; };
  // Through the bridge, the shell refuses the frames' command. A direct fetch fails inside the
  // page with a TypeError.
  const nlohmann::json frame_refused{{"bridge", "rejected command frame_echo not allowed"},
                                     {"direct", "rejected TypeError"}};
  struct Case {
    const char* key;
    nlohmann::json expected;
  } cases[] = {
      {"echo", ok({{"args", {{"a", 1}, {"s", "é"}}}, {"x-id", "abc"}})},
      {"no_args", ok({{"args", nlohmann::json::object()}, {"x-id", ""}})},
      {"odd_name", ok({{"args", nlohmann::json::object()}, {"x-id", ""}})},
      {"bytes", bytes({0, 1, 255, 10})},
      {"view", bytes({8, 7})},
      {"buffer", bytes({5, 6})},
      {"blob", bytes({'h', 'i'})},
      {"typed", ok({{"args", {{"0", 1}, {"1", 2}}}, {"x-id", ""}})},
      {"fail", rejected("bad \"thing\"")},
      {"later", ok("late")},
      {"dropped", rejected("command dropped without an answer")},
      {"unknown", rejected("unknown command nope")},
      {"refused", rejected("command not_permitted not allowed")},
      {"unmarked", rejected("network:TypeError")},
      {"no_cors", ok("opaque")},
      {"confirm_is_promise", true},
      {"confirm", rejected("command plugin:dialog|confirm not allowed")},
      {"alert_returned", true},
      {"sandboxed_frame", frame_refused},
      {"data_frame", frame_refused},
      {"foreign_frame", frame_refused},
      {"pieces", true},
      {"json_pieces", true},
      {"blob_direct", rejected("network:TypeError")},
      {"after_blob", bytes({1})},
      {"too_many", rejected("command echo: arguments have too many values")},
      {"cut_emoji", ok({{"args", {{"s", "cut \xEF\xBF\xBD"}}}, {"x-id", ""}})},
  };
  for (const auto& c : cases) {
    // A key the page never reported reads as null through operator[], so the case fails and the
    // dump shows null.
    EXPECT_EQ(report_[c.key], c.expected) << c.key << ": " << report_[c.key].dump();
  }

  // Neither the frames of other origins nor the calls without the marker (the no-cors one among
  // them) got as far as the handler; "echo" came only from the five bridge calls whose arguments
  // could be decoded.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "echo"), 5);
  // All six ordered calls arrived, one after another.
  EXPECT_EQ(order_, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // A call refused by the check never reaches the handler.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "frame_echo"), 0);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "not_permitted"), 0);
  // Every caller the check saw was the page itself, recognised as the local origin, or the frame
  // under another host; the opaque origins were refused before any check.
  ASSERT_FALSE(origins_.empty());
  // Any non-local caller that reached the check must be the frame under foreign.localhost.
  for (const auto& origin : origins_) {
    if (!origin.local) {
      EXPECT_EQ(origin.url, "mirtel://foreign.localhost/");
    }
  }
}

}  // namespace
}  // namespace mirtel::platform
