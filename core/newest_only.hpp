#pragma once
// Work of which only the newest start counts (a find typed on, letter by letter): each start
// takes a ticket, and a ticket is dropped as soon as a newer one of the same gate is taken.
// Any thread may take or test a ticket.
#include <atomic>
#include <cstdint>
#include <memory>

namespace orv {

class NewestOnly {
 public:
  class Ticket {
   public:
    Ticket() = default;
    // True once a newer ticket of the same gate was taken.
    bool dropped() const { return newest_ && newest_->load(std::memory_order_relaxed) != number_; }

   private:
    friend class NewestOnly;
    Ticket(std::shared_ptr<const std::atomic<std::uint64_t>> newest, std::uint64_t number)
        : newest_(std::move(newest)), number_(number) {}
    std::shared_ptr<const std::atomic<std::uint64_t>> newest_;
    std::uint64_t number_ = 0;
  };

  Ticket take() { return Ticket(newest_, newest_->fetch_add(1, std::memory_order_relaxed) + 1); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> newest_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace orv
