/*
 * Tests how piece headers are read and how the assembler assembles calls. Pieces are fed the way
 * the channel does it: take the step, append the piece's bytes to the step's body, and take the
 * whole body from the last step. The tests cover in-order assembly, callers kept apart, refusals
 * that drop their call, the bound on bytes held by open calls, idle and per-view dropping, and
 * resident memory returning once forgotten bodies are released.
 */
#include "platform/ipc_pieces.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "expect_ok.h"
#include "platform/ipc_protocol.h"

namespace mirtel::platform {
namespace {

using Clock = PieceAssembler::Clock;

TEST(ReadPiece, TakesOnlyWellFormedPieceHeaders) {
  // A valid piece: index 2 of a call announcing 3000000 bytes.
  const Headers piece{{"x-mirtel-call", "c1"},
                      {"x-mirtel-piece", "2"},
                      {"x-mirtel-size", "3000000"},
                      {"x-mirtel-body", "raw"}};
  auto with = [&](std::string name, std::string value) {
    Headers headers = piece;
    headers[name] = value;
    return headers;
  };
  auto without = [&](std::string name) {
    Headers headers = piece;
    headers.erase(name);
    return headers;
  };

  auto read = read_piece(piece, "folder_write");
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->call, "c1");
  EXPECT_EQ((*read)->index, 2u);
  EXPECT_EQ((*read)->size, 3000000u);
  EXPECT_EQ((*read)->kind, "raw");

  // Without a call id the request is a whole call, which reads as success with no piece.
  auto whole = read_piece(without("x-mirtel-call"), "folder_write");
  ASSERT_TRUE(whole);
  EXPECT_FALSE(*whole);

  // 65 bytes is one over the id limit, and 18446744073709551616 is 2^64, which overflows the
  // index.
  struct Case {
    const char* what;
    Headers headers;
  } malformed[] = {
      {"empty call id", with("x-mirtel-call", "")},
      {"call id too long", with("x-mirtel-call", std::string(65, 'a'))},
      {"no index", without("x-mirtel-piece")},
      {"signed index", with("x-mirtel-piece", "+1")},
      {"negative index", with("x-mirtel-piece", "-1")},
      {"index with a blank", with("x-mirtel-piece", "1 ")},
      {"index too large", with("x-mirtel-piece", "18446744073709551616")},
      {"no size", without("x-mirtel-size")},
      {"empty size", with("x-mirtel-size", "")},
      {"zero size", with("x-mirtel-size", "0")},
      {"hex size", with("x-mirtel-size", "0x10")},
      {"no body kind", without("x-mirtel-body")},
      {"other body kind", with("x-mirtel-body", "text")},
  };
  for (const auto& c : malformed) {
    auto bad = read_piece(c.headers, "folder_write");
    ASSERT_FALSE(bad) << c.what;
    // Every malformed set of headers gives the same text, naming the command.
    EXPECT_EQ(bad.error(), "command folder_write: malformed piece") << c.what;
  }
}

class AssemblerTest : public ::testing::Test {
 protected:
  // Each piece is the largest request body the assembler takes, so every piece but the last is
  // full.
  static constexpr std::size_t piece_size = max_request_body;
  static constexpr std::uintptr_t view = 1;
  static constexpr const char* origin = "https://site.test";

  // A body of size bytes whose every byte tells its place.
  static Bytes body(std::size_t size) {
    Bytes bytes(size);
    // The i / piece_size term differs from piece to piece. A piece placed in the wrong slot then
    // fails the comparison even where the i * 7 pattern lines up.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / piece_size);
    return bytes;
  }
  static Bytes piece_of(const Bytes& whole, std::uint64_t index) {
    // The slice runs from index*P to (index+1)*P, clamped to the body size. Piece 3 of a 3P+5 body
    // is 5 bytes long.
    auto from =
        whole.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(index * piece_size, whole.size()));
    auto to = whole.begin() +
              static_cast<std::ptrdiff_t>(std::min<std::size_t>((index + 1) * piece_size, whole.size()));
    return Bytes(from, to);
  }

  // One piece as the channel feeds it: the assembler's step, then the bytes appended to its body.
  // The whole body comes with the last piece.
  Outcome<std::optional<Bytes>> add(const Bytes& whole, std::uint64_t index, std::string call = "c",
                                    std::uintptr_t from_view = view, std::string from = origin,
                                    std::string command = "folder_write", std::string kind = "raw") {
    return feed(Piece{call, index, whole.size(), kind}, piece_of(whole, index), from_view, from, command);
  }
  Outcome<std::optional<Bytes>> feed(const Piece& piece, const Bytes& bytes, std::uintptr_t from_view = view,
                                     std::string from = origin, std::string command = "folder_write") {
    auto step = pieces_.add(from_view, from, command, piece, bytes.size(), now_);
    if (!step) return step.failure();
    // The kind the step reports must be the one the call began with.
    EXPECT_EQ(step->kind, piece.kind);
    step->body->insert(step->body->end(), bytes.begin(), bytes.end());
    // Only the last piece yields the body. Earlier pieces answer with an empty optional.
    if (!step->last) return std::optional<Bytes>();
    return std::optional<Bytes>(std::move(*step->body));
  }

  PieceAssembler pieces_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(AssemblerTest, PiecesInOrderGiveTheWholeBodyWithTheLastOne) {
  // A body of 3P+5 needs four pieces. After three, promised_bytes equals the whole size. The
  // fourth completes the call and clears both.
  const Bytes whole = body(3 * piece_size + 5);
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto more = add(whole, i);
    ASSERT_OK(more);
    EXPECT_FALSE(*more);
  }
  EXPECT_EQ(pieces_.promised_bytes(), whole.size());
  auto done = add(whole, 3);
  ASSERT_OK(done);
  ASSERT_TRUE(*done);
  EXPECT_TRUE(**done == whole);
  EXPECT_TRUE(pieces_.empty());
  EXPECT_EQ(pieces_.promised_bytes(), 0u);
}

TEST_F(AssemblerTest, TheKindOfTheBodyGoesWithItsPieces) {
  // The JSON text is a piece plus its wrapper, so it takes exactly two pieces.
  const std::string text = R"({"text":")" + std::string(piece_size, 'x') + R"("})";
  const Bytes json(text.begin(), text.end());
  ASSERT_TRUE(add(json, 0, "c", view, origin, "agent_call", "json"));
  auto done = add(json, 1, "c", view, origin, "agent_call", "json");  // the helper checks the kind
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE(**done == json);

  // A body that fits one piece may come as a call of one piece; nothing stays open.
  const Bytes small = body(100);
  auto whole = add(small, 0);
  ASSERT_TRUE(whole && *whole);
  EXPECT_TRUE(**whole == small);
  EXPECT_TRUE(pieces_.empty());
  EXPECT_EQ(pieces_.promised_bytes(), 0u);
}

TEST_F(AssemblerTest, CallsOfDifferentCallersStayApart) {
  const Bytes a = body(2 * piece_size + 1), b = body(piece_size + 9);
  ASSERT_TRUE(add(a, 0, "same"));
  // Each of these three calls shares the id and differs from the first in web view or origin, so
  // all three open separately.
  ASSERT_TRUE(add(b, 0, "same", 2));  // another web view, the same call id
  ASSERT_TRUE(add(b, 0, "same", view, "https://other.test"));
  EXPECT_EQ(pieces_.open_calls(), 3u);
  auto b_done = add(b, 1, "same", 2);
  ASSERT_TRUE(b_done && *b_done);
  EXPECT_TRUE(**b_done == b);
  ASSERT_TRUE(add(a, 1, "same"));
  auto a_done = add(a, 2, "same");
  ASSERT_TRUE(a_done && *a_done);
  EXPECT_TRUE(**a_done == a);
  // The call still open is the one from the other origin.
  EXPECT_EQ(pieces_.open_calls(), 1u);
}

TEST_F(AssemblerTest, APieceThatDoesNotContinueItsCallIsRefusedAndTheCallDropped) {
  const Bytes whole = body(3 * piece_size + 1);
  struct Case {
    const char* what;
    std::function<Outcome<std::optional<Bytes>>()> piece;
    const char* text;
  } cases[] = {
      {"skips a piece", [&] { return add(whole, 2); }, "command folder_write: piece out of order"},
      {"repeats a piece", [&] { return add(whole, 0); }, "command folder_write: piece out of order"},
      {"names another command", [&] { return add(whole, 1, "c", view, origin, "agent_call"); },
       "command agent_call: piece out of order"},
      {"changes the body kind", [&] { return add(whole, 1, "c", view, origin, "folder_write", "json"); },
       "command folder_write: piece out of order"},
      {"changes the size",
       [&] {
         // The index and bytes are right, but the announced size is one more than the first
         // piece's.
         return feed(Piece{"c", 1, whole.size() + 1, "raw"}, piece_of(whole, 1));
       },
       "command folder_write: piece out of order"},
      {"is empty",
       [&] {
         // An empty piece is malformed even though the call is open.
         return feed(Piece{"c", 1, whole.size(), "raw"}, {});
       },
       "command folder_write: malformed piece"},
      {"is larger than a piece",
       [&] {
         // One byte over a piece is malformed, even though the call still expects far more bytes.
         return feed(Piece{"c", 1, whole.size(), "raw"}, Bytes(piece_size + 1));
       },
       "command folder_write: malformed piece"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PieceAssembler fresh;
    // Each case starts from a fresh assembler, so earlier refusals leave nothing behind.
    pieces_ = std::move(fresh);
    ASSERT_TRUE(add(whole, 0));
    auto refused = c.piece();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.text);
    // The call is gone: its next piece in order is no longer taken.
    EXPECT_TRUE(pieces_.empty());
    EXPECT_EQ(pieces_.promised_bytes(), 0u);
    // The next piece in order is refused too, which shows the whole call was dropped, not just the
    // bad piece.
    auto next = add(whole, 1);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), "command folder_write: piece out of order");
  }
}

TEST_F(AssemblerTest, PiecesOfAnotherCallerNeverJoinACall) {
  const Bytes whole = body(2 * piece_size + 1);
  ASSERT_TRUE(add(whole, 0));
  // Each caller differs from the open one in exactly one of id, view or origin. Finding no open
  // call of its own, each is refused without touching the open call.
  for (auto [call, from_view, from] :
       {std::tuple{"other", view, origin}, std::tuple{"c", std::uintptr_t{2}, origin},
        std::tuple{"c", view, "https://other.test"}}) {
    auto refused = add(whole, 1, call, from_view, from);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "command folder_write: piece out of order");
  }
  // The call itself goes on.
  ASSERT_TRUE(add(whole, 1));
  auto done = add(whole, 2);
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE(**done == whole);
}

TEST_F(AssemblerTest, OpenCallsHoldABoundedAmount) {
  const std::uint64_t half = max_pieced_bytes / 2;
  auto begin = [&](const char* call, std::uint64_t size) {
    return pieces_.add(view, origin, "folder_write", Piece{call, 0, size, "raw"}, piece_size, now_);
  };
  // A body one byte over the limit is refused even with nothing open.
  auto too_large = begin("whole", max_pieced_bytes + 1);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "command folder_write: body too large");
  ASSERT_TRUE(begin("a", half));
  ASSERT_TRUE(begin("b", half));
  // Two halves fill the bound exactly. Any further first piece, however small, is then too large.
  EXPECT_EQ(pieces_.promised_bytes(), max_pieced_bytes);
  auto over = begin("c", piece_size + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "command folder_write: body too large");

  // A first piece larger than a piece or than the body it announces is refused too.
  auto oversized = feed(Piece{"d", 0, 3 * piece_size, "raw"}, Bytes(piece_size + 1));
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error(), "command folder_write: malformed piece");
}

TEST_F(AssemblerTest, AbandonedCallsAreDropped) {
  const Bytes whole = body(2 * piece_size + 1);
  ASSERT_TRUE(add(whole, 0, "idle"));
  ASSERT_TRUE(add(whole, 0, "other view", 2));
  // "idle" and "other view" began at the start; "busy" begins piece_idle_limit later.
  now_ += piece_idle_limit;
  ASSERT_TRUE(add(whole, 0, "busy"));
  pieces_.drop_idle(now_);
  // The first two have been idle for exactly the limit, which is not more than it, so all three
  // stay.
  EXPECT_EQ(pieces_.open_calls(), 3u);  // exactly at the limit: kept

  now_ += std::chrono::seconds(1);
  // One second later both are past the limit and are dropped; only "busy" remains.
  pieces_.drop_idle(now_);
  EXPECT_EQ(pieces_.open_calls(), 1u);
  EXPECT_FALSE(add(whole, 1, "idle"));
  ASSERT_TRUE(add(whole, 1, "busy"));

  ASSERT_TRUE(add(whole, 0, "gone", 3));
  // "busy" is on the dropped view, so only "gone" on view 3 stays open, holding its whole
  // announced size.
  pieces_.drop_view(view);
  EXPECT_EQ(pieces_.open_calls(), 1u);
  EXPECT_EQ(pieces_.promised_bytes(), whole.size());
  EXPECT_FALSE(add(whole, 2, "busy"));
  ASSERT_TRUE(add(whole, 1, "gone", 3));
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  // The second field of /proc/self/statm is the count of resident pages, turned into bytes by the
  // page size.
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Calls abandoned after their first piece, or refused midway, hold up to a gigabyte together;
// once they are gone the process is back near where it was, whichever way they went.
TEST_F(AssemblerTest, ForgottenCallsGiveTheirMemoryBack) {
  constexpr std::size_t MiB = 1024 * 1024;
  // An earlier large body makes the allocator keep blocks of this size in its heap rather than
  // map each one on its own, as it does in a window that has run a while.
  { Bytes earlier(24 * MiB, 1); }
  const Bytes first = body(piece_size);
  struct Case {
    const char* what;
    std::function<void(PieceAssembler&)> forget;
  } cases[] = {
      {"the page went away", [](PieceAssembler& p) { p.drop_view(view); }},
      {"idle too long",
       [this](PieceAssembler& p) { p.drop_idle(now_ + piece_idle_limit + std::chrono::seconds(1)); }},
      {"pieces out of order",
       [&first](PieceAssembler& p) {
         // These calls wait for piece 1, so a piece 2 is out of order and drops each call.
         for (int i = 0; i < 200; ++i) {
           EXPECT_FALSE(p.add(view, origin, "folder_write", Piece{"c" + std::to_string(i), 2, 4 * MiB, "raw"},
                              first.size(), Clock::now()));
         }
       }},
  };
  for (const auto& c : cases) {
    const std::size_t before = resident_bytes();
    // Small allocations interleaved with the bodies keep live blocks among the freed ones.
    std::vector<std::unique_ptr<std::string>> kept;  // the window allocates all the while
    for (int i = 0; i < 200; ++i) {
      // Each of the 200 calls reserves 4 MiB but touches only its first piece, so residency grows
      // by about 200 pieces.
      ASSERT_TRUE(feed(Piece{"c" + std::to_string(i), 0, 4 * MiB, "raw"}, first)) << c.what;
      kept.push_back(std::make_unique<std::string>(64, 'k'));
    }
    ASSERT_GT(resident_bytes(), before + 150 * MiB) << c.what;
    c.forget(pieces_);
    // Each way of forgetting must leave no call open before its bodies are released.
    EXPECT_EQ(pieces_.open_calls(), 0u) << c.what;
    release_bodies(pieces_.take_dropped());
    // Most of the growth must be gone once the dropped bodies are released.
    EXPECT_LT(resident_bytes(), before + 50 * MiB) << c.what;
  }
}

}  // namespace
}  // namespace mirtel::platform
