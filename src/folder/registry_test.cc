/*
 * Tests of the folder registry: the exact bytes serialize_registry writes, the strict reader
 * behind parse_registry, the eviction rule of trim_registry, and a Folders object going through
 * register_folder, lookup_folder, forget_folder and save_registry against a real file. Helpers
 * build file text one member at a time from serialize_registry itself, and build cold registries
 * by decoding that text. Together they let a test mix entries loaded from a file with entries in
 * the map in a known order. Fixture tests share a FakeApp whose data directory lies under a
 * TempDir, and a Folders with key "k" and no entries.
 */
#include "folder/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "expect_ok.h"
#include "fake_app.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;
using testing::FakeApp;
using testing::TempDir;

// nullopt when the file cannot be opened, so a test can tell a missing file from an empty one;
// binary mode keeps the bytes exact for comparison.
std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent directories first, since a fresh home has no data directory; the temporary stream is
// flushed and closed at the end of the statement, before any load reads the file.
void write_bytes(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The compact text of a file holding these members, in this order.
std::string file_text(const std::vector<std::pair<std::string, FolderEntry>>& members) {
  std::string text = "{";
  for (const auto& [id, entry] : members) {
    // text is "{" until a member is appended, so commas go only between members.
    if (text.size() > 1) text += ',';
    // A one-entry map serializes in a fixed order, e.g. {"id0":["/p0",1000]}; substr(1) drops the
    // opening brace and pop_back the closing one, leaving "id0":["/p0",1000] in exactly the form
    // save_registry writes.
    text += serialize_registry(RegistryMap{{id, entry}}).substr(1);
    text.pop_back();
  }
  return text + "}";
}

ColdRegistry cold_of(const std::string& text) {
  auto decoded = decode_registry(RegistryText(text.begin(), text.end()));
  // Text from file_text is always of the accepted shape, so a failed decode means a broken helper
  // rather than a failed expectation.
  if (!decoded) std::abort();
  return ColdRegistry(std::move(*decoded));
}

// Members "id0", "id1", ... with paths "/p0", "/p1", ... and times from 1000 on.
std::vector<std::pair<std::string, FolderEntry>> numbered_members(int count) {
  std::vector<std::pair<std::string, FolderEntry>> members;
  for (int i = 0; i < count; ++i) {
    // Times rise with the index, e.g. three members give 1000, 1001 and 1002, so the first members
    // are the oldest and the first to be evicted.
    members.push_back({"id" + std::to_string(i), {"/p" + std::to_string(i), 1000u + i}});
  }
  return members;
}

// home_ is declared before app_ and members initialize in declaration order, so the temporary
// directory exists when the FakeApp is built from it.
class RegistryTest : public ::testing::Test {
 protected:
  // Dereferences registry_path, which assumes the fixture's app has a data directory.
  fs::path file() const { return *registry_path(app_); }
  std::optional<std::string> file_bytes() const { return read_bytes(file()); }

  TempDir home_;
  FakeApp app_{home_.path()};
  Folders folders_{"k", {}};
};

TEST(RegistryFormat, WritesExactBytes) {
  struct Case {
    const char* name;
    RegistryMap map;
    std::string bytes;
  };
  // Each map holds at most one entry, because the order of several entries would follow the
  // unordered map's hashing and make the expected bytes unpredictable.
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"line feed", {{"a1", {"/x\ny", 0}}}, R"({"a1":["/x\ny",0]})"},
      {"quote and backslash",
       {{"a\"b", {"C:\\d\"e", 18446744073709551615u}}},
       R"({"a\"b":["C:\\d\"e",18446744073709551615]})"},
      {"short escapes", {{"i", {std::string("\b\t\n\f\r"), 7}}}, R"({"i":["\b\t\n\f\r",7]})"},
      {"other controls", {{"i", {std::string("\x00\x01\x1f", 3), 10}}}, R"({"i":["\u0000\u0001\u001f",10]})"},
      {"raw solidus, DEL and non-ASCII",
       {{"i", {"/п\x7f/\xF0\x9F\x98\x80", 1700000000000}}},
       "{\"i\":[\"/п\x7f/\xF0\x9F\x98\x80\",1700000000000]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_registry(c.map), c.bytes);
    // Reading each expected text back checks that the reader accepts every form the writer
    // produces and yields the same map.
    const auto back = parse_registry(c.bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), c.map.size());
    for (const auto& [id, entry] : c.map) {
      ASSERT_TRUE(back->count(id));
      EXPECT_EQ(back->at(id).path, entry.path);
      EXPECT_EQ(back->at(id).last_used, entry.last_used);
    }
  }
}

TEST(RegistryFormat, RefusesAnythingButTheStrictShape) {
  // The last element needs the sv suffix: a string_view built from a plain literal stops at its
  // first NUL, which would leave valid text. 18446744073709551616 is one more than the largest
  // 64-bit value and fails the overflow check before the multiply; -0 and +1 fail because only
  // digits are read.
  const std::string_view bad[] = {
      "",
      "   ",
      "[]",
      R"(["a",1])",
      "null",
      R"({"a":["/p",-0]})",
      R"({"a":["/p",-1]})",
      R"({"a":["/p",1.5]})",
      R"({"a":["/p",1e3]})",
      R"({"a":["/p",1E3]})",
      R"({"a":["/p",01]})",
      R"({"a":["/p",+1]})",
      R"({"a":["/p",18446744073709551616]})",
      R"({"a":["/p",99999999999999999999]})",
      R"({"a":["/p",1,2]})",
      R"({"a":["/p"]})",
      R"({"a":[]})",
      R"({"a":[1,"/p"]})",
      R"({"a":["/p","1"]})",
      R"({"a":["/p",null]})",
      R"({"a":{"path":"/p","t":1}})",
      R"({"a":"/p"})",
      R"({"a":["/p",1],})",
      R"({"a":["/p",1,]})",
      R"({,})",
      R"({"a":["/p",1]} x)",
      R"({"a":["/p",1]}{})",
      R"({"a":["/p",1])",
      R"({"a" ["/p",1]})",
      R"({a:["/p",1]})",
      "{'a':['/p',1]}",
      "{\"a\":[\"/p\xff\",1]}",          // not UTF-8
      "{\"a\":[\"/p\xed\xa0\x80\",1]}",  // UTF-8-encoded surrogate
      "{\"a\":[\"/p\xc0\xaf\",1]}",      // overlong
      R"({"a":["\ud800",1]})",           // lone high surrogate
      R"({"a":["\ud800x",1]})",
      R"({"a":["\ud800\u0041",1]})",
      R"({"a":["\udc00",1]})",  // lone low surrogate
      R"({"a":["\u12",1]})",
      R"({"a":["\u12g4",1]})",
      R"({"a":["\x41",1]})",  // escape JSON does not name
      R"({"a":["\'",1]})",
      "{\"a\":[\"/p\nq\",1]}",  // raw control character
      "{\"a\":[\"/p\tq\",1]}",
      "{\"a\":[\"/p\x01\",1]}",
      "\xEF\xBB\xBF{}",  // byte order mark is not whitespace
      "{}\f",            // form feed is not JSON whitespace
      "{\"a\":[\"/p\",1]}\x00"sv,
  };
  for (const std::string_view text : bad) {
    SCOPED_TRACE(text);
    // Each text must give nullopt, whether the fault lies in structure, numbers, escapes or raw
    // UTF-8.
    EXPECT_FALSE(parse_registry(text));
  }
}

// Any text of the accepted shape passes, including text the writer never produces: whitespace
// between all tokens, upper-case hex, escaped solidus, and ids that are not hex or are empty.
TEST(RegistryFormat, AcceptsStandardJsonOfTheShape) {
  struct Case {
    const char* name;
    std::string text;
    RegistryMap expected;
  };
  const Case cases[] = {
      {"whitespace everywhere",
       " \r\n\t{ \n\"a\" \t:\r\n[ \"/p\" \n, 0 \n] , \"b\":[\"/q\",12]\n}\n\t ",
       {{"a", {"/p", 0}}, {"b", {"/q", 12}}}},
      {"duplicate id keeps the later", R"({"a":["/old",1],"a":["/new",2]})", {{"a", {"/new", 2}}}},
      {"maximum time", R"({"a":["/p",18446744073709551615]})", {{"a", {"/p", 18446744073709551615u}}}},
      {"every escape",
       R"({"\/":["\"\\\/\b\f\n\r\t\u0041\u00e9\u041f\ud83d\ude00\u0000",3]})",
       {{"/",
         {std::string("\"\\/\b\f\n\r\t"
                      "A\xC3\xA9\xD0\x9F\xF0\x9F\x98\x80\0",
                      18),
          3}}}},
      {"upper-case hex escape",
       R"({"a":["\u00C9\uD83D\uDE00",4]})",
       {{"a", {"\xC3\x89\xF0\x9F\x98\x80", 4}}}},
      {"ids of any form", R"({"":["/p",1],"NOT-HEX":["/q",2]})", {{"", {"/p", 1}}, {"NOT-HEX", {"/q", 2}}}},
      {"raw DEL and UTF-8", "{\"a\":[\"/\x7fп\",5]}", {{"a", {"/\x7fп", 5}}}},
      {"empty", "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto map = parse_registry(c.text);
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), c.expected.size());
    for (const auto& [id, entry] : c.expected) {
      ASSERT_TRUE(map->count(id)) << id;
      EXPECT_EQ(map->at(id).path, entry.path);
      EXPECT_EQ(map->at(id).last_used, entry.last_used);
    }
  }
}

TEST_F(RegistryTest, MissingFileOrDirectoryLoadsEmpty) {
  // No file exists yet in a fresh home, so the first load finds nothing; an app with an empty home
  // has no registry path at all and loads empty without touching files.
  EXPECT_TRUE(load_registry(app_).empty());
  FakeApp no_home{fs::path()};
  EXPECT_FALSE(registry_path(no_home));
  EXPECT_TRUE(load_registry(no_home).empty());
}

TEST_F(RegistryTest, SaveCreatesDirectoryAndRoundTrips) {
  // A line feed in the path checks that the escaped form reads back; the missing folders.tmp
  // afterwards shows the rename completed.
  const std::string id = register_folder(folders_, app_, "/home/u/a\nb");
  ASSERT_TRUE(file_bytes());
  EXPECT_FALSE(fs::exists(file().parent_path() / "folders.tmp"));
  const RegistryMap loaded = load_registry(app_).map;
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.at(id).path, "/home/u/a\nb");
  EXPECT_EQ(loaded.at(id).last_used, folders_.registry.at(id).last_used);
}

TEST_F(RegistryTest, FailedSaveKeepsTheOldFile) {
  register_folder(folders_, app_, "/a");
  const auto before = file_bytes();
  // A directory with the temporary name makes open fail in replace_file, so the rename never
  // happens and the old file stays byte for byte.
  fs::create_directory(file().parent_path() / "folders.tmp");  // cannot be opened for writing
  register_folder(folders_, app_, "/b");
  EXPECT_EQ(file_bytes(), before);
  // The new entry stays in memory although the save failed, since register_folder does not check
  // the result of the save.
  EXPECT_EQ(folders_.registry.size(), 2u);
}

TEST_F(RegistryTest, SamePathKeepsItsIdAndSavesEachTime) {
  const std::string first = register_folder(folders_, app_, "/a");
  EXPECT_EQ(first.size(), 32u);
  // Setting the time back to 1 and removing the file shows that a second registration of the same
  // path refreshes the time and saves again.
  folders_.registry.at(first).last_used = 1;
  fs::remove(file());
  const std::string second = register_folder(folders_, app_, "/a");
  EXPECT_EQ(first, second);
  ASSERT_EQ(folders_.registry.size(), 1u);
  EXPECT_GT(folders_.registry.at(first).last_used, 1u);
  EXPECT_TRUE(file_bytes());

  // An entry with an empty id, as a file may hold, is found by path and its id answered unchanged.
  folders_.registry.insert_or_assign("", FolderEntry{"/from-file", 1});
  EXPECT_EQ(register_folder(folders_, app_, "/from-file"), "");
  EXPECT_EQ(folders_.registry.size(), 2u);
}

TEST_F(RegistryTest, EvictsTheFirstOfTheOldestAboveTheLimit) {
  // reserve keeps the bucket layout fixed, so the order read by the loop below is the order the
  // trim meets.
  folders_.registry.reserve(256);  // no rehash below, so the iteration order of the old entries stays
  for (int i = 0; i < 64; ++i)
    folders_.registry["id" + std::to_string(i)] = {"/p" + std::to_string(i), 100u + i};
  folders_.registry["id7"].last_used = 5;
  folders_.registry["id9"].last_used = 5;
  std::string first_oldest;
  for (const auto& [id, entry] : folders_.registry) {
    if (entry.last_used == 5) {
      first_oldest = id;
      break;
    }
  }
  // The 65th entry gets now_ms, above every other time, so it survives; of id7 and id9, both at
  // time 5, the one met first is evicted.
  const std::string id = register_folder(folders_, app_, "/new");
  EXPECT_EQ(folders_.registry.size(), 64u);
  EXPECT_FALSE(folders_.registry.count(first_oldest));
  EXPECT_EQ(folders_.registry.count("id7") + folders_.registry.count("id9"), 1u);
  EXPECT_TRUE(folders_.registry.count(id));
  EXPECT_EQ(parse_registry(*file_bytes())->size(), 64u);
}

// The ids of map in its iteration order.
std::vector<std::string> ids_in_order(const RegistryMap& map) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : map) ids.push_back(id);
  return ids;
}

// The rule as the registry states it, one eviction at a time over the entries in iteration
// order: the first entry met with the strictly smallest time goes, until limit remain.
std::set<std::string> survivors_one_at_a_time(std::vector<std::pair<std::string, std::uint64_t>> entries,
                                              std::size_t limit) {
  // Strict less-than keeps the earliest of equal times as the candidate. For {4,2,4,2,4} with
  // limit 2 it removes position 1, then 3, then 0, leaving positions 2 and 4.
  while (entries.size() > limit) {
    auto candidate = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->second < candidate->second) candidate = it;
    entries.erase(candidate);
  }
  std::set<std::string> ids;
  for (const auto& [id, time] : entries) ids.insert(id);
  return ids;
}

// For {9,1,1,9,1} with limit 3, two of the three 1s must go, and the first two met (positions 1
// and 2) do. Limit 0 drops everything, which exercises the guard in Survivors that ignores offers
// when nothing can be kept.
TEST(RegistryTrim, DropsTheOldestAndAmongEqualTimesTheFirstMet) {
  const struct {
    std::vector<std::uint64_t> times;  // by position in the registry's iteration order
    std::size_t limit;
    std::set<std::size_t> dropped;  // positions
  } cases[] = {
      {{5, 3, 9, 1}, 4, {}},
      {{5, 3, 9, 1}, 5, {}},
      {{5, 3, 9, 1}, 2, {1, 3}},
      {{7, 7, 7, 7, 7}, 2, {0, 1, 2}},
      {{4, 2, 4, 2, 4}, 2, {0, 1, 3}},
      {{9, 1, 1, 9, 1}, 3, {1, 2}},
      {{9, 1, 1, 9, 1}, 1, {0, 1, 2, 4}},
      {{UINT64_MAX, 0, UINT64_MAX, 0}, 1, {0, 1, 3}},
      {{3, 3, 3}, 0, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    // The first entries of the order come from a loaded file (cold, in file order), the others
    // from the map: none, about half, or all of them.
    for (const std::size_t in_file : {std::size_t{0}, c.times.size() / 2, c.times.size()}) {
      SCOPED_TRACE(::testing::PrintToString(c.times) + " limit " + std::to_string(c.limit) + ", " +
                   std::to_string(in_file) + " from the file");
      std::vector<std::pair<std::string, FolderEntry>> members;
      for (std::size_t i = 0; i < in_file; ++i)
        members.push_back({"id" + std::to_string(i), {"/p", c.times[i]}});
      // With no members the text is "{}", which decodes to an empty cold registry.
      ColdRegistry cold = cold_of(file_text(members));
      RegistryMap map;
      map.reserve(16);  // no rehash: the order read below is the order the trim meets
      // Times are set in a second step because the map's iteration order is not insertion order;
      // the order read here decides which time each id receives.
      for (std::size_t i = in_file; i < c.times.size(); ++i) map["id" + std::to_string(i)] = {"/p", 0};
      std::vector<std::string> order;
      for (const auto& [id, entry] : members) order.push_back(id);
      for (const std::string& id : ids_in_order(map)) order.push_back(id);
      // Assigning to existing keys inserts nothing, so the order just read stays the order
      // trim_registry meets.
      for (std::size_t i = in_file; i < order.size(); ++i) map[order[i]].last_used = c.times[i];

      const RegistryContents gone = trim_registry(cold, map, c.limit);
      // Surviving cold entries move into the map, so cold must end empty; gone counts the dropped
      // entries from both parts.
      EXPECT_TRUE(cold.empty());
      std::set<std::size_t> dropped;
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (!map.count(order[i])) dropped.insert(i);
      }
      EXPECT_EQ(dropped, c.dropped);
      EXPECT_EQ(gone.size(), c.dropped.size());
      // Each surviving entry keeps the time of its position, including entries moved out of cold.
      for (const auto& [id, entry] : map) {
        EXPECT_EQ(entry.last_used, c.times[std::find(order.begin(), order.end(), id) - order.begin()]) << id;
      }
    }
  }
}

TEST(RegistryTrim, KeepsTheOrderOfOneEvictionAtATimeOnALargeRegistry) {
  // A fixed seed keeps the case reproducible; times in 0..15 over hundreds of entries leave most
  // choices to the order among ties.
  std::mt19937_64 random(12);
  for (const std::size_t size : {65u, 200u, 5000u}) {
    for (const bool with_file : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (with_file ? " from a file and the map" : " in the map"));
      // Few distinct times, so most decisions fall to the iteration order.
      std::vector<std::pair<std::string, FolderEntry>> members;
      RegistryMap map;
      for (std::size_t i = 0; i < size; ++i) {
        FolderEntry entry{"/p" + std::to_string(i), random() % 16};
        // The first three quarters go to the file, so both the cold pass and the map pass of the
        // trim are exercised.
        if (with_file && i < size * 3 / 4) {
          members.emplace_back(new_folder_id(), std::move(entry));
        } else {
          map[new_folder_id()] = std::move(entry);
        }
      }
      ColdRegistry cold = cold_of(file_text(members));
      std::vector<std::pair<std::string, std::uint64_t>> entries;
      for (const auto& [id, entry] : members) entries.emplace_back(id, entry.last_used);
      // Listing cold entries in file order and then the map matches the order trim_registry offers
      // them, and nothing is inserted into the map between this loop and the trim.
      for (const auto& [id, entry] : map) entries.emplace_back(id, entry.last_used);

      trim_registry(cold, map, max_folders);
      std::set<std::string> kept;
      for (const auto& [id, entry] : map) kept.insert(id);
      EXPECT_EQ(kept, survivors_one_at_a_time(entries, max_folders));
      EXPECT_TRUE(cold.empty());
    }
  }
}

TEST_F(RegistryTest, ClockSetBackEvictsTheNewEntry) {
  // Every entry lies an hour (3,600,000 ms) ahead, so the newly registered entry has the smallest
  // time and is the one evicted; its id is still answered but no longer resolves.
  const std::uint64_t future = now_ms() + 3'600'000;
  for (int i = 0; i < 64; ++i)
    folders_.registry["id" + std::to_string(i)] = {"/p" + std::to_string(i), future};
  const std::string id = register_folder(folders_, app_, "/new");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(folders_.registry.size(), 64u);
  EXPECT_FALSE(folders_.registry.count(id));
  EXPECT_EQ(lookup_folder(folders_, id).error(), "unknown folder");
}

TEST_F(RegistryTest, LoadsAllOfALargeFileAndTrimsAtTheNextRegistration) {
  // 70 entries exceed max_folders, so the load keeps them cold. With "/new" there are 71, and
  // trimming to 64 drops the seven oldest, id0 to id6 at times 1000 to 1006.
  write_bytes(file(), file_text(numbered_members(70)));
  Folders loaded{"k", load_registry(app_)};
  EXPECT_EQ(loaded.registry.size() + loaded.cold.size(), 70u);
  register_folder(loaded, app_, "/new");
  EXPECT_EQ(loaded.registry.size(), 64u);
  EXPECT_TRUE(loaded.cold.empty());
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(loaded.registry.count("id" + std::to_string(i))) << i;
  EXPECT_EQ(parse_registry(*file_bytes())->size(), 64u);
}

TEST_F(RegistryTest, ALargeFileAnswersEveryIdUntilTheNextRegistration) {
  auto members = numbered_members(100);
  members[2].second.path = members[3].second.path = "/shared";
  members[4].second.path = "/line\nfeed \"q\" \u00e9";
  // The repeated id counts once, so the file holds 100 distinct ids.
  members.push_back({"id5", {"/later", 5}});  // the same id again: the later value counts
  write_bytes(file(), file_text(members));
  Folders loaded{"k", load_registry(app_)};
  ASSERT_EQ(loaded.registry.size() + loaded.cold.size(), 100u);

  EXPECT_EQ(lookup_folder(loaded, "id5").value(), "/later");
  EXPECT_EQ(lookup_folder(loaded, "id4").value(), "/line\nfeed \"q\" \u00e9");
  // Looking up a cold entry stamps it with the current time, which protects it from the next trim.
  EXPECT_EQ(lookup_folder(loaded, "id0").value(), "/p0");  // now the newest
  EXPECT_EQ(lookup_folder(loaded, "nope").error(), "unknown folder");
  // Forgetting works on cold entries too, and a second forget finds nothing.
  EXPECT_TRUE(forget_folder(loaded, "id99"));
  EXPECT_FALSE(forget_folder(loaded, "id99"));
  EXPECT_EQ(lookup_folder(loaded, "id99").error(), "unknown folder");

  // "/shared" belongs to both id2 and id3; the cold lookup by path answers id2, so no new id is
  // made and the registry still holds 99 entries before trimming.
  EXPECT_EQ(register_folder(loaded, app_, "/shared"), "id2");  // the first in file order
  EXPECT_TRUE(loaded.cold.empty());
  ASSERT_EQ(loaded.registry.size(), 64u);
  EXPECT_EQ(loaded.registry.at("id2").path, "/shared");
  // Looked up or registered since the load: id0, id2, id4 and id5; then the newest of the file.
  std::set<std::string> expected{"id0", "id2", "id4", "id5"};
  // After the four refreshed ids, 60 places remain, taken by the largest file times, 1039 to 1098;
  // id99 was forgotten.
  for (int i = 39; i < 99; ++i) expected.insert("id" + std::to_string(i));
  std::set<std::string> kept;
  for (const auto& [id, entry] : loaded.registry) kept.insert(id);
  EXPECT_EQ(kept, expected);
  const auto saved = parse_registry(*file_bytes());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 64u);
  for (const auto& [id, entry] : loaded.registry) {
    ASSERT_TRUE(saved->count(id)) << id;
    EXPECT_EQ(saved->at(id).path, entry.path);
    EXPECT_EQ(saved->at(id).last_used, entry.last_used);
  }
}

TEST_F(RegistryTest, SavesALargeFileInItsOwnOrderAndForm) {
  auto members = numbered_members(80);
  members[7].second.path = std::string("/tab\t, nul \0 and \x7f", 18) + "\xF0\x9F\x98\x80";
  members[9].first = "";
  // Member 7 holds a tab, a comma, a NUL, DEL and a four-byte character, and member 9 an empty id,
  // to check that saving reproduces any member form.
  const std::string text = file_text(members);
  write_bytes(file(), text);
  Folders loaded{"k", load_registry(app_)};
  ASSERT_TRUE(forget_folder(loaded, "id30"));
  // All 80 entries stay cold, so save_registry writes them through the cold registry in file
  // order, and the bytes must equal the original text without member 30.
  save_registry(loaded, app_);
  members.erase(members.begin() + 30);
  EXPECT_EQ(file_bytes(), file_text(members));
}

TEST_F(RegistryTest, HugeStringsInALargeFileLoadWhole) {
  auto members = numbered_members(70);
  const std::string huge_id(1 << 20, 'i');
  std::string huge_path = "/";
  // Each repetition is 8 raw bytes with two that need escaping, giving a path just over 1 MiB
  // whose escaped form is longer still.
  for (int i = 0; i < (1 << 17); ++i) huge_path += "dir\n\"\xD0\x9F/";
  // Time 5000 is the newest in the file, so the huge entry survives the trim at the next
  // registration and moves into the map whole.
  members[69] = {huge_id, {huge_path, 5000}};
  write_bytes(file(), file_text(members));
  Folders loaded{"k", load_registry(app_)};
  ASSERT_EQ(loaded.cold.size(), 70u);
  EXPECT_EQ(lookup_folder(loaded, huge_id).value(), huge_path);
  register_folder(loaded, app_, "/new");
  EXPECT_EQ(loaded.registry.at(huge_id).path, huge_path);
  EXPECT_EQ(parse_registry(*file_bytes())->at(huge_id).path, huge_path);
}

TEST_F(RegistryTest, BrokenFilesLoadEmptyAndStayUntouched) {
  // 200 members is above max_folders, so the broken variants of this text are checked on the path
  // that would keep the entries cold.
  const std::string good = file_text(numbered_members(200));
  const std::string nested = std::string(100000, '[');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"an exponent in a small file", R"({"a":["/p",1e3]})"},
      {"not UTF-8 in the last path", good.substr(0, good.size() - 8) + "\xC0\xAF\",1}"},
      {"a raw control character", good.substr(0, 500) + "\x01" + good.substr(500)},
      {"cut off", good.substr(0, good.size() / 2)},
      {"nested arrays", good.substr(0, good.size() - 1) + ",\"x\":" + nested + "}"},
      {"nested objects", "{\"a\":" + std::string(100000, '{')},
      {"a member of another shape", good.substr(0, good.size() - 1) + ",\"x\":[\"/p\",1,2]}"},
      {"a lone surrogate", good.substr(0, good.size() - 1) + ",\"\\udc00\":[\"/p\",1]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file(), c.text);
    EXPECT_TRUE(load_registry(app_).empty());
    // Loading never writes, so a broken file stays as it was and can still be inspected.
    EXPECT_EQ(file_bytes(), c.text);
  }
}

TEST_F(RegistryTest, AFileLargerThanMemoryLoadsEmpty) {
  std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
  int mode = 0;
  // read_registry_file allocates the file size plus one byte; under overcommit mode 1 that
  // allocation can succeed, so the expected bad_alloc, and the empty result load_registry turns it
  // into, cannot be counted on.
  if (!(overcommit >> mode) || mode == 1) GTEST_SKIP() << "the kernel grants any allocation here";
#if defined(MIRTEL_SANITIZED)
  GTEST_SKIP() << "the sanitizer ends the process on an allocation this large instead of throwing";
#endif
  write_bytes(file(), "{}");
  // 4 << 40 bytes is 4 TiB, set as a sparse size so the test needs no disk space.
  fs::resize_file(file(), std::uintmax_t{4} << 40);  // sparse: nothing is written
  EXPECT_TRUE(load_registry(app_).empty());
  EXPECT_EQ(fs::file_size(file()), std::uintmax_t{4} << 40);
}

TEST_F(RegistryTest, LookupRefreshesOnlyTheMemory) {
  const std::string id = register_folder(folders_, app_, "/a");
  folders_.registry.at(id).last_used = 1;
  const auto saved = file_bytes();
  const auto path = lookup_folder(folders_, id);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/a");
  // The refreshed time lives only in memory; lookup_folder does not save, so the file keeps its
  // earlier bytes.
  EXPECT_GT(folders_.registry.at(id).last_used, 1u);
  EXPECT_EQ(file_bytes(), saved);
  EXPECT_EQ(lookup_folder(folders_, "nope").error(), "unknown folder");
}

TEST_F(RegistryTest, ConcurrentRegistrationsAllReachTheFile) {
  constexpr int per_thread = 20;
  // The flag holds both threads until both exist, so their registrations overlap. 40 paths stay
  // under the limit of 64, so none is evicted.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i)
        register_path(folders_, app_, "/t" + std::to_string(t) + "/" + std::to_string(i));
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  // The file read after both joins must hold all 40 paths: saves run one at a time, and each
  // snapshot is taken after its own registration, so the last save sees every entry.
  const auto map = parse_registry(*file_bytes());
  ASSERT_TRUE(map);
  std::set<std::string> paths;
  for (const auto& [id, entry] : *map) paths.insert(entry.path);
  EXPECT_EQ(paths.size(), 2u * per_thread);
  EXPECT_TRUE(paths.count("/t0/19") && paths.count("/t1/19"));
}

TEST_F(RegistryTest, ForgetRemovesOnce) {
  const std::string id = register_folder(folders_, app_, "/a");
  EXPECT_TRUE(forget_folder(folders_, id));
  EXPECT_FALSE(forget_folder(folders_, id));
  EXPECT_EQ(lookup_folder(folders_, id).error(), "unknown folder");
}

TEST_F(RegistryTest, CanonicalDirAndResolve) {
  // Expected paths are built from the canonical root so they compare equal to what realpath
  // returns.
  const fs::path root = fs::canonical(home_.path());
  fs::create_directories(root / "dir/sub");
  write_bytes(root / "file", "x");
  fs::create_directory_symlink(root / "dir", root / "link");
  fs::create_symlink(root / "file", root / "file-link");

  struct Case {
    fs::path input;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {root / "dir", root / "dir"},  {root / "link", root / "dir"},      {root / "link/sub/..", root / "dir"},
      {root / "file", std::nullopt}, {root / "file-link", std::nullopt}, {root / "gone", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = canonical_dir(c.input);
    if (c.expected) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error(), "missing");
    }
  }

  // The registry stores the link as given; resolve_folder canonicalizes at each call, so the id
  // resolves to the target directory.
  const std::string linked = register_path(folders_, app_, root / "link");
  EXPECT_EQ(*resolve_folder(folders_, linked), root / "dir");
  const std::string gone = register_path(folders_, app_, root / "dir/sub");
  fs::remove(root / "dir/sub");
  // A removed directory keeps its id in the registry but resolves to "missing", unlike an id never
  // registered, which gives "unknown folder".
  EXPECT_EQ(resolve_folder(folders_, gone).error(), "missing");
  EXPECT_EQ(resolve_folder(folders_, "nope").error(), "unknown folder");
}

TEST(FolderId, IsRandomLowercaseHex) {
  const std::string a = new_folder_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two ids of 16 random bytes coinciding is vanishingly unlikely, so inequality shows the source
  // is not fixed.
  EXPECT_NE(a, new_folder_id());
}

TEST(LossyUtf8, ReplacesMaximalSubparts) {
  // U+FFFD in UTF-8 is EF BF BD; each maximal invalid subpart of the input gives one such mark.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain /п/\xF0\x9F\x98\x80", "plain /п/\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"Hello \xF0\x90\x80World", "Hello " + r + "World"},  // one truncated sequence, one mark
      {"\xF0\x90\x80", r},
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xC0\x80", r + r},                  // overlong lead is never valid
      {"\xE0\x80\x80", r + r + r},          // E0 needs A0..BF next
      {"\xED\xA0\x80", r + r + r},          // surrogates
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      {"\x80\xBF", r + r},  // lone continuations
      {"\xC3", r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
  }
  // path_text passes the native bytes through lossy_utf8, so the FF byte in a path becomes a
  // single mark.
  EXPECT_EQ(path_text(fs::path("/tmp/a\xFFz")), "/tmp/a" + r + "z");
}

}  // namespace
}  // namespace mirtel
