#include "folder/read_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "base/unique_fd.h"
#include "fake_app.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The reply taken apart: one entry per requested path, nothing for a path not delivered.
std::vector<std::optional<std::string>> parse_reply(const Bytes& reply) {
  auto le = [&](std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | reply.at(at + i);
    return v;
  };
  const std::size_t count = le(0, 4);
  std::size_t data = 4 + 8 * count;
  std::vector<std::optional<std::string>> files;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t length = le(4 + 8 * i, 8);
    if (length == not_delivered) {
      files.emplace_back();
      continue;
    }
    files.emplace_back(std::string(reply.begin() + data, reply.begin() + data + length));
    data += length;
  }
  EXPECT_EQ(data, reply.size());
  return files;
}

class ReadFilesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());

  void touch(const fs::path& rel, std::string_view content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  // A sparse file of the given size: no disk space, reads as zeros.
  void sized(const fs::path& rel, std::uint64_t size) {
    int fd = ::open((root_ / rel).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }

 public:
  std::vector<std::optional<std::string>> read(std::vector<std::string> paths) {
    return parse_reply(reply(std::move(paths)));
  }
  Bytes reply(std::vector<std::string> paths) {
    auto bytes = read_files_blocking(root_, paths);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? std::move(bytes).value() : Bytes{};
  }
};

TEST_F(ReadFilesTest, EmptyRequestIsFourZeroBytes) { EXPECT_EQ(reply({}), (Bytes{0, 0, 0, 0})); }

TEST_F(ReadFilesTest, ReplyLayout) {
  touch("a.txt", "abc");
  const Bytes expected = {0x02, 0x00, 0x00, 0x00,                          // count
                          0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // "abc"
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // missing
                          0x61, 0x62, 0x63};
  EXPECT_EQ(reply({"a.txt", "missing.txt"}), expected);
}

TEST_F(ReadFilesTest, DuplicatesAndEmptyFiles) {
  touch("a.txt", "abc");
  touch("empty", "");
  EXPECT_EQ(read({"a.txt", "empty", "a.txt"}), (std::vector<std::optional<std::string>>{"abc", "", "abc"}));
}

TEST_F(ReadFilesTest, UndeliverablePathsDoNotStopTheRest) {
  touch("ok.txt", "fine");
  touch("real/f.txt", "linked");
  fs::create_directory(root_ / "dir");
  fs::create_symlink(root_ / "real/f.txt", root_ / "link.txt");
  fs::create_directory_symlink(root_ / "real", root_ / "linkdir");
  auto got =
      read({"dir", "ok.txt", "link.txt", "ok.txt", "linkdir/f.txt", "missing", "a//b", "../x", "ok.txt"});
  EXPECT_EQ(got,
            (std::vector<std::optional<std::string>>{std::nullopt, "fine", std::nullopt, "fine", std::nullopt,
                                                     std::nullopt, std::nullopt, std::nullopt, "fine"}));
}

TEST_F(ReadFilesTest, WithholdsCredentialsAndSecrets) {
  struct Case {
    const char* path;
    bool delivered;
  };
  const Case cases[] = {
      {".git/config", true},      {"node_modules/a/index.js", true},
      {".env.example", true},     {"Secrets/a.txt", true},
      {".envrc", true},           {"run.command", true},
      {".ssh/config", false},     {"secrets/a.txt", false},
      {"docs/.aws", false},       {".env", false},
      {"keys/server.pem", false}, {"a/.gnupg/b/c.txt", false},
  };
  for (const Case& c : cases) {
    touch(c.path, "data");
    auto got = read({c.path});
    EXPECT_EQ(got[0].has_value(), c.delivered) << c.path;
  }
}

TEST_F(ReadFilesTest, PerFileLimitIsInclusive) {
  sized("at_limit", read_file_limit);
  sized("over_limit", read_file_limit + 1);
  auto got = read({"over_limit", "at_limit"});
  EXPECT_FALSE(got[0]);
  ASSERT_TRUE(got[1]);
  EXPECT_EQ(got[1]->size(), read_file_limit);
}

TEST_F(ReadFilesTest, BudgetIsTestedBeforeEachPath) {
  const std::uint64_t forty_mib = 40ull << 20;
  for (const char* name : {"a", "b", "c"}) sized(name, forty_mib);
  touch("small", "s");
  auto got = read({"a", "b", "c", "small"});
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(got[0]->size() + got[1]->size(), 2 * forty_mib);
  EXPECT_FALSE(got[2]);
  EXPECT_FALSE(got[3]);
}

// Another program keeps growing a file past the limit and shrinking it back to the limit: a read
// that found it within the limit still takes no more than the limit from it.
TEST_F(ReadFilesTest, FileGrowingWhileReadGivesNoMoreThanTheLimit) {
  sized("grows", read_file_limit);
  UniqueFd file(::open((root_ / "grows").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  std::atomic<bool> stop = false;
  std::thread grower([&] {
    while (!stop) {
      (void)::ftruncate(file.get(), static_cast<off_t>(read_file_limit + (8 << 20)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (void)::ftruncate(file.get(), static_cast<off_t>(read_file_limit));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::size_t longest = 0;
  int delivered = 0;
  // Reads that find the file grown are not delivered and cost nothing; count those that are.
  for (int tries = 0; delivered < 3 && tries < 10'000; ++tries) {
    auto got = read({"grows"});
    if (!got[0]) continue;
    ++delivered;
    longest = std::max(longest, got[0]->size());
  }
  stop = true;
  grower.join();
  EXPECT_GT(delivered, 0);
  EXPECT_LE(longest, read_file_limit);
}

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

#if defined(MIRTEL_SANITIZED)
constexpr bool address_space_is_bounded = false;  // the sanitizers reserve terabytes up front
#else
constexpr bool address_space_is_bounded = true;
#endif

// Runs in a child process: reads while a thread exchanges file and link, and exits with 0 only
// when every delivered content is the file's own and memory stayed small.
[[noreturn]] void read_while_exchanged(ReadFilesTest& test, const fs::path& file, const fs::path& link,
                                       std::string_view content) {
  if (address_space_is_bounded) {
    const rlimit bound = {1ul << 30, 1ul << 30};
    ::setrlimit(RLIMIT_AS, &bound);
  }
  std::atomic<bool> stop = false;
  std::thread racer([&] {
    while (!stop) ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  const long rss_before = max_rss_kib();
  int wrong = 0, delivered = 0;
  for (int i = 0; i < 3'000; ++i) {
    for (const auto& got : test.read({file.filename(), link.filename()})) {
      if (!got) continue;
      ++delivered;
      if (*got != content) ++wrong;
    }
  }
  stop = true;
  racer.join();
  const long grown_mib = (max_rss_kib() - rss_before) / 1024;
  std::fprintf(stderr, "delivered %d, wrong %d, memory grew %ld MiB\n", delivered, wrong, grown_mib);
  std::exit(wrong == 0 && delivered > 0 && grown_mib < 200 ? 0 : 1);
}

// Another program keeps exchanging the file with a link to a device that never ends. The read
// must not follow the link, and nothing read may pass the limits. It runs in a child process
// whose address space is bounded, so that a read without end fails there and not here.
TEST_F(ReadFilesTest, FileExchangedForDeviceLinkIsNeverReadWithoutEnd) {
  touch("f.txt", "regular");
  fs::create_symlink("/dev/zero", root_ / "zero");
  EXPECT_EXIT(read_while_exchanged(*this, root_ / "f.txt", root_ / "zero", "regular"),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mirtel
