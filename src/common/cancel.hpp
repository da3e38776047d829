// Cancellation tokens with parent/child links. Cancelling a token cancels all
// of its descendants and runs the callbacks registered on them. Built on
// std::stop_source, whose callbacks are race-free against deregistration.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace lunvar {

// Deregisters its callback when destroyed; waits for it if it is running elsewhere.
using CancelRegistration = std::unique_ptr<std::stop_callback<std::function<void()>>>;

class CancelToken {
 public:
  // A new root token, cancelled only by Cancel().
  CancelToken();

  // A new token that is cancelled when this one is, and can be cancelled alone.
  CancelToken Child() const;

  void Cancel() const { node_->source.request_stop(); }
  bool Cancelled() const { return node_->source.stop_requested(); }

  // Runs `fn` once when the token is cancelled, at once (on this thread) if it
  // already is. The callback must be short and must not block.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  std::stop_token StopToken() const { return node_->source.get_token(); }

 private:
  struct Node {
    std::stop_source source;
    // Keeps the link to the parent; gone with the node, so parents never
    // accumulate callbacks of children that have ended.
    std::optional<std::stop_callback<std::function<void()>>> link;
  };
  std::shared_ptr<Node> node_;
};

}  // namespace lunvar
