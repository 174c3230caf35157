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
#include <thread>

#include "base/spawn_support.h"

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

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status))
    return std::string("it ended before its window opened: ") + ::strsignal(WTERMSIG(status));
  return "it ended with status " + std::to_string(WEXITSTATUS(status)) + " before its window opened";
}

// Whether pid ends within grace; its wait status when it does.
bool ended_within(pid_t pid, std::chrono::milliseconds grace, int& status) {
  const auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return true;
    if (ended < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ends the new process and everything it started, and reaps it.
void end_session(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  (void)wait_status(pid);
}

}  // namespace

Outcome<pid_t> start_in_new_session(const std::string& executable, const std::vector<std::string>& args,
                                    int up_channel) {
  std::vector<std::string> arg_texts = args;
  if (arg_texts.empty()) arg_texts.push_back(executable);
  auto argv = pointers(arg_texts);
  std::vector<std::string> env_texts = environment_for_child(up_channel >= 0);
  auto envp = pointers(env_texts);
  SpawnAttributes attributes;
  attributes.new_session();
  SpawnActions actions;
  // dup2 onto itself clears close-on-exec as well.
  if (up_channel >= 0) posix_spawn_file_actions_adddup2(actions.get(), up_channel, child_up_fd);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), up_channel >= 0 ? child_up_fd + 1 : 3);
  // posix_spawn reports exec's own error, so a started process is one that exec accepted.
  pid_t pid = 0;
  const int err =
      posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  if (err != 0) return fail(system_error_text(err));
  return pid;
}

Outcome<pid_t> start_and_await_up(const std::string& executable, const std::vector<std::string>& args,
                                  std::chrono::milliseconds bound) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  auto pid = start_in_new_session(executable, args, writer.get());
  writer.reset();  // from now on only the new process holds it: its end closes the pipe
  if (!pid) return pid;

  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string heard;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end_session(*pid);
      return fail("its window did not open within " + std::to_string(bound.count() / 1000) + " seconds");
    }
    pollfd p{reader.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 250)));
    if (ready < 0 && errno != EINTR) {
      const int err = errno;
      end_session(*pid);
      return fail(system_error_text(err));
    }
    if (ready <= 0) {
      // Its children may hold the channel open after it has ended.
      int status = 0;
      if (::waitpid(*pid, &status, WNOHANG) == *pid) {
        ::kill(-*pid, SIGKILL);
        return fail(how_it_ended(status));
      }
      continue;
    }
    char buffer[16];
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0) {
      heard.append(buffer, static_cast<std::size_t>(n));
      if (heard.starts_with(up_word)) return *pid;
      if (heard.size() < up_word.size() && up_word.starts_with(heard)) continue;
    }
    // The channel closed, or carried something else: the process is no use either way. A
    // process that ends closes its descriptors a moment before it can be waited for.
    int status = 0;
    if (ended_within(*pid, exit_grace, status)) {
      ::kill(-*pid, SIGKILL);  // what it started goes with it
      return fail(how_it_ended(status));
    }
    end_session(*pid);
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
