/*
 * Guard counts itself as a user of its key's slot under table_mutex_ and then waits on the slot's
 * mutex outside that lock, so that other keys are not blocked. The last user to leave erases the
 * slot.
 */
#include "folder/target_locks.h"

namespace mirtel {

KeyedLocks::Guard::Guard(KeyedLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
  {
    std::lock_guard lock(owner_.table_mutex_);
    auto& slot = owner_.slots_[key_];
    if (!slot) slot = std::make_unique<Slot>();
    ++slot->users;
    mutex_ = &slot->mutex;
  }
  mutex_->lock();
}

KeyedLocks::Guard::~Guard() {
  mutex_->unlock();
  std::lock_guard lock(owner_.table_mutex_);
  auto it = owner_.slots_.find(key_);
  if (--it->second->users == 0) owner_.slots_.erase(it);
}

}  // namespace mirtel
