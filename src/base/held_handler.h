// A suspended asynchronous operation's completion handler, kept type-erased until it is
// completed from another thread. Completion is posted to the handler's own executor, so the
// completing thread never runs the waiting coroutine itself.
#pragma once

#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/post.hpp>

namespace mirtel {

template <class... Args>
class HeldHandler {
 public:
  virtual ~HeldHandler() = default;
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
class HeldHandlerOf final : public HeldHandler<Args...> {
 public:
  explicit HeldHandlerOf(Handler handler) : handler_(std::move(handler)) {}
  void complete(Args... args) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [h = std::move(handler_), ... args = std::move(args)]() mutable {
      std::move(h)(std::move(args)...);
    });
  }

 private:
  Handler handler_;
};

template <class... Args, class Handler>
std::unique_ptr<HeldHandler<Args...>> hold_handler(Handler handler) {
  return std::make_unique<HeldHandlerOf<Handler, Args...>>(std::move(handler));
}

}  // namespace mirtel
