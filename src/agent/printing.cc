// How failed tests show the runner's values.
#include <ostream>

#include "agent/line_reader.h"
#include "agent/reply_slot.h"
#include "agent/spawn.h"
#include "base/printing.h"

namespace mirtel {

// Each named kind returns, so only a value outside the enum reaches the numeric fallback.
void PrintTo(BridgeReply::Kind kind, std::ostream* os) {
  switch (kind) {
    case BridgeReply::Kind::reply: *os << "reply"; return;
    case BridgeReply::Kind::write_failed: *os << "write_failed"; return;
    case BridgeReply::Kind::input_full: *os << "input_full"; return;
    case BridgeReply::Kind::dropped: *os << "dropped"; return;
  }
  *os << "kind " << static_cast<int>(kind);
}

// Prints the kind, then the value's compact JSON quoted: reply "{"id":"r1"}", and a default
// BridgeReply shows as dropped "null".
void PrintTo(const BridgeReply& reply, std::ostream* os) {
  PrintTo(reply.kind, os);
  *os << ' ';
  print_quoted(reply.value.dump(), os);
}

// Same pattern as the other printers: names for known values, a number for anything else.
void PrintTo(GreetingStatus status, std::ostream* os) {
  switch (status) {
    case GreetingStatus::ok: *os << "ok"; return;
    case GreetingStatus::no_answer: *os << "no_answer"; return;
    case GreetingStatus::timed_out: *os << "timed_out"; return;
  }
  *os << "status " << static_cast<int>(status);
}

// Defined in namespace mirtel beside the enum, where gtest's argument-dependent lookup finds it.
void PrintTo(LineReader::Status status, std::ostream* os) {
  switch (status) {
    case LineReader::Status::line: *os << "line"; return;
    case LineReader::Status::too_long: *os << "too_long"; return;
    case LineReader::Status::end: *os << "end"; return;
    case LineReader::Status::failed: *os << "failed"; return;
    case LineReader::Status::timed_out: *os << "timed_out"; return;
    case LineReader::Status::none: *os << "none"; return;
  }
  *os << "status " << static_cast<int>(status);
}

}  // namespace mirtel
