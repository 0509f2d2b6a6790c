// Errors as values.
//
// An Error carries its final text (shown to the user unchanged), an optional
// sentinel identity, an optional typed payload and an optional cause. Wrapping
// ("%w") embeds the cause's text in the new text and keeps the cause reachable:
// Is() and As<T>() look through any depth of wrapping.
//
// Errors are cheap to copy (one shared pointer) and immutable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace kms {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);

  // A sentinel: an error whose identity (not its text) is what Is() compares.
  // Declare sentinels once, e.g. `inline const Error ErrNotQueued = Error::Sentinel("...")`.
  static Error Sentinel(std::string text);

  // An error with `text` whose cause is `cause` (the text should already
  // contain the cause's text where the message format says "%w").
  static Error Wrap(std::string text, Error cause);

  // An error with `text` that carries a typed payload, found again by As<T>().
  // `cause` (optional) is what the payload's own Unwrap would give.
  template <class T>
  static Error WithPayload(std::string text, T payload);
  template <class T>
  static Error WithPayload(std::string text, T payload, Error cause);

  const std::string& Text() const { return node_->text; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error is `target` (same sentinel or same error value) or
  // wraps it at any depth.
  bool Is(const Error& target) const;

  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* As() const;

  // Same error value (identity, not text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
template <class T>
const T* As(const Error& err) {
  return err.template As<T>();
}

// Result<T> is a value or an Error; Status is Result<void>.
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status OK() { return {}; }

namespace detail {
template <class T>
struct IsError : std::false_type {};
template <>
struct IsError<Error> : std::true_type {};

template <class... Args>
const Error* FirstError(const Args&... args) {
  const Error* found = nullptr;
  auto pick = [&](const auto& a) {
    if constexpr (IsError<std::decay_t<decltype(a)>>::value) {
      if (!found) found = &a;
    }
  };
  (pick(args), ...);
  return found;
}
}  // namespace detail

// Errorf formats with {fmt} syntax. An Error argument prints as its text and
// the first Error argument becomes the cause (Go's "%w"). To print an error
// without wrapping it, pass err.Text().
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (const Error* cause = detail::FirstError(args...)) return Error::Wrap(std::move(text), *cause);
  return Error(std::move(text));
}

// The error of a cancelled context and of an exceeded deadline.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// ---- implementation of the templates ----

template <class T>
Error Error::WithPayload(std::string text, T payload) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->payload = std::make_shared<const T>(std::move(payload));
  n->payload_type = &typeid(T);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

template <class T>
Error Error::WithPayload(std::string text, T payload, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->payload = std::make_shared<const T>(std::move(payload));
  n->payload_type = &typeid(T);
  n->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

template <class T>
const T* Error::As() const {
  for (const Error* e = this; e; e = e->Cause()) {
    if (e->node_->payload_type && *e->node_->payload_type == typeid(T))
      return static_cast<const T*>(e->node_->payload.get());
  }
  return nullptr;
}

}  // namespace kms

template <>
struct fmt::formatter<kms::Error> : fmt::formatter<std::string_view> {
  auto format(const kms::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

// TRY(expr): evaluates a Result/Status; on failure returns its error from the
// enclosing function (which must return a Result/Status), else yields the value.
#define KMS_TRY_CAT2(a, b) a##b
#define KMS_TRY_CAT(a, b) KMS_TRY_CAT2(a, b)
#define TRY(...)                                                                                                    \
  ({                                                                                                                \
    auto KMS_TRY_CAT(_try_r, __LINE__) = (__VA_ARGS__);                                                             \
    if (!KMS_TRY_CAT(_try_r, __LINE__)) return ::std::unexpected(std::move(KMS_TRY_CAT(_try_r, __LINE__)).error()); \
    std::move(KMS_TRY_CAT(_try_r, __LINE__)).value();                                                               \
  })
