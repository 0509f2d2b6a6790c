/*
 * Checks that an Error passed to Errorf stays reachable as a cause, that Is finds it by identity
 * and As by payload type at any tested depth, and that TRY hands a failure on to the caller.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kms {
namespace {

const Error ErrTestSentinel = Error::Sentinel("nic tu není");

struct Payload {
  int status;
};

Status FailsWith(Error e) { return Fail(std::move(e)); }

// TRY either yields the value or returns the error from this function, so the doubling is reached
// only on success: 21 gives 42.
Result<int> Twice(Result<int> in) {
  int v = TRY(in);
  return v * 2;
}

Status Chain(Status in) {
  TRY(in);
  return OK();
}

TEST(Error, WrapKeepsCauseThroughDepth) {
  Error inner = Errorf("položka {} chybí: {}", "abc", ErrTestSentinel);
  Error mid = Errorf("načtení: {}", inner);
  Error outer = Errorf("spuštění: {}", mid);
  EXPECT_EQ(outer.Text(), "spuštění: načtení: položka abc chybí: nic tu není");
  EXPECT_TRUE(Is(outer, ErrTestSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, ErrCanceled));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error("nic tu není"), ErrTestSentinel));
}

TEST(Error, TextOnlyFormattingDoesNotWrap) {
  // Text() passes a plain string, so the message reads the same but no link to the sentinel is
  // kept.
  Error e = Errorf("selhalo: {}", ErrTestSentinel.Text());
  EXPECT_EQ(e.Text(), "selhalo: nic tu není");
  EXPECT_FALSE(Is(e, ErrTestSentinel));
}

TEST(Error, PayloadFoundThroughWrapping) {
  Error api = Error::WithPayload("HTTP 503", Payload{503}, ErrTestSentinel);
  Error outer = Errorf("nahrání: {}", api);
  const Payload* p = As<Payload>(outer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 503);
  EXPECT_TRUE(Is(outer, ErrTestSentinel));
  // No error in the chain carries an int, so the search ends in null.
  EXPECT_EQ(As<int>(outer), nullptr);
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(Twice(21).value(), 42);
  auto r = Twice(Fail(ErrTestSentinel));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTestSentinel));
  EXPECT_TRUE(Chain(OK()));
  EXPECT_FALSE(Chain(FailsWith(Error("x"))));
}

}  // namespace
}  // namespace kms
