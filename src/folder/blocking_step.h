// Runs a step of file work on the runtime's blocking pool and hands back its outcome.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/app.h"

namespace mirtel {

// The pool passes results through default-constructed slots, which an Outcome has not;
// an optional carries it across. An exception from fn reaches the caller.
template <class F>
auto run_blocking_step(App& app, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto step = [f = std::move(fn)]() mutable { return std::optional<R>(f()); };
  std::optional<R> result = co_await app.runtime().run_blocking(std::move(step));
  co_return std::move(*result);
}

}  // namespace mirtel
