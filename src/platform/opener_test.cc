#include "platform/opener.h"

#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "expect_ok.h"
#include "fake_app.h"

namespace mirtel::platform {
namespace {

class OpenerTest : public ::testing::Test {
 protected:
  // A stand-in opener that records its arguments, where its standard input comes from and
  // whether SIGPIPE is ignored in it, then exits with the given status.
  std::string make_opener(int status) {
    auto path = dir_.path() / ("opener-" + std::to_string(status));
    std::ofstream script(path);
    script << "#!/bin/sh\n"
           << "printf '%s\\n' \"$#\" \"$1\" >> '" << log_.string() << "'\n"
           << "readlink /proc/self/fd/0 >> '" << log_.string() << "'\n"
           << "grep SigIgn /proc/self/status >> '" << log_.string() << "'\n"
           << "exit " << status << "\n";
    script.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  std::string log() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::TempDir dir_;
  std::filesystem::path log_ = dir_.path() / "log";
};

TEST_F(OpenerTest, PassesTheUrlAsTheOnlyArgumentAndWaits) {
  std::signal(SIGPIPE, SIG_IGN);
  auto result = run_opener(make_opener(0), "https://example.com/a b?c=$(x)");
  ASSERT_OK(result);
  // The log is complete when the call returns: the opener was waited for.
  auto text = log();
  EXPECT_NE(text.find("1\nhttps://example.com/a b?c=$(x)\n/dev/null\n"), std::string::npos) << text;
  // SIGPIPE is bit 13 of the mask: the child does not inherit the parent's ignoring of it.
  auto mask = std::stoull(text.substr(text.find("SigIgn:") + 7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << text;
}

TEST_F(OpenerTest, FailsOnANonZeroExit) {
  auto result = run_opener(make_opener(3), "mailto:a@b");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("exited with status 3"), std::string::npos);
}

TEST_F(OpenerTest, FailsWhenTheProgramIsMissing) {
  auto result = run_opener((dir_.path() / "no-such-opener").string(), "https://example.com");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("(os error 2)"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace mirtel::platform
