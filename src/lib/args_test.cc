/*
 * Runs every argument reader over a table of body shapes and checks whether each one is taken,
 * comes back empty or fails. The shapes are: the right type, a wrong type, null, a missing key and
 * raw bytes. run maps each reader's outcome onto Expect. On a failure it also checks that the text
 * names the command and the backticked key, so every error row tests the message as well. A second
 * test checks that values come out unchanged and that other keys in the body are ignored.
 */
#include "lib/args.h"

#include <gtest/gtest.h>

namespace mirtel {
namespace {

using nlohmann::json;

// none is reachable only through optional_text; every other reader answers taken or error.
enum class Expect { taken, none, error };

struct Case {
  const char* type;
  CommandBody body;
  Expect expect;
};

// Every table body keeps its value under "v", the key that run asks for.
CommandBody with(json value) { return json{{"v", std::move(value)}}; }
CommandBody missing() { return json::object(); }
// A raw body holds bytes instead of JSON, and every reader must refuse it.
CommandBody raw() { return Bytes{1, 2, 3}; }

// body is taken by value because the readers move values out of it, so the const table stays
// intact across cases.
Expect run(const std::string& type, CommandBody body) {
  auto verdict = [](const auto& outcome) {
    if (!outcome) {
      EXPECT_NE(outcome.error().find("`v`"), std::string::npos) << outcome.error();
      EXPECT_NE(outcome.error().find("folder_read"), std::string::npos) << outcome.error();
      return Expect::error;
    }
    return Expect::taken;
  };
  if (type == "text") return verdict(args::text(body, "folder_read", "v"));
  if (type == "array") return verdict(args::text_array(body, "folder_read", "v"));
  if (type == "bool") return verdict(args::boolean(body, "folder_read", "v"));
  if (type == "any") return verdict(args::any(body, "folder_read", "v"));
  // Any type not matched above falls through to optional_text; this is how the "optional" rows
  // run.
  auto opt = args::optional_text(body, "folder_read", "v");
  if (!opt) return verdict(opt);
  return opt->has_value() ? Expect::taken : Expect::none;
}

TEST(Arguments, DecodingTable) {
  const Case cases[] = {
      {"text", with("x"), Expect::taken},
      {"text", missing(), Expect::error},
      {"text", with(nullptr), Expect::error},
      {"text", with(5), Expect::error},
      {"text", raw(), Expect::error},
      {"optional", with("x"), Expect::taken},
      {"optional", missing(), Expect::none},
      {"optional", with(nullptr), Expect::none},
      {"optional", with(5), Expect::error},
      {"optional", raw(), Expect::error},
      {"array", with(json::array({"a", "b"})), Expect::taken},
      {"array", with(json::array()), Expect::taken},
      {"array", missing(), Expect::error},
      {"array", with(nullptr), Expect::error},
      {"array", with(json::array({"a", 1})), Expect::error},
      {"array", with("a"), Expect::error},
      {"array", raw(), Expect::error},
      {"bool", with(true), Expect::taken},
      {"bool", missing(), Expect::error},
      {"bool", with(nullptr), Expect::error},
      {"bool", with(1), Expect::error},
      {"bool", raw(), Expect::error},
      {"any", with(json::object()), Expect::taken},
      {"any", with(nullptr), Expect::taken},
      {"any", with(7), Expect::taken},
      {"any", missing(), Expect::error},
      {"any", raw(), Expect::error},
  };
  // On a mismatch the message shows the reader type and either "raw" or the body's JSON dump.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.type, c.body), c.expect)
        << c.type << " " << (std::holds_alternative<Bytes>(c.body) ? "raw" : std::get<json>(c.body).dump());
  }
}

TEST(Arguments, TakesValuesUnchangedAndIgnoresOtherKeys) {
  CommandBody body = json{{"paths", {"a", "b/c"}}, {"extra", 1}, {"req", {{"z", 1}, {"a", {1, 2}}}}};
  EXPECT_EQ(*args::text_array(body, "folder_read", "paths"), (std::vector<std::string>{"a", "b/c"}));
  // The dump lists object keys sorted, so "a" comes before "z" whatever order the body was built
  // in.
  EXPECT_EQ(args::any(body, "agent_call", "req")->dump(), R"({"a":[1,2],"z":1})");
}

}  // namespace
}  // namespace mirtel
