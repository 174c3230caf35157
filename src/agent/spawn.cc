/*
 * Starts a bridge program over two pipes and reads its first line as a JSON greeting. On success
 * its output goes to a detached I/O thread and its input to a LineWriter held by a Session.
 * start_bridge_process makes the pipes and the child, read_greeting waits for the line while
 * collecting the child, and spawn_bridge ties them together under one deadline. Processes whose
 * start failed pass to the Abandoned singleton: its one thread collects them and kills the oldest
 * once more than max_watched remain.
 */
#include "agent/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json_value.h"
#include "base/utf8.h"

extern char** environ;

namespace mirtel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* start_failed = "не удалось запустить mirtel: ";
constexpr const char* no_answer = "mirtel не ответил";

// Both ends are opened close-on-exec; when pipe2 fails, neither holder is changed.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// Processes whose start failed while they kept running: one thread collects them all as they
// end, and ends itself when none is left. It watches at most max_watched of them; beyond that
// the oldest are killed, so what is kept for abandoned processes does not grow with their number.
class Abandoned {
 public:
  static constexpr std::size_t max_watched = 32;

  static Abandoned& instance() {
    static Abandoned* const abandoned = new Abandoned;  // its thread may outlive static destruction
    return *abandoned;
  }

  // A child that has already ended is collected here and never watched. Otherwise it is queued,
  // and a running thread is woken through the eventfd so that it adds the new child's ended_fd to
  // its poll.
  void add(std::shared_ptr<ChildProcess> child) {
    std::unique_lock lock(mutex_);
    if (child->collect()) return;
    watched_.push_back(std::move(child));
    if (running_) {
      lock.unlock();
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
      return;
    }
    // running_ becomes true only once the thread has started. The thread cannot see it earlier,
    // because run takes mutex_ first and add still holds it.
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // No thread to spare now: the next failed start tries again.
    }
  }

 private:
  Abandoned() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Each pass works under the lock: it collects the children that ended, kills the oldest beyond
  // max_watched and rebuilds the poll set. With 35 watched, the first 3 are killed but stay in the
  // list until they are collected. The thread exits only when nothing is watched, clearing
  // running_ under the same lock, so a concurrent add starts a new thread.
  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      {
        std::lock_guard lock(mutex_);
        std::erase_if(watched_, [](const std::shared_ptr<ChildProcess>& c) { return c->collect(); });
        if (watched_.size() > max_watched) {
          for (std::size_t i = 0; i < watched_.size() - max_watched; ++i) watched_[i]->kill();
        }
        if (watched_.empty()) {
          running_ = false;
          return;
        }
        fds.push_back({wake_.get(), POLLIN, 0});
        for (const auto& child : watched_) fds.push_back({child->ended_fd(), POLLIN, 0});
      }
      // The poll runs without the lock, so add can queue children meanwhile.
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR && errno != ENOMEM) {
        std::lock_guard lock(mutex_);
        running_ = false;  // the next failed start tries again
        return;
      }
      std::uint64_t count = 0;
      // Resets the eventfd counter, so the next poll does not return at once; after a wake caused
      // by a child's end the count is zero, and this read simply returns.
      [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }
  }

  std::mutex mutex_;
  // Non-blocking, so the read in run never waits.
  const UniqueFd wake_;
  std::vector<std::shared_ptr<ChildProcess>> watched_;
  bool running_ = false;
};

}  // namespace

Outcome<BridgeProcess> start_bridge_process(const fs::path& program, const std::string& mode,
                                            const fs::path& root, const std::vector<fs::path>& path_prefix,
                                            const EnvPairs& extra_env) {
  // On any failure below, the holders close whatever pipe ends were made so far.
  UniqueFd in_read, in_write, out_read, out_write;
  if (!make_pipe(in_read, in_write)) return fail("stdin");
  if (!make_pipe(out_read, out_write)) return fail("stdout");
  // The reader takes the read end; if it cannot be opened, its text follows the start_failed
  // prefix.
  auto output = LineReader::open(std::move(out_read));
  if (!output) return fail(start_failed + output.error());

  // The child changes directory before exec, so a relative program path must not follow it.
  std::error_code ec;
  const fs::path executable = fs::absolute(program, ec);
  if (ec) return fail(start_failed + system_error_text(ec.value()));
  // The absolute path is also argv[0], which is what the child sees as its own name.
  auto child = ChildProcess::start({
      .path = executable.native(),
      .argv = {executable.native(), mode, root.native()},
      .environment = bridge_environment(environ, path_prefix, extra_env, ::getenv("PATH")),
      .folder = root.native(),
      .in = StdStream::descriptor(in_read.get()),
      .out = StdStream::descriptor(out_write.get()),
      .err = StdStream::null_device(),
      // Its own process group: stopping it ends whatever it started as well.
      .grouping = Grouping::own_group,
  });
  if (!child) return fail(start_failed + child.error());
  return BridgeProcess{std::move(*child), std::move(in_write), std::move(*output)};
}

Greeting read_greeting(LineReader& output, ChildProcess& child, LineReader::Deadline deadline) {
  std::string line;
  // The process is collected as soon as it ends; what it started may still greet.
  bool collected = false;
  // The wait LineReader calls returns 1 when the output is readable, poll's negative result on
  // error, and 0 otherwise. Once the child is collected its slot becomes -1, which poll skips, so
  // a child that ended while its descendants hold the output does not wake the poll again and
  // again.
  auto wait = [&](int timeout) {
    pollfd fds[2] = {{output.fd(), POLLIN, 0}, {collected ? -1 : child.ended_fd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, timeout);
    if (r > 0 && fds[1].revents != 0) collected = child.collect();
    return r > 0 && fds[0].revents != 0 ? 1 : (r < 0 ? r : 0);
  };
  switch (output.read_line(line, deadline, wait)) {
    case LineReader::Status::line: break;
    // Every other status counts as no answer.
    case LineReader::Status::timed_out: return {GreetingStatus::timed_out, nullptr};
    default: return {GreetingStatus::no_answer, nullptr};
  }
  // The line must be valid UTF-8 and parse as one JSON value; otherwise there is no greeting.
  if (!is_valid_utf8(line)) return {GreetingStatus::no_answer, nullptr};
  std::optional<json> value = parse_json_value(line);
  if (!value) return {GreetingStatus::no_answer, nullptr};
  return {GreetingStatus::ok, std::move(*value)};
}

Outcome<SpawnedBridge> spawn_bridge(const fs::path& program, const std::string& mode, const fs::path& root,
                                    const std::vector<fs::path>& path_prefix, const EnvPairs& extra_env,
                                    std::chrono::milliseconds timeout) {
  auto started = start_bridge_process(program, mode, root, path_prefix, extra_env);
  if (!started) return started.failure();
  BridgeProcess& process = *started;

  // The deadline is fixed once, so timeout bounds the whole wait for the greeting, not each read.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Greeting greeting = read_greeting(process.output, *process.child, deadline);
  if (greeting.status != GreetingStatus::ok) {
    // Only a process that timed out is killed with its group; one that answered badly or ended is
    // handed over as it is and collected once it ends.
    if (greeting.status == GreetingStatus::timed_out) process.child->kill();
    Abandoned::instance().add(process.child);
    return fail(no_answer);
  }

  // From here the process has greeted, so any failure kills it before abandoning it.
  auto pending = std::make_shared<PendingReplies>();
  auto writer = LineWriter::open(std::move(process.input));
  auto abandon = [&](const std::string& text) -> Failure {
    process.child->kill();
    Abandoned::instance().add(process.child);
    return fail(start_failed + text);
  };
  if (!writer) return abandon(writer.error());
  auto replies = std::make_unique<ReplyReader>(std::move(process.output), pending);
  try {
    // The thread takes its own shares of pending, child and writer, so it can go on routing
    // replies and collecting after the Session is dropped.
    std::thread(run_bridge_io, std::move(replies), pending, process.child, *writer).detach();
  } catch (const std::system_error& e) {
    return abandon(system_error_text(e.code().value()));
  }
  return SpawnedBridge{Session{process.child, std::move(pending), std::move(*writer)},
                       std::move(greeting.value)};
}

}  // namespace mirtel
