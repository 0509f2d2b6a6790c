// The test's side of the private system bus of with_dbusmock.sh: what the
// mocked logind holds and the controls of the mocked UPower and
// NetworkManager. No locking: one test thread uses it.
#pragma once

#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace kms::testing {

inline bool haveMocks() { return std::getenv("KMS_DBUSMOCK") != nullptr; }

// The test's own view of the mocks: what logind holds, and the mocks'
// controls (a property set emits PropertiesChanged as the services do).
class mocks {
 public:
  mocks() {
    gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    conn_ = g_dbus_connection_new_for_address_sync(
        addr, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(addr);
  }
  ~mocks() {
    if (conn_) g_object_unref(conn_);
  }

  // The inhibitors logind lists: what, who, why, mode.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> inhibitors() {
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> out;
    GVariant* r = call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                       "ListInhibitors", nullptr);
    if (!r) return out;
    GVariantIter* it = nullptr;
    g_variant_get(r, "(a(ssssuu))", &it);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    while (g_variant_iter_loop(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
      out.emplace_back(what, who, why, mode);
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
  }

  // NetworkManager's Metered: 1 yes, 2 no (added on first use, as the template lacks it).
  void setMetered(guint32 v) {
    // The mock lives through the whole suite: the property is added by the first test that sets it.
    GVariant* r = g_dbus_connection_call_sync(conn_, kNM, kNMPath, "org.freedesktop.DBus.Properties", "Set",
                                              g_variant_new("(ssv)", kNM, "Metered", g_variant_new_uint32(v)),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      g_variant_unref(r);
      return;
    }
    // Added, then set, so that the change is signalled as NetworkManager signals it.
    unref(call(kNM, kNMPath, "org.freedesktop.DBus.Mock", "AddProperty",
               g_variant_new("(ssv)", kNM, "Metered", g_variant_new_uint32(0))));
    unref(call(kNM, kNMPath, "org.freedesktop.DBus.Properties", "Set",
               g_variant_new("(ssv)", kNM, "Metered", g_variant_new_uint32(v))));
  }

  // UPower's display device: a battery at `percent`, state 2 (discharging) or 1 (charging).
  void setBattery(double percent, bool discharging) {
    unref(call("org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.DBus.Mock", "SetupDisplayDevice",
               g_variant_new("(uuddddxxbsu)", 2u, discharging ? 2u : 1u, percent, 10.0, 100.0, 5.0, (gint64)600,
                             (gint64)0, TRUE, "battery", 1u)));
  }

 private:
  static constexpr const char* kNM = "org.freedesktop.NetworkManager";
  static constexpr const char* kNMPath = "/org/freedesktop/NetworkManager";
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, &err);
    EXPECT_TRUE(r) << method << ": " << (err ? err->message : "");
    g_clear_error(&err);
    return r;
  }
  static void unref(GVariant* v) {
    if (v) g_variant_unref(v);
  }
  GDBusConnection* conn_ = nullptr;
};

}  // namespace kms::testing
