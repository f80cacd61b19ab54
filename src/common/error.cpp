/*
 * Builds errors as chains: each wrapper holds a copy of the error inside it, message() joins the
 * texts and is() searches the chain for a sentinel.
 */
#include "common/error.hpp"

namespace corvane {

Error Error::sentinel(std::string message) {
  Error e(std::move(message));
  // is() compares this pointer, so the address is the identity and the 0 means nothing.
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

std::string Error::message() const {
  if (!cause_ || whole_) return message_;
  if (message_.empty()) return cause_->message();
  return message_ + ": " + cause_->message();
}

Error Error::wrapped(std::string context) const {
  Error outer(std::move(context));
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::retold(std::string text) const {
  Error outer(std::move(text));
  outer.cause_ = std::make_shared<const Error>(*this);
  outer.whole_ = true;
  return outer;
}

bool is(const Error& err, const Error& target) {
  // Without this test, two plain errors, neither with an identity, would match.
  if (!target.identity_) return false;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

}  // namespace corvane
