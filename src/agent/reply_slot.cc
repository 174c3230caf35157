#include "agent/reply_slot.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

namespace mirtel {

namespace detail {
void ReplySlotState::deliver(BridgeReply reply) {
  std::unique_ptr<HeldHandler<BridgeReply>> w;
  {
    std::lock_guard lock(mutex);
    if (!waiter) {
      value = std::move(reply);
      return;
    }
    w = std::move(waiter);
  }
  w->complete(std::move(reply));
}
}  // namespace detail

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    if (state_) state_->deliver(BridgeReply{});
    state_ = std::move(other.state_);
  }
  return *this;
}

ReplySender::~ReplySender() {
  if (state_) state_->deliver(BridgeReply{});
}

void ReplySender::send(BridgeReply reply) {
  if (auto state = std::exchange(state_, nullptr)) state->deliver(std::move(reply));
}

namespace {
// A coroutine of its own that owns the state, so the receiver may go before it runs.
// The initiation captures a plain pointer (the parameter keeps the state alive): GCC 12
// destroys some temporaries of a co_await expression twice.
asio::awaitable<BridgeReply> wait_on(std::shared_ptr<detail::ReplySlotState> owner) {
  detail::ReplySlotState* state = owner.get();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(BridgeReply)>(
      [state](auto handler) {
        std::unique_lock lock(state->mutex);
        auto held = hold_handler<BridgeReply>(std::move(handler));
        if (state->value) {
          BridgeReply ready = std::move(*state->value);
          state->value.reset();
          lock.unlock();
          held->complete(std::move(ready));
          return;
        }
        state->waiter = std::move(held);
      },
      asio::use_awaitable);
}
}  // namespace

asio::awaitable<BridgeReply> ReplyReceiver::wait() const { return wait_on(state_); }

std::pair<ReplySender, ReplyReceiver> make_reply_slot() {
  auto state = std::make_shared<detail::ReplySlotState>();
  return {ReplySender(state), ReplyReceiver(state)};
}

}  // namespace mirtel
