// Mutual exclusion per key, with an entry only while someone holds or awaits it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace mirtel {

class KeyedLocks {
 public:
  class Guard {
   public:
    Guard(KeyedLocks& owner, std::string key);
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    KeyedLocks& owner_;
    std::string key_;
    std::mutex* mutex_;
  };

 private:
  struct Slot {
    std::mutex mutex;
    std::size_t users = 0;
  };
  std::mutex table_mutex_;
  std::unordered_map<std::string, std::unique_ptr<Slot>> slots_;
};

}  // namespace mirtel
