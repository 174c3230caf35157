/*
 * Tests gunzip, GzipReader and unpack_tar_gz against archives built in memory by the test helpers:
 * round trips, truncated or corrupted trailers, bytes after the stream, entries that try to leave
 * the target directory, permission bits and the size bound. Each unpack test gets a fresh
 * temporary directory holding the target "tool" and a sibling "outside", so an escape shows as
 * something appearing in "outside". Error texts are compared exactly, which fixes the wording the
 * decompressor reports.
 */
#include "base/archive.h"

#include <sys/stat.h>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "expect_ok.h"
#include "fake_app.h"
#include "read_file.h"
#include "service_mock/archive_builder.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using testing::TempDir;
using testing::read_file;
using Kind = TarEntry::Kind;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Mode of path itself, not of a link's target (lstat); the 07777 mask keeps the set-user-id,
// set-group-id and sticky bits so that their removal can be seen. A missing path gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Gunzip, GivesTheOriginalBytes) {
  // An empty stream, a short one and a long, highly compressible one.
  for (const std::string& data : {std::string(), std::string("hello"), std::string(200000, '\0')}) {
    auto out = gunzip(bytes_of(testing::gzip(data)));
    ASSERT_OK(out);
    EXPECT_EQ(std::string(out->begin(), out->end()), data);
  }
}

TEST(Gunzip, RefusesWhatIsNotWholeGzip) {
  // Half of the compressed form of 100004 bytes ends inside the deflate data, so truncation before
  // the trailer is refused too.
  const std::string packed = testing::gzip(std::string(100000, 'a') + "tail");
  for (const std::string& input :
       {std::string(), std::string("plain text, no gzip"), packed.substr(0, packed.size() / 2)}) {
    auto out = gunzip(bytes_of(input));
    ASSERT_FALSE(out) << input.size();
    EXPECT_FALSE(out.error().empty());
  }
}

TEST(Gunzip, ChecksTheTrailerAndSaysWhatIsWrong) {
  const std::string packed = testing::gzip("the bridge program");
  // The trailer is the last 8 bytes: CRC-32, then the length, both little-endian.
  const auto flipped = [&](std::size_t from_end) {
    std::string s = packed;
    s[s.size() - from_end] = static_cast<char>(s[s.size() - from_end] ^ 1);
    return s;
  };
  // Cutting 8 bytes removes the whole trailer and cutting 3 leaves part of the length; both read
  // as a truncated stream. Bytes after a complete member are refused, not ignored.
  const std::pair<std::string, std::string> cases[] = {
      {packed.substr(0, packed.size() - 8), "unexpected end of the gzip stream"},
      {packed.substr(0, packed.size() - 3), "unexpected end of the gzip stream"},
      {flipped(8), "incorrect data check"},
      {flipped(4), "incorrect length check"},
      {packed + "junk", "trailing garbage after the gzip stream"},
  };
  for (const auto& [input, error] : cases) {
    auto out = gunzip(bytes_of(input));
    ASSERT_FALSE(out) << error;
    EXPECT_EQ(out.error(), error);
  }
}

TEST(Gunzip, ReadsEveryMemberOfTheStream) {
  // Two complete members back to back make one stream, and their outputs are joined.
  auto out = gunzip(bytes_of(testing::gzip("first,") + testing::gzip("second")));
  ASSERT_OK(out);
  EXPECT_EQ(std::string(out->begin(), out->end()), "first,second");
}

class UnpackTest : public ::testing::Test {
 protected:
  Outcome<void> unpack(const std::vector<TarEntry>& entries) {
    // Uses the defaults: no reserved path and no size bound.
    return unpack_tar_gz(bytes_of(testing::tar_gz(entries)), dir_);
  }
  TempDir tmp_;
  fs::path dir_ = tmp_.path() / "tool";
  // A sibling of dir_, so a path that climbs out by one ".." lands here.
  fs::path outside_ = tmp_.path() / "outside";
  void SetUp() override {
    fs::create_directories(dir_);
    fs::create_directories(outside_);
  }
};

TEST_F(UnpackTest, KeepsFilesDirectoriesLinksAndPermissionBits) {
  // The hard link's target is given from the archive root, the symbolic link's from its own
  // directory.
  auto done = unpack({
      {.path = "bin", .kind = Kind::directory, .mode = 0755},
      {.path = "bin/ffmpeg", .content = "#!/bin/sh\n", .mode = 0755},
      {.path = "share/readme.txt", .content = "text", .mode = 0640},
      {.path = "bin/ff", .kind = Kind::symlink, .link = "ffmpeg"},
      {.path = "bin/copy", .kind = Kind::hardlink, .link = "bin/ffmpeg"},
  });
  ASSERT_OK(done);
  EXPECT_EQ(read_file(dir_ / "bin/ffmpeg"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(dir_ / "bin/ffmpeg"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "share/readme.txt"), 0640u);
  EXPECT_EQ(fs::read_symlink(dir_ / "bin/ff"), "ffmpeg");
  EXPECT_EQ(read_file(dir_ / "bin/copy"), "#!/bin/sh\n");
}

TEST_F(UnpackTest, ReplacesExistingFiles) {
  std::ofstream(dir_ / "a") << "old";
  ASSERT_TRUE(unpack({{.path = "a", .content = "new"}}));
  EXPECT_EQ(read_file(dir_ / "a"), "new");
}

TEST_F(UnpackTest, DropsSpecialPermissionBits) {
  // The archive asks for 04755, 02750 and 01777; only the low nine permission bits survive.
  ASSERT_TRUE(unpack({{.path = "suid", .content = "x", .mode = 04755},
                      {.path = "sgid", .content = "x", .mode = 02750},
                      {.path = "sticky", .kind = Kind::directory, .mode = 01777}}));
  EXPECT_EQ(mode_of(dir_ / "suid"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "sgid"), 0750u);
  EXPECT_EQ(mode_of(dir_ / "sticky"), 0777u);
}

TEST_F(UnpackTest, EntriesStayInsideTheDirectory) {
  const std::string escape = "../outside/escaped";
  auto done = unpack({
      {.path = escape, .content = "bad"},
      {.path = "a/../../outside/escaped2", .content = "bad"},
      {.path = "/abs/file", .content = "rooted"},
      {.path = "//twice", .content = "rooted twice"},
      {.path = "ok", .content = "good"},
      {.path = "link-out", .kind = Kind::hardlink, .link = "../outside/target"},
  });
  // The ".." entries are skipped, not refused: the unpacking still succeeds.
  ASSERT_OK(done);
  EXPECT_TRUE(fs::is_empty(outside_));
  // Leading slashes are dropped, one or several, so rooted paths land under dir_.
  EXPECT_EQ(read_file(dir_ / "abs/file"), "rooted");
  EXPECT_EQ(read_file(dir_ / "twice"), "rooted twice");
  EXPECT_EQ(read_file(dir_ / "ok"), "good");
  // The hard link whose target climbs out of dir_ is not created.
  EXPECT_FALSE(fs::exists(dir_ / "link-out"));
}

TEST_F(UnpackTest, NothingIsWrittenThroughALinkLeadingOut) {
  // Each archive first plants a link to outside_, absolute or relative, then writes beneath it.
  const std::vector<std::vector<TarEntry>> archives = {
      {{.path = "out", .kind = Kind::symlink, .link = outside_.string()},
       {.path = "out/planted", .content = "bad"}},
      {{.path = "rel", .kind = Kind::symlink, .link = "../outside"},
       {.path = "rel/planted", .content = "bad"}},
  };
  for (const auto& entries : archives) {
    auto done = unpack(entries);
    // Writing beneath such a link fails the whole unpacking instead of skipping the entry.
    EXPECT_FALSE(done);
    EXPECT_TRUE(fs::is_empty(outside_));
  }
}

TEST_F(UnpackTest, ALinkToAFileOutsideIsReplacedNotWrittenThrough) {
  std::ofstream(outside_ / "victim") << "safe";
  // The same path twice: first a symbolic link to a file outside, then a regular file.
  auto done = unpack({{.path = "f", .kind = Kind::symlink, .link = (outside_ / "victim").string()},
                      {.path = "f", .content = "bad"}});
  ASSERT_OK(done);
  // The file entry replaces the link and does not follow it, so the file outside keeps its
  // contents.
  EXPECT_EQ(read_file(outside_ / "victim"), "safe");
  EXPECT_EQ(read_file(dir_ / "f"), "bad");
  EXPECT_FALSE(fs::is_symlink(dir_ / "f"));
}

TEST_F(UnpackTest, SkipsOtherEntryKinds) {
  // A fifo between other entries is passed over, and the entry after it is still unpacked.
  ASSERT_TRUE(unpack({{.path = "pipe", .kind = Kind::fifo}, {.path = "after", .content = "x"}}));
  // symlink_status, so nothing at all may exist at that path, not even a dangling entry.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "pipe")));
  EXPECT_EQ(read_file(dir_ / "after"), "x");
}

TEST_F(UnpackTest, RefusesAnUncompressedTar) {
  const std::string tar_gz = testing::tar_gz({{.path = "a", .content = "x"}});
  // Decompressing the archive gives a plain tar stream with a valid tar layout.
  auto plain = gunzip(bytes_of(tar_gz));
  ASSERT_TRUE(plain);
  auto done = unpack_tar_gz(*plain, dir_);
  // Without the gzip wrapper the input is refused before any entry is written.
  EXPECT_FALSE(done);
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

// The tar archive ends before the gzip stream does; the stream's trailer, and what follows it,
// are checked all the same.
TEST_F(UnpackTest, ChecksTheGzipTrailer) {
  const std::string packed = testing::tar_gz({{.path = "a", .content = "the tool"}});
  const auto flipped = [&](std::size_t from_end) {
    std::string s = packed;
    s[s.size() - from_end] = static_cast<char>(s[s.size() - from_end] ^ 1);
    return s;
  };
  // Each case differs from a good archive only after the tar end blocks, so every entry can unpack
  // before the fault shows; the call still fails with the decompressor's text.
  const std::pair<std::string, std::string> cases[] = {
      {flipped(8), "incorrect data check"},
      {flipped(4), "incorrect length check"},
      {packed + "junk", "trailing garbage after the gzip stream"},
      {packed.substr(0, packed.size() - 3), "unexpected end of the gzip stream"},
  };
  for (const auto& [input, error] : cases) {
    auto done = unpack_tar_gz(bytes_of(input), dir_);
    ASSERT_FALSE(done) << error;
    EXPECT_EQ(done.error(), error);
  }
}

TEST_F(UnpackTest, StopsAtTheBoundOfUnpackedBytes) {
  const std::string packed = testing::tar_gz({{.path = "big", .content = std::string(1 << 20, 'z')}});
  // 1 MiB of content, a 512-byte header and 1024 bytes of end blocks make 1048576 + 1536 = 1050112
  // bytes at least, so the bound 1050111 is one byte short and fails, 512 KiB fails sooner and 4
  // MiB passes.
  struct Case {
    std::uint64_t bound;
    bool unpacked;
  };
  // The archive holds the file's 1 MiB, a header block before it and two end blocks after.
  const Case cases[] = {{512 << 10, false}, {(1 << 20) + 1536 - 1, false}, {4 << 20, true}};
  for (const Case& c : cases) {
    auto done = unpack_tar_gz(bytes_of(packed), dir_, {}, c.bound);
    EXPECT_EQ(done.ok(), c.unpacked) << c.bound;
    // The text names the bound in bytes, e.g. "gzip stream larger than 524288 bytes unpacked" for
    // 512 << 10.
    if (!c.unpacked && !done) {
      EXPECT_EQ(done.error(), "gzip stream larger than " + std::to_string(c.bound) + " bytes unpacked");
    }
  }
}

TEST(GzipReader, GivesTheStreamInPiecesAndStopsAtTheFirstFault) {
  const std::string data(300000, 'q');
  // Junk follows one complete member: every decompressed byte must arrive before the fault is
  // reported.
  const std::string packed = testing::gzip(data) + "junk";
  const Bytes input = bytes_of(packed);  // the reader reads it in place
  GzipReader reader(input);
  std::size_t total = 0;
  std::optional<std::string> failure;
  // The cap of 1000 calls ends the loop if the fault never comes.
  for (int calls = 0; calls < 1000 && !failure; ++calls) {
    auto piece = reader.next();
    if (!piece) {
      failure = piece.error();
    } else {
      // An empty piece would mean the stream ended well, which the junk rules out.
      EXPECT_FALSE(piece->empty()) << "an end before the junk";
      EXPECT_LE(piece->size(), 64u << 10);
      total += piece->size();
    }
  }
  EXPECT_EQ(total, data.size());
  EXPECT_EQ(failure, "trailing garbage after the gzip stream");
  // The fault stays: a later call gives the same text again.
  auto again = reader.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "trailing garbage after the gzip stream");
}

TEST_F(UnpackTest, MissingDirectoryFails) {
  // The target tmp/none was never created, and unpacking does not create it.
  auto done = unpack_tar_gz(bytes_of(testing::tar_gz({{.path = "a"}})), tmp_.path() / "none");
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().empty());
}

}  // namespace
}  // namespace mirtel
