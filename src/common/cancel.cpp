/*
 * Runs and withdraws cancellation callbacks over a mutex-guarded node that a token shares with its
 * copies and registrations. Cancelling sets the flag, wakes sleepers and drains the callback map,
 * releasing the lock around each call. A child hangs on its parent by an ordinary callback, so a
 * cancellation walks down the tree through the same loop. The running id and its thread tell a
 * deregistration whether it has to wait.
 */
#include "common/cancel.hpp"

namespace lunvar {

using cancel_detail::Node;

namespace {

void CancelNode(Node& node) {
  std::unique_lock lock(node.mu);
  if (node.cancelled) return;
  node.cancelled = true;
  node.changed.notify_all();
  while (!node.callbacks.empty()) {
    // Takes begin() afresh on each turn, because other threads may erase entries while the lock is
    // released; ids only grow, so this is registration order.
    auto first = node.callbacks.begin();
    node.running = first->first;
    node.runner = std::this_thread::get_id();
    {
      std::function<void()> fn = std::move(first->second);
      node.callbacks.erase(first);
      lock.unlock();
      fn();
    }  // what it holds goes outside the lock too
    lock.lock();
    node.running = 0;
    node.changed.notify_all();
  }
}

}  // namespace

CancelRegistration::CancelRegistration(std::shared_ptr<Node> node, uint64_t id)
    : node_(std::move(node)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : node_(std::move(other.node_)), id_(other.id_) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    node_ = std::move(other.node_);
    id_ = other.id_;
  }
  return *this;
}

void CancelRegistration::reset() {
  if (!node_) return;
  std::shared_ptr<Node> node = std::move(node_);
  std::function<void()> dropped;  // destroyed once the lock is released
  std::unique_lock lock(node->mu);
  // A callback still queued is removed and will not run. One that has finished, or that is
  // resetting its own registration, falls through both branches: waiting for itself would
  // deadlock.
  if (auto it = node->callbacks.find(id_); it != node->callbacks.end()) {
    dropped = std::move(it->second);
    node->callbacks.erase(it);
  } else if (node->running == id_ && node->runner != std::this_thread::get_id()) {
    node->changed.wait(lock, [&] { return node->running != id_; });
  }
}

CancelToken::CancelToken() : node_(std::make_shared<Node>()) {}

CancelToken CancelToken::Child() const {
  CancelToken child;
  // Weak: the parent's callback must not keep an ended child alive.
  std::weak_ptr<Node> weak = child.node_;
  child.node_->link = OnCancel([weak] {
    if (auto node = weak.lock()) CancelNode(*node);
  });
  return child;
}

void CancelToken::Cancel() const {
  CancelNode(*node_);
}

bool CancelToken::Cancelled() const {
  return node_->cancelled;
}

CancelRegistration CancelToken::OnCancel(std::function<void()> fn) const {
  std::unique_lock lock(node_->mu);
  if (node_->cancelled) {
    // Unlocked first so that `fn` may use this token again, as the mutex is not recursive.
    lock.unlock();
    fn();
    return {};
  }
  const uint64_t id = node_->nextId++;
  node_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(node_, id);
}

bool CancelToken::SleepUntil(Clock::time_point deadline) const {
  std::unique_lock lock(node_->mu);
  node_->changed.wait_until(lock, deadline, [&] { return node_->cancelled.load(); });
  return !node_->cancelled;
}

}  // namespace lunvar
