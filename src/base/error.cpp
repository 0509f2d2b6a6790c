/*
 * Builds the immutable nodes behind Error and compares errors by node address, so separately built
 * errors with equal texts do not match.
 */
#include "base/error.h"

namespace kms {

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

Error Error::Sentinel(std::string text) { return Error(std::move(text)); }

Error Error::Wrap(std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  // The cause gets its own shared Error, so the chain outlives the caller's object.
  n->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

}  // namespace kms
