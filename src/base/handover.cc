#include "base/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/process.h"

extern char** environ;

namespace mirtel {
namespace {

constexpr int child_up_fd = 3;
constexpr std::string_view up_word = "up\n";
// Between an ending process's last close and its end; generous for a loaded machine.
constexpr std::chrono::milliseconds exit_grace{5000};

std::vector<std::string> environment_for_child(bool with_channel) {
  std::vector<std::string> env;
  const std::string own = std::string(up_channel_variable) + "=";
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(own)) env.emplace_back(*e);
  if (with_channel) env.push_back(own + std::to_string(child_up_fd));
  return env;
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status))
    return std::string("it ended before its window opened: ") + ::strsignal(WTERMSIG(status));
  return "it ended with status " + std::to_string(WEXITSTATUS(status)) + " before its window opened";
}

// The new process has ended (or ends at once): its wait status, and what it started goes with
// it.
std::string ended(Child& child) {
  auto status = child.wait();
  child.kill_group();
  return how_it_ended(status ? *status : 0);
}

Outcome<Child> start_session_child(const std::string& executable, const std::vector<std::string>& args,
                                   int up_channel) {
  ProgramStart start{.path = executable,
                     .argv = args,
                     .environment = environment_for_child(up_channel >= 0),
                     .grouping = Grouping::own_session,
                     .close_others = true};
  if (up_channel >= 0) start.passed.push_back({up_channel, child_up_fd});
  return start_child(start);
}

}  // namespace

Outcome<pid_t> start_in_new_session(const std::string& executable, const std::vector<std::string>& args,
                                    int up_channel) {
  auto child = start_session_child(executable, args, up_channel);
  if (!child) return child.failure();
  return child->release();
}

Outcome<pid_t> start_and_await_up(const std::string& executable, const std::vector<std::string>& args,
                                  std::chrono::milliseconds bound) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  auto child = start_session_child(executable, args, writer.get());
  writer.reset();  // from now on only the new process holds it: its end closes the pipe
  if (!child) return child.failure();

  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string heard;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->end();
      return fail("its window did not open within " + std::to_string(bound.count() / 1000) + " seconds");
    }
    pollfd fds[2] = {{reader.get(), POLLIN, 0}, {child->ended_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) {
      const int err = errno;
      child->end();
      return fail(system_error_text(err));
    }
    if (ready <= 0) continue;
    // Its children may hold the channel open after it has ended.
    if (fds[0].revents == 0) return fail(ended(*child));
    char buffer[16];
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0) {
      heard.append(buffer, static_cast<std::size_t>(n));
      if (heard.starts_with(up_word)) return child->release();
      if (heard.size() < up_word.size() && up_word.starts_with(heard)) continue;
    }
    // The channel closed, or carried something else: the process is no use either way. A
    // process that ends closes its descriptors a moment before it can be waited for.
    if (child->wait_for(exit_grace)) return fail(ended(*child));
    child->end();
    return fail("it closed its channel before its window opened");
  }
}

UniqueFd take_up_channel() {
  const char* text = std::getenv(up_channel_variable);
  if (!text) return {};
  int fd = -1;
  const std::string_view value(text);
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
  ::unsetenv(up_channel_variable);
  if (ec != std::errc() || end != value.data() + value.size() || fd < 3) return {};
  // Only a pipe: a stale variable must not make this process write into a file of its own.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return {};
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return UniqueFd(fd);
}

void say_up(UniqueFd channel) {
  if (!channel) return;
  // Nobody may be listening any more; that is the starter's business.
  (void)::write(channel.get(), up_word.data(), up_word.size());
}

}  // namespace mirtel
