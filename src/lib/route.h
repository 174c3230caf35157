// Building blocks of the command routes: argument taking, state lookup, detached tasks.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/app.h"
#include "base/command.h"
#include "lib/args.h"

namespace mirtel {

// A route takes the call by reference: a task moves it into itself, a command run in place
// leaves it, and the dispatcher frees what is left of a large body off the main thread.
struct Route {
  std::string_view name;
  void (*run)(App& app, CommandCall& call);
};

std::span<const Route> folder_routes();
std::span<const Route> agent_routes();
std::span<const Route> awake_routes();

namespace route {

template <class T>
Outcome<T> take_one(CommandBody& body, std::string_view command, std::string_view key);
template <>
inline Outcome<std::string> take_one(CommandBody& b, std::string_view c, std::string_view k) {
  return args::text(b, c, k);
}
template <>
inline Outcome<std::optional<std::string>> take_one(CommandBody& b, std::string_view c, std::string_view k) {
  return args::optional_text(b, c, k);
}
template <>
inline Outcome<std::vector<std::string>> take_one(CommandBody& b, std::string_view c, std::string_view k) {
  return args::text_array(b, c, k);
}
template <>
inline Outcome<bool> take_one(CommandBody& b, std::string_view c, std::string_view k) {
  return args::boolean(b, c, k);
}
template <>
inline Outcome<nlohmann::json> take_one(CommandBody& b, std::string_view c, std::string_view k) {
  return args::any(b, c, k);
}

template <class... T, std::size_t... I>
Outcome<std::tuple<T...>> take_impl(CommandBody& body, std::string_view command,
                                    const std::array<std::string_view, sizeof...(T)>& keys,
                                    std::index_sequence<I...>) {
  std::optional<Failure> failure;
  std::tuple<std::optional<T>...> taken;
  (
      [&] {
        if (failure) return;
        auto value = take_one<T>(body, command, keys[I]);
        if (value) {
          std::get<I>(taken) = std::move(value).value();
        } else {
          failure = value.failure();
        }
      }(),
      ...);
  if (failure) return *failure;
  return std::tuple<T...>(std::move(*std::get<I>(taken))...);
}

// Takes the arguments one by one, in order; the first missing or mistyped one fails.
template <class... T>
Outcome<std::tuple<T...>> take(CommandBody& body, std::string_view command,
                               const std::array<std::string_view, sizeof...(T)>& keys) {
  return take_impl<T...>(body, command, keys, std::index_sequence_for<T...>{});
}

// The kept state of type T, or a failure naming the state and the command.
template <class T>
Outcome<T*> state(App& app, std::string_view command, std::string_view state_name) {
  if (T* s = app.states().template get<T>()) return s;
  return fail("command " + std::string(command) + ": state " + std::string(state_name) + " is not managed");
}

// The first failure among the outcomes, in order.
template <class... O>
std::optional<Failure> first_failure(const O&... outcomes) {
  std::optional<Failure> found;
  ((found || outcomes ? void() : void(found = outcomes.failure())), ...);
  return found;
}

// Answers the call with the first failure among the outcomes; true when there was one.
template <class... O>
bool refused(CommandCall& call, const O&... outcomes) {
  auto failure = first_failure(outcomes...);
  if (failure) call.answer.send(CommandResult::failure(std::move(failure->text)));
  return failure.has_value();
}

template <class Make>
asio::awaitable<void> run_task(App& app, CommandCall call, Make make) {
  std::optional<CommandResult> result;
  try {
    result = co_await make(app, call);
  } catch (const std::exception& e) {
    result = CommandResult::failure(e.what());
  }
  call.answer.send(std::move(*result));
}

// Starts the command as a detached task on the runtime; make(app, call) takes the arguments
// and runs the body there.
template <class Make>
void spawn(App& app, CommandCall call, Make make) {
  app.runtime().spawn_detached(run_task(app, std::move(call), std::move(make)));
}

}  // namespace route
}  // namespace mirtel
