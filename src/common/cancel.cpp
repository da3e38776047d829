#include "common/cancel.hpp"

namespace lunvar {

CancelToken::CancelToken() : node_(std::make_shared<Node>()) {}

CancelToken CancelToken::Child() const {
  CancelToken child;
  std::function<void()> cancel = [source = child.node_->source]() mutable {
    source.request_stop();
  };
  child.node_->link.emplace(node_->source.get_token(), std::move(cancel));
  return child;
}

CancelRegistration CancelToken::OnCancel(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(node_->source.get_token(),
                                                                     std::move(fn));
}

}  // namespace lunvar
