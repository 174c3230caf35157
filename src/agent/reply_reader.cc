#include "agent/reply_reader.h"

#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <exception>

#include "base/json_value.h"
#include "base/utf8.h"

namespace mirtel {

using nlohmann::json;

namespace {

bool is_waiting(PendingReplies& pending, const std::string& id) {
  std::lock_guard lock(pending.mutex);
  return pending.slots.contains(id);
}

timespec as_timespec(std::chrono::nanoseconds left) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
}

}  // namespace

std::optional<ReplySender> take_slot(PendingReplies& pending, const std::string& id) {
  std::lock_guard lock(pending.mutex);
  auto node = pending.slots.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<std::pair<std::string, ReplySender>> take_all_slots(PendingReplies& pending, bool gone) {
  std::vector<std::pair<std::string, ReplySender>> taken;
  std::lock_guard lock(pending.mutex);
  pending.process_gone = pending.process_gone || gone;
  taken.reserve(pending.slots.size());
  for (auto& [id, sender] : pending.slots) taken.emplace_back(id, std::move(sender));
  pending.slots.clear();
  return taken;
}

json end_of_output_reply() { return json{{"ok", false}, {"out", "Error: the local runner stopped."}}; }

Outcome<std::shared_ptr<ReplyReader>> ReplyReader::open(LineReader output,
                                                        std::shared_ptr<PendingReplies> pending) {
  UniqueFd watch(::epoll_create1(EPOLL_CLOEXEC));
  if (!watch) return fail(system_error_text(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  if (::epoll_ctl(watch.get(), EPOLL_CTL_ADD, output.fd(), &event) != 0)
    return fail(system_error_text(errno));
  return std::shared_ptr<ReplyReader>(
      new ReplyReader(std::move(output), std::move(pending), std::move(watch)));
}

void ReplyReader::set_watched(bool watched) {
  // A change of the events of a watched pipe needs no memory, so it cannot fail.
  epoll_event event{};
  event.events = watched ? std::uint32_t{EPOLLIN} : 0;
  ::epoll_ctl(watch_.get(), EPOLL_CTL_MOD, output_.fd(), &event);
}

int ReplyReader::fd_to_watch() {
  std::lock_guard lock(mutex_);
  // Only this thread closes the pipe, so it is never closed under a poll that waits on it.
  if (ended_) output_.close();
  return output_.is_open() ? watch_.get() : -1;
}

void ReplyReader::read() {
  Routed routed;
  {
    std::lock_guard lock(mutex_);
    if (!ended_ && !read_locked(routed)) end_locked(routed);
  }
  send_all(routed);
}

void ReplyReader::finish() {
  Routed routed;
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      // What the process wrote before it ended is in the pipe by now.
      output_.writer_ended();
      read_locked(routed);
      end_locked(routed);
    }
    output_.close();
  }
  send_all(routed);
}

ReplyReader::Claim ReplyReader::claim(const std::shared_ptr<ReplyReader>& reader) {
  // The I/O thread reading right now routes the reply as soon as it comes.
  std::unique_lock lock(reader->mutex_, std::try_to_lock);
  if (!lock.owns_lock() || reader->ended_ || !reader->output_.is_open() ||
      Clock::now() < reader->waits_paused_until_) {
    return {};
  }
  reader->set_watched(false);
  return Claim(reader, std::move(lock));
}

ReplyReader::Claim::Claim(std::shared_ptr<ReplyReader> reader, std::unique_lock<std::mutex> lock)
    : reader_(std::move(reader)), lock_(std::move(lock)) {}

ReplyReader::Claim& ReplyReader::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    reader_ = std::move(other.reader_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void ReplyReader::Claim::release() {
  if (!lock_.owns_lock()) return;
  // What comes from now on is seen by the I/O thread.
  reader_->set_watched(true);
  lock_.unlock();
}

void ReplyReader::Claim::await_reply(const std::string& id) {
  if (!lock_.owns_lock()) return;
  Routed routed;
  {
    // Let go before any answer goes out, also when routing throws and drops them.
    struct LetGo {
      Claim& claim;
      ~LetGo() { claim.release(); }
    } let_go{*this};
    reader_->wait_locked(id, routed);
  }
  send_all(routed);
}

void ReplyReader::wait_locked(const std::string& id, Routed& routed) {
  const Clock::time_point deadline = Clock::now() + brief_wait;
  // The reply is often there already: the process may have answered while the line was written.
  bool open = read_locked(routed);
  while (open && is_waiting(*pending_, id)) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      waits_paused_until_ = Clock::now() + pause_after_slow_reply;
      break;
    }
    pollfd fd{output_.fd(), POLLIN, 0};
    const timespec timeout = as_timespec(left);
    const int ready = ::ppoll(&fd, 1, &timeout, nullptr);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) open = read_locked(routed);
  }
  if (!open) end_locked(routed);
}

bool ReplyReader::read_locked(Routed& routed) {
  if (!route_lines(routed)) return false;
  for (;;) {
    switch (output_.fill()) {
      case LineReader::Status::line: break;
      case LineReader::Status::none: return true;
      case LineReader::Status::end:
        if (output_.take_rest(line_) == LineReader::Status::line) route_reply(routed);
        return false;
      default: return false;
    }
    if (!route_lines(routed)) return false;
    // A short read emptied the pipe: wait for more rather than ask again.
    if (!output_.may_hold_more()) return true;
  }
}

bool ReplyReader::route_lines(Routed& routed) {
  for (LineReader::Status s; (s = output_.take_line(line_)) != LineReader::Status::none;) {
    if (s == LineReader::Status::line && !route_reply(routed)) return false;
  }
  return true;
}

bool ReplyReader::route_reply(Routed& routed) {
  if (!is_valid_utf8(line_)) return false;
  try {
    std::optional<json> value = parse_json_value(line_);
    if (!value || !value->is_object()) return true;
    const auto id = value->find("id");
    if (id == value->end() || !id->is_string()) return true;
    if (auto slot = take_slot(*pending_, id->get_ref<const std::string&>())) {
      routed.emplace_back(std::move(*slot), BridgeReply{BridgeReply::Kind::reply, std::move(*value)});
    }
  } catch (const std::exception&) {
    // Too large to hold: skipped like any other unusable line.
  }
  return true;
}

void ReplyReader::end_locked(Routed& routed) {
  ended_ = true;
  for (auto& [id, sender] : take_all_slots(*pending_, false)) {
    routed.emplace_back(std::move(sender), BridgeReply{BridgeReply::Kind::reply, end_of_output_reply()});
  }
}

void ReplyReader::send_all(Routed& routed) {
  for (auto& [sender, reply] : routed) sender.send(std::move(reply));
}

}  // namespace mirtel
