// Runs an awaitable on the fake application's runtime and waits for its result.
#pragma once

#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "base/app.h"

namespace mirtel::testing {

template <class T>
T run_task(App& app, asio::awaitable<T> task) {
  // The future's slot must be default-constructible; Outcome is not.
  auto future = asio::co_spawn(
      app.runtime().executor(),
      [task = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(task);
      },
      asio::use_future);
  return std::move(*future.get());
}

}  // namespace mirtel::testing
