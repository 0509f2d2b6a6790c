/*
 * Puts the in-memory store and the system keychain through one shared sequence of reads, writes
 * and deletes, so that code using either sees the same results and error texts. KMS_KEYRING
 * decides which keychain cases run: the shared sequence needs it set, the unreachable-bus case
 * needs it unset. The cases share the process environment, so each keychain case sets or clears
 * KAMVIO_TOKEN before it makes its store; a leftover value would answer reads in place of the
 * keychain.
 */
#include "secret/store.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kms::secret {
namespace {

// The same behaviour is required of the in-memory store and of the keychain.
void ExerciseStore(Store& s) {
  const std::string key = "https://kamvio.example:8443";
  auto missing = s.Get(key + "#nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Text(), "token pro tento server není uložený — přihlas se");

  ASSERT_TRUE(s.Set(key, "kód-1"));
  ASSERT_TRUE(s.Set(key + "#supplier", "dodavatel"));
  EXPECT_EQ(s.Get(key).value(), "kód-1");
  ASSERT_TRUE(s.Set(key, "kód-2"));  // replaces
  EXPECT_EQ(s.Get(key).value(), "kód-2");
  EXPECT_EQ(s.Get(key + "#supplier").value(), "dodavatel");

  // One byte over the limit is refused and the old value stays, so key still reads kód-2. Exactly
  // kMaxValueBytes is accepted, which makes the limit inclusive.
  std::string big(kMaxValueBytes + 1, 'x');
  auto too_big = s.Set(key, big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Text(), "data passed to Set was too big");
  EXPECT_EQ(s.Get(key).value(), "kód-2");
  EXPECT_TRUE(s.Set("exact", std::string(kMaxValueBytes, 'y')));
  EXPECT_EQ(s.Get("exact").value().size(), kMaxValueBytes);

  // Removing key must leave its "#supplier" neighbour alone: names are matched whole, not by
  // prefix.
  ASSERT_TRUE(s.Delete(key));
  EXPECT_TRUE(Is(s.Get(key).error(), ErrNotFound));
  EXPECT_TRUE(s.Delete(key));  // missing is no error
  EXPECT_EQ(s.Get(key + "#supplier").value(), "dodavatel");
  ASSERT_TRUE(s.Delete(key + "#supplier"));
  ASSERT_TRUE(s.Delete("exact"));
}

TEST(MemoryStore, Behaviour) {
  MemoryStore m;
  ExerciseStore(m);
}

TEST(Keychain, AgainstSecretService) {
  if (!std::getenv("KMS_KEYRING")) GTEST_SKIP() << "runs only inside with_keyring.sh (a private gnome-keyring)";
  unsetenv("KAMVIO_TOKEN");
  auto k = NewKeychain();
  ExerciseStore(*k);
}

TEST(Keychain, TokenOverrideAnswersEveryKey) {
  setenv("KAMVIO_TOKEN", "z-prostredi", 1);
  auto k = NewKeychain();
  EXPECT_EQ(k->Get("https://a.example").value(), "z-prostredi");
  EXPECT_EQ(k->Get("sso|https://b.example").value(), "z-prostredi");
  unsetenv("KAMVIO_TOKEN");
}

TEST(Keychain, UnreachableServiceIsAClearError) {
  if (std::getenv("KMS_KEYRING")) GTEST_SKIP() << "a Secret Service is running here";
  unsetenv("KAMVIO_TOKEN");
  // No session bus: every call fails with a readable error, not a crash.
  std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kms-bus", 1);
  auto k = NewKeychain();
  auto g = k->Get("x");
  ASSERT_FALSE(g);
  // A failed connection must not look like a missing entry, or a caller would take an outage for a
  // user who has not signed in.
  EXPECT_FALSE(Is(g.error(), ErrNotFound));
  EXPECT_NE(g.error().Text().find("není dostupné"), std::string::npos) << g.error().Text();
  EXPECT_FALSE(k->Set("x", "y"));
  EXPECT_FALSE(k->Delete("x"));
  if (saved.empty())
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

}  // namespace
}  // namespace kms::secret
