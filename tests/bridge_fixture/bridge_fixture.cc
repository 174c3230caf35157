// A stand-in for the bridge program. Run as: mirtel-test-bridge <mode> <root>.
//
// Start-up is chosen by the file "bridge-fixture-mode" in the working directory:
//   (no file)     greets {"shell":"fixture-shell"}
//   number, text, array, crlf, shell_number: other greetings that are one JSON value
//   empty_line    an empty first line
//   non_utf8      a first line that is not UTF-8
//   none          ends at once without a word
//   no_newline    a greeting without its line feed, then ends
//   never         never writes anything
//   burst         the greeting and {"id":"r0","burst":true} in one write
//   deaf          greets, then never reads its input
//   bom, nul_junk, deep: a greeting with a byte-order mark in front, with a NUL byte and junk
//                 after it, or nested 100,000 levels deep
//   orphan        starts `sleep 300` that keeps its output open, then ends without a word
//   launcher      starts a second copy of itself in the usual mode on the same pipes and ends
//                 at once, as a script that runs the real bridge in the background does
//   greet_fork    greets, then goes on in a forked child while the first process ends
//   junk_stays    a first line that is not JSON, then never ends
//   slow_reader   greets, then reads its input 64 KiB a millisecond and answers each line by the
//                 "id" among its first bytes with {"slow":true}
// Each request's member "do" chooses the answer (default "echo"): echo, env, twice, hold, flush,
// held, garbage, silent, exit, non_utf8, unsorted, deep, bom, nul, spawn_child, long_junk,
// flood. See answer() below.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "write_stdout.h"

extern char** environ;

namespace {

using nlohmann::json;

using mirtel::testing::write_all;

void reply(const std::string& id, json body) {
  body["id"] = id;
  write_all(body.dump() + "\n");
}

// A JSON array nested levels deep around value.
std::string nested(std::size_t levels, const std::string& value) {
  return std::string(levels, '[') + value + std::string(levels, ']');
}

constexpr std::size_t deep_levels = 100000;

// `sleep 300`, sharing this process's standard input and output; its pid.
pid_t start_sleeper() {
  char sleep_name[] = "sleep";
  char seconds[] = "300";
  char* argv[] = {sleep_name, seconds, nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) std::_Exit(4);
  return pid;
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

std::string startup_mode() {
  if (::getenv("MIRTEL_FIXTURE_LAUNCHED")) return "";
  std::ifstream in("bridge-fixture-mode");
  std::string mode;
  std::getline(in, mode);
  return mode;
}

json report(int argc, char** argv) {
  json out;
  out["argv"] = json::array();
  for (int i = 0; i < argc; ++i) out["argv"].push_back(argv[i]);
  out["cwd"] = std::filesystem::current_path().string();
  json env = json::object();
  const char* path = ::getenv("PATH");
  env["PATH"] = path ? json(path) : json(nullptr);
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("MIRTEL_", 0) == 0) {
      const auto eq = entry.find('=');
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  out["env"] = env;
  struct sigaction action {};
  ::sigaction(SIGPIPE, nullptr, &action);
  out["sigpipe_default"] = action.sa_handler == SIG_DFL;
  out["pid"] = ::getpid();
  return out;
}

// Writes the answer(s) to one request.
void answer(const std::string& raw, int argc, char** argv, std::vector<std::string>& held) {
  const json request = json::parse(raw, nullptr, false);
  if (!request.is_object() || !request.contains("id") || !request["id"].is_string()) return;
  const std::string id = request["id"];
  const std::string what = request.value("do", "echo");
  if (what == "echo") {
    reply(id, {{"line", raw}});
  } else if (what == "env") {
    reply(id, report(argc, argv));
  } else if (what == "twice") {
    reply(id, {{"n", 1}});
    reply(id, {{"n", 2}});
  } else if (what == "hold") {
    held.push_back(id);
  } else if (what == "flush") {  // the held requests, newest first, then this one
    std::reverse(held.begin(), held.end());
    for (const auto& h : held) reply(h, {{"flushed", true}});
    held.clear();
    reply(id, {{"flushed", true}});
  } else if (what == "held") {  // how many requests are held
    reply(id, {{"held", held.size()}});
  } else if (what == "garbage") {
    write_all("not json\n\n42\n[\"id\"]\n{\"no_id\":1}\n{\"id\":5}\n{\"id\":\"nobody\"}\n");
    reply(id, {{"after_garbage", true}});
  } else if (what == "silent") {
  } else if (what == "exit") {
    std::_Exit(0);
  } else if (what == "close_output") {  // end the output, then exit on the next request line
    std::fclose(stdout);
    ::close(STDOUT_FILENO);
    std::string next;
    std::getline(std::cin, next);
    std::_Exit(0);
  } else if (what == "non_utf8") {
    write_all("{\"id\":\"" + id + "\",\"bad\":\"\xff\"}\n");
    reply(id, {{"after_non_utf8", true}});
  } else if (what == "unsorted") {
    write_all("{\"z\":1,\"id\":\"" + id + "\",\"a\":{\"y\":2,\"b\":1}}\n");
  } else if (what == "deep") {  // an unusable reply first, then the one that counts
    write_all("{\"id\":\"" + id + "\",\"deep\":" + nested(deep_levels, "1") + "}\n");
    reply(id, {{"after", "deep"}});
  } else if (what == "bom") {
    write_all("\xEF\xBB\xBF{\"id\":\"" + id + "\",\"bom\":true}\n");
    reply(id, {{"after", "bom"}});
  } else if (what == "nul") {
    write_all("{\"id\":\"" + id + "\",\"nul\":true}" + std::string(1, '\0') + "junk\n");
    reply(id, {{"after", "nul"}});
  } else if (what == "spawn_child") {  // a child that keeps this process's pipes open
    reply(id, {{"child", start_sleeper()}});
  } else if (what == "long_junk") {  // a line of "n" bytes that is not JSON, then the reply
    write_all(std::string(request.value("n", std::size_t{0}), 'x') + "\n");
    reply(id, {{"after", "long_junk"}});
  } else if (what == "flood") {  // lines that answer nothing through a 1 MiB pipe, until killed
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    std::string lines;
    for (int i = 0; i < 4096; ++i) lines += "{\"id\":\"nobody\"}\n";
    for (;;) write_all(lines);
  }
}

[[noreturn]] void read_slowly() {
  std::string head;  // the first bytes of the current line
  std::vector<char> buffer(64 << 10);
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n <= 0) std::_Exit(0);
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        if (head.size() < 200) head += buffer[i];
        continue;
      }
      const std::string key = "\"id\":\"";
      const auto at = head.find(key);
      if (at != std::string::npos) {
        const auto start = at + key.size();
        reply(head.substr(start, head.find('"', start) - start), {{"slow", true}});
      }
      head.clear();
    }
    ::usleep(1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = startup_mode();
  const std::string greeting = "{\"shell\":\"fixture-shell\"}\n";
  // Modes that only change the first line; the bridge then answers as usual.
  const std::map<std::string, std::string> first_lines = {
      {"", greeting},
      {"number", "42\n"},
      {"text", "\"hello\"\n"},
      {"array", "[1,\"a\"]\n"},
      {"crlf", "{}\r\n"},
      {"shell_number", "{\"shell\":5}\n"},
      {"empty_line", "\n"},
      {"non_utf8", "\"\xff\"\n"},
      {"bom", "\xEF\xBB\xBF" + greeting},
      {"nul_junk", "{}" + std::string(1, '\0') + "junk\n"},
      {"burst", greeting + "{\"id\":\"r0\",\"burst\":true}\n"},
  };
  if (const auto first = first_lines.find(mode); first != first_lines.end())
    write_all(first->second);
  else if (mode == "deep")
    write_all(nested(deep_levels, "0") + "\n");
  else if (mode == "orphan") {
    start_sleeper();
    return 0;
  } else if (mode == "launcher") {
    ::setenv("MIRTEL_FIXTURE_LAUNCHED", "1", 1);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return 4;
    return 0;
  } else if (mode == "greet_fork") {
    write_all(greeting);
    const pid_t pid = ::fork();
    if (pid < 0) return 4;
    if (pid > 0) std::_Exit(0);
  } else if (mode == "slow_reader") {
    write_all(greeting);
    read_slowly();
  } else if (mode == "junk_stays") {
    write_all("hello\n");
    sleep_forever();
  } else if (mode == "none")
    return 0;
  else if (mode == "no_newline") {
    write_all("{\"shell\":\"tail\"}");
    return 0;
  } else if (mode == "never")
    sleep_forever();
  else if (mode == "deaf") {
    write_all(greeting);
    sleep_forever();
  }

  std::vector<std::string> held;
  std::string line;
  while (std::getline(std::cin, line)) answer(line, argc, argv, held);
  return 0;
}
