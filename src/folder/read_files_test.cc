#include "folder/read_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "base/unique_fd.h"
#include "eventually.h"
#include "expect_ok.h"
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
    EXPECT_OK(bytes);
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

// Changes a file's size the moment after the read found it fit and before it reads a byte.
class ResizeBeforeRead : public ReadSteps {
 public:
  explicit ResizeBeforeRead(std::uint64_t size) : size_(size) {}
  void before_open(int, const std::string&) override {}
  void before_read(int dir, const std::string& name) override {
    UniqueFd file(::openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(size_)), 0);
  }

 private:
  std::uint64_t size_;
};

// A file is read whole or withheld: one found larger than the limit while it is read is withheld
// like one that was larger at the check; other changes give what the read found.
TEST_F(ReadFilesTest, FileResizedWhileReadIsWholeOrWithheld) {
  struct Case {
    std::uint64_t at_check;
    std::uint64_t at_read;
    std::optional<std::uint64_t> delivered;
  };
  const Case cases[] = {
      {read_file_limit, read_file_limit + 1, std::nullopt},
      {read_file_limit - 10, read_file_limit + (8 << 20), std::nullopt},
      {read_file_limit - 10, read_file_limit, read_file_limit},
      {10, 20, 20},
      {100, 50, 50},
  };
  for (const Case& c : cases) {
    sized("changes", c.at_check);
    ResizeBeforeRead resize(c.at_read);
    auto bytes = read_files_blocking(root_, {"changes", "after.txt"}, &resize);
    ASSERT_OK(bytes);
    auto got = parse_reply(*bytes);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].has_value(), c.delivered.has_value()) << c.at_check << " -> " << c.at_read;
    if (got[0] && c.delivered) {
      EXPECT_EQ(got[0]->size(), *c.delivered) << c.at_check << " -> " << c.at_read;
    }
  }
}

// The thread's state and current system call, as the kernel shows them.
bool blocked_in_open(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(task + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return false;
  std::ifstream syscall(task + "/syscall");
  long number = -1;
  syscall >> number;
  return line[close_paren + 2] == 'S' && number == SYS_openat;
}

// Puts a pipe where the file was, between the moment its directory is open and the open of the
// file itself. A writer waits in its open of the pipe until some reader opens it.
class PipeSwappedIn : public ReadSteps {
 public:
  void before_open(int dir, const std::string& name) override {
    ASSERT_EQ(::renameat2(dir, name.c_str(), dir, "pipe", RENAME_EXCHANGE), 0);
  }
  void before_read(int, const std::string&) override {}
};

TEST_F(ReadFilesTest, PipeSwappedInBeforeTheOpenIsNeverOpened) {
  touch("f.txt", "regular");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  std::atomic<pid_t> writer_tid = 0;
  std::atomic<bool> released = false;
  std::thread writer([&] {
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!released) {
      UniqueFd end(::open((root_ / "pipe").c_str(), O_WRONLY | O_CLOEXEC));
    }
  });
  EXPECT_TRUE(testing::eventually("the writer waiting in its open of the pipe",
                                  [&] { return writer_tid != 0 && blocked_in_open(writer_tid); }));

  PipeSwappedIn swap;
  auto bytes = read_files_blocking(root_, {"f.txt"}, &swap);
  // A reader's open wakes the writer at once; still waiting, no reader came.
  const bool still_waiting = blocked_in_open(writer_tid);
  released = true;
  // The pipe is under either name now; opening it lets the writer go.
  UniqueFd release_a(::open((root_ / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  UniqueFd release_b(::open((root_ / "f.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  writer.join();

  ASSERT_OK(bytes);
  EXPECT_FALSE(parse_reply(*bytes)[0]);
  EXPECT_TRUE(still_waiting) << "the pipe put in the file's place was opened";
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
