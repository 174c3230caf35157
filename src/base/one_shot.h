// The one-shot way an answer reaches the one party that waits for it. The handler runs on the
// thread that sends, so it must not block; a sender is used by one thread at a time.
#pragma once

#include <functional>
#include <utility>

namespace mirtel {

// Only the first value sent reaches the handler. A sender that goes without sending sends an
// empty value (T{}), so the handler always hears exactly once.
template <class T>
class OneShotSender {
 public:
  using Handler = std::function<void(T)>;

  explicit OneShotSender(Handler handler) : handler_(std::move(handler)) {}
  OneShotSender(OneShotSender&& other) noexcept : handler_(std::exchange(other.handler_, nullptr)) {}
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      send({});
      handler_ = std::exchange(other.handler_, nullptr);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { send({}); }

  void send(T value) {
    if (auto handler = std::exchange(handler_, nullptr)) handler(std::move(value));
  }

 private:
  Handler handler_;
};

}  // namespace mirtel
