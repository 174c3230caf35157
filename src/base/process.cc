#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

extern char** environ;

namespace mirtel {
namespace {

// One of posix_spawn's settings, with the first failure met while it was made; nothing is
// added after a failure.
template <class T, int (*init)(T*), int (*destroy)(T*)>
class SpawnSetting {
 public:
  SpawnSetting() : err_(init(&value_)), made_(err_ == 0) {}
  ~SpawnSetting() {
    if (made_) destroy(&value_);
  }
  SpawnSetting(const SpawnSetting&) = delete;
  SpawnSetting& operator=(const SpawnSetting&) = delete;

  T* get() { return &value_; }
  int error() const { return err_; }
  template <class F, class... Args>
  void add(F f, Args... args) {
    if (err_ == 0) err_ = f(&value_, args...);
  }

 private:
  T value_;
  int err_;
  const bool made_;
};

using SpawnActions =
    SpawnSetting<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnSetting<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

void add_stream(SpawnActions& actions, int target, const StdStream& from) {
  switch (from.kind) {
    case StdStream::Kind::inherit: break;
    case StdStream::Kind::null_device:
      actions.add(posix_spawn_file_actions_addopen, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                  mode_t{0});
      break;
    // dup2 onto itself clears close-on-exec as well.
    case StdStream::Kind::descriptor: actions.add(posix_spawn_file_actions_adddup2, from.fd, target); break;
  }
}

void add_grouping(SpawnAttributes& attributes, Grouping grouping) {
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  attributes.add(posix_spawnattr_setsigdefault, &defaults);
  sigset_t mask;
  sigemptyset(&mask);
  attributes.add(posix_spawnattr_setsigmask, &mask);
  if (grouping == Grouping::own_group) {
    attributes.add(posix_spawnattr_setpgroup, pid_t{0});
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (grouping == Grouping::own_session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  attributes.add(posix_spawnattr_setflags, flags);
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Outcome<Child> start_child(const ProgramStart& start) {
  SpawnActions actions;
  add_stream(actions, STDIN_FILENO, start.in);
  add_stream(actions, STDOUT_FILENO, start.out);
  add_stream(actions, STDERR_FILENO, start.err);
  int highest = STDERR_FILENO;
  for (const PassedFd& p : start.passed) {
    actions.add(posix_spawn_file_actions_adddup2, p.fd, p.as);
    highest = std::max(highest, p.as);
  }
  // No inherited descriptor may keep another child's pipe open for as long as this one lives.
  if (start.close_others) actions.add(posix_spawn_file_actions_addclosefrom_np, highest + 1);
  // Last, so that the descriptors' paths do not follow it.
  if (start.folder) actions.add(posix_spawn_file_actions_addchdir_np, start.folder->c_str());
  if (actions.error() != 0) return fail(system_error_text(actions.error()));
  SpawnAttributes attributes;
  add_grouping(attributes, start.grouping);
  if (attributes.error() != 0) return fail(system_error_text(attributes.error()));

  const std::vector<std::string> own_argv{start.path};
  auto argv = pointers(start.argv.empty() ? own_argv : start.argv);
  std::vector<char*> envp;
  if (start.environment) envp = pointers(*start.environment);
  char* const* env = start.environment ? envp.data() : environ;

  pid_t pid = 0;
  int err = 0;
  // A file just written can be busy for a moment while another thread's child, forked before
  // the write was closed, has not yet executed its program.
  for (int attempt = 0;; ++attempt) {
    // posix_spawn reports exec's own error, so a started process is one that exec accepted.
    err = start.search_path
              ? ::posix_spawnp(&pid, start.path.c_str(), actions.get(), attributes.get(), argv.data(), env)
              : ::posix_spawn(&pid, start.path.c_str(), actions.get(), attributes.get(), argv.data(), env);
    if (err != ETXTBSY || attempt >= start.busy_retries) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (err != 0) return fail(system_error_text(err));

  // Through syscall(): this C library's declaration of pidfd_open lacks C linkage.
  Child child(pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
  if (!child.pidfd_) {
    const int open_err = errno;
    child.end();
    return fail(system_error_text(open_err));
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

bool Child::collect() {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = status;
  return true;
}

bool Child::wait_for(std::chrono::milliseconds timeout) {
  if (collect() || pid_ <= 0) return status_.has_value();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
    if (ready >= 0 || (errno != EINTR && errno != ENOMEM)) return collect();
  }
}

Outcome<int> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(system_error_text(ECHILD));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(system_error_text(errno));
  }
  status_ = status;
  return status;
}

void Child::kill_group() {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

void Child::end() {
  if (pid_ <= 0 || status_) return;
  // Not collected before this point, so neither its id nor its group's can have been reused,
  // even when it has already ended.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

pid_t Child::release() {
  pidfd_.reset();
  status_.reset();
  return std::exchange(pid_, -1);
}

std::optional<std::string> exit_failure(const std::string& name, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFSIGNALED(status)) return name + " ended by signal " + std::to_string(WTERMSIG(status));
  return name + " exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace mirtel
