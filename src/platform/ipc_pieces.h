// Large call bodies travel as numbered pieces: the engine copies every request body on the main
// thread, so one large body would hold the window up for as long as the copy takes. Each piece is
// a request of its own carrying the call's command and headers; the pieces of one call come from
// one caller, one after the other, and the last one completes the call. The assembler keeps the
// books on the main thread; the bytes of each accepted piece are appended to the call's body by
// whoever holds the step, in the order of the steps.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command.h"
#include "base/outcome.h"

namespace mirtel::platform {

// The call a piece belongs to: the bridge's random id for the call.
inline constexpr std::string_view ipc_call_header = "x-mirtel-call";
// The piece's place in the call, counted from 0.
inline constexpr std::string_view ipc_piece_header = "x-mirtel-piece";
// The size in bytes of the call's whole body.
inline constexpr std::string_view ipc_size_header = "x-mirtel-size";

// What the calls waiting for more pieces may hold together.
inline constexpr std::uint64_t max_pieced_bytes = std::uint64_t{1} << 30;
// A call whose next piece has not come for this long is abandoned (its page has gone).
inline constexpr std::chrono::seconds piece_idle_limit{30};

struct Piece {
  std::string call;  // the bridge's id for the call
  std::uint64_t index = 0;
  std::uint64_t size = 0;  // of the whole body
  std::string kind;        // the call's body kind ("raw" or "json")
};

// The piece headers of a request: nothing for a call sent whole, a failure naming the command when
// they are malformed.
Outcome<std::optional<Piece>> read_piece(const Headers& headers, std::string_view command);

// Who sent a piece: a piece is taken only from the web view and origin that began the call.
struct PieceCaller {
  std::uintptr_t view = 0;
  std::string origin;
  std::string call;
  auto operator<=>(const PieceCaller&) const = default;
};

class PieceAssembler {
 public:
  using Clock = std::chrono::steady_clock;

  // An accepted piece: its bytes go at the end of body; with the last piece, body is then the
  // call's whole body.
  struct Step {
    std::shared_ptr<Bytes> body;
    bool last = false;
    std::string kind;
  };

  // Accepts the next piece of a call, of length bytes, or refuses it with a failure naming the
  // command, after which the call is gone.
  Outcome<Step> add(std::uintptr_t view, const std::string& origin, const std::string& command,
                    const Piece& piece, std::size_t length, Clock::time_point now);

  // Forgets every call of a web view: its documents are gone.
  void drop_view(std::uintptr_t view);
  // Forgets the calls whose last piece came more than piece_idle_limit before now.
  void drop_idle(Clock::time_point now);

  // The bodies of the calls forgotten or refused since the last take, for release_bodies: freeing
  // up to a gigabyte is work the main thread leaves to another.
  std::vector<std::shared_ptr<Bytes>> take_dropped() { return std::exchange(dropped_, {}); }

  bool empty() const { return open_.empty(); }
  std::size_t open_calls() const { return open_.size(); }
  // The whole sizes of the calls still open, counted from their first piece on.
  std::uint64_t promised_bytes() const { return promised_; }

 private:
  struct Open {
    std::string command;
    std::string kind;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    std::uint64_t next = 1;
    std::shared_ptr<Bytes> body;
    Clock::time_point last;
  };
  using Calls = std::map<PieceCaller, Open>;

  Outcome<Step> begin(PieceCaller caller, const std::string& command, const Piece& piece, std::size_t length,
                      Clock::time_point now);
  void erase(Calls::iterator it);
  void drop(Calls::iterator it);

  Calls open_;
  std::uint64_t promised_ = 0;
  std::vector<std::shared_ptr<Bytes>> dropped_;
};

// Lets go of bodies and hands the freed memory back to the system; not on the main thread.
void release_bodies(std::vector<std::shared_ptr<Bytes>> bodies);

}  // namespace mirtel::platform
