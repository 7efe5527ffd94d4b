// The debugger's two queues: unbounded first-in first-out channels between the front end and
// the program thread. Sending never blocks; a receive waits until a deadline on the monotonic
// clock. A channel is closed for its receiver once every sender is gone, and for a sender once
// the receiver is gone. Nothing here touches Python: holders drop Python objects themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmor::debugger {

enum class ReceiveStatus { Received, TimedOut, Closed };

template <class T>
class ChannelState {
 public:
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  // False when the receiver is gone; the item is then given back untouched in `item`.
  bool send(T& item) {
    if (!state_) return false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return true;
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      --state_->senders;
    }
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Waits until `deadline` for an item; queued items are delivered before a close is seen.
  ReceiveStatus receive_until(std::chrono::steady_clock::time_point deadline, T* out) {
    if (!state_) return ReceiveStatus::Closed;
    std::unique_lock<std::mutex> lock(state_->mutex);
    const bool ready = state_->ready.wait_until(lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (!state_->items.empty()) {
      *out = std::move(state_->items.front());
      state_->items.pop_front();
      return ReceiveStatus::Received;
    }
    return ready ? ReceiveStatus::Closed : ReceiveStatus::TimedOut;
  }

  // Marks the receiver gone and hands back what was still queued (to be freed by the caller).
  std::deque<T> take_rest() {
    std::deque<T> rest;
    if (!state_) return rest;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->receiver_alive = false;
    rest.swap(state_->items);
    return rest;
  }

  void reset() {
    if (!state_) return;
    std::deque<T> rest = take_rest();
    state_.reset();
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmor::debugger
