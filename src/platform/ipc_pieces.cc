/*
 * Reads the piece headers of a request and keeps the open calls whose bodies come in several
 * pieces, keyed by web view, origin and call id. add hands a first piece to begin, and checks
 * every later piece against the call it must continue exactly. promised_ sums the announced sizes
 * of open calls. Every removal goes through erase, which lowers promised_. Bodies of refused or
 * forgotten calls collect in dropped_, so that release_bodies can free them off the main thread.
 */
#include "platform/ipc_pieces.h"

#include <charconv>
#include <new>

#include "base/free_memory.h"
#include "platform/ipc_protocol.h"

namespace mirtel::platform {

namespace {

// An id of 65 bytes or more is a malformed piece.
constexpr std::size_t max_call_id = 64;

Failure refusal(std::string_view command, std::string_view why) {
  return fail("command " + std::string(command) + ": " + std::string(why));
}

// Plain decimal digits, nothing else.
std::optional<std::uint64_t> decimal(const Headers& headers, std::string_view name) {
  auto it = headers.find(std::string(name));
  if (it == headers.end() || it->second.empty()) return std::nullopt;
  const std::string& text = it->second;
  std::uint64_t value = 0;
  // from_chars takes no sign, blank or prefix and fails on overflow. The end check refuses
  // trailing text. So "+1", "-1", "1 ", "0x10" and 18446744073709551616 all give nothing.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Outcome<std::optional<Piece>> read_piece(const Headers& headers, std::string_view command) {
  auto call = headers.find(std::string(ipc_call_header));
  // Without a call header the body came whole, and the other piece headers are not looked at.
  if (call == headers.end()) return std::optional<Piece>();
  auto kind = headers.find(std::string(ipc_body_header));
  auto index = decimal(headers, ipc_piece_header);
  auto size = decimal(headers, ipc_size_header);
  // A size of zero is refused, since a call with nothing to send has no pieces.
  if (call->second.empty() || call->second.size() > max_call_id || !index || !size || *size == 0 ||
      kind == headers.end() || (kind->second != "raw" && kind->second != "json")) {
    return refusal(command, "malformed piece");
  }
  return std::optional<Piece>(Piece{call->second, *index, *size, kind->second});
}

Outcome<PieceAssembler::Step> PieceAssembler::add(std::uintptr_t view, const std::string& origin,
                                                  const std::string& command, const Piece& piece,
                                                  std::size_t length, Clock::time_point now) {
  PieceCaller caller{view, origin, piece.call};
  auto it = open_.find(caller);
  if (piece.index == 0) {
    // A first piece that meets an open call of the same caller ends both: the open call is dropped
    // and the new one refused.
    if (it == open_.end()) return begin(std::move(caller), command, piece, length, now);
    drop(it);
    return refusal(command, "piece out of order");
  }
  if (it == open_.end()) return refusal(command, "piece out of order");
  Open& call = it->second;
  // The index must be exactly the next one expected. The size, kind and command must match the
  // first piece's.
  if (piece.index != call.next || piece.size != call.size || piece.kind != call.kind ||
      command != call.command) {
    drop(it);
    return refusal(command, "piece out of order");
  }
  // received never exceeds size, so the subtraction cannot wrap. Example: with size 3P+1 after
  // three full pieces, only 1 byte may still come.
  if (length == 0 || length > max_request_body || length > call.size - call.received) {
    drop(it);
    return refusal(command, "malformed piece");
  }
  call.received += length;
  call.next += 1;
  call.last = now;
  // The step shares the body, so the caller's append still lands in it after the last piece has
  // erased the entry.
  Step step{call.body, call.received == call.size, call.kind};
  if (step.last) erase(it);
  return step;
}

Outcome<PieceAssembler::Step> PieceAssembler::begin(PieceCaller caller, const std::string& command,
                                                    const Piece& piece, std::size_t length,
                                                    Clock::time_point now) {
  if (length == 0 || length > max_request_body || length > piece.size)
    return refusal(command, "malformed piece");
  // Written as a subtraction so it cannot overflow, since promised_ never exceeds
  // max_pieced_bytes. With two open halves of the limit, any further call fails.
  if (piece.size > max_pieced_bytes - promised_) return refusal(command, "body too large");
  auto body = std::make_shared<Bytes>();
  try {
    // Reserved once (the pages are not touched yet), so that no later piece moves what has arrived.
    body->reserve(piece.size);
  } catch (const std::bad_alloc&) {
    return refusal(command, "body too large");
  }
  // A body that fits its first piece is complete at once. It never enters open_ or promised_.
  Step step{body, length == piece.size, piece.kind};
  if (step.last) return step;
  promised_ += piece.size;
  open_.emplace(std::move(caller), Open{command, piece.kind, piece.size, length, 1, std::move(body), now});
  return step;
}

void PieceAssembler::erase(Calls::iterator it) {
  promised_ -= it->second.size;
  open_.erase(it);
}

void PieceAssembler::drop(Calls::iterator it) {
  // The body is kept in dropped_, so its memory is not freed here but by release_bodies.
  dropped_.push_back(std::move(it->second.body));
  erase(it);
}

void PieceAssembler::drop_view(std::uintptr_t view) {
  for (auto it = open_.begin(); it != open_.end();) {
    // The next position is taken before drop erases the current entry, which would invalidate it.
    auto next = std::next(it);
    if (it->first.view == view) drop(it);
    it = next;
  }
}

void PieceAssembler::drop_idle(Clock::time_point now) {
  for (auto it = open_.begin(); it != open_.end();) {
    auto next = std::next(it);
    // The idle time must be strictly more than the limit: a call idle for exactly piece_idle_limit
    // is kept.
    if (now - it->second.last > piece_idle_limit) drop(it);
    it = next;
  }
}

void release_bodies(std::vector<std::shared_ptr<Bytes>> bodies) {
  // Clearing lets go of these references; give_back_free_memory then returns freed memory to the
  // system.
  bodies.clear();
  give_back_free_memory();
}

}  // namespace mirtel::platform
