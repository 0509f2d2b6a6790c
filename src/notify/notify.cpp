#include "notify/notify.h"

#include <libnotify/notify.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace kms::notify {

namespace {

constexpr const char* kAppName = "Kamvio Media Sync";

bool ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = notify_init(kAppName); });
  return ok;
}

// A click on one notification: the default action the server reports for
// its id, from the unique name that owns the notification service now (a
// signal of the same shape from any other peer on the bus is ignored).
// libnotify's own action callback is not used: against dunst with
// libnotify 0.8.1 and GLib 2.74 it was never called, although the signal
// reached this connection; a direct subscription sees it.
struct Click {
  GDBusConnection* bus = nullptr;
  guint32 id = 0;
  std::string owner;
  std::function<void()> fn;
  guint sub = 0;
  bool ended = false;
};

void onSignal(GDBusConnection*, const char* sender, const char*, const char*, const char* signal, GVariant* params,
              gpointer data) {
  auto* c = static_cast<Click*>(data);
  if (c->ended || !sender || c->owner != sender) return;
  guint32 id = 0;
  bool click = false;
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    const char* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    if (g_strcmp0(action, "default") != 0) return;
    click = true;
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
  } else {
    return;
  }
  if (id != c->id) return;
  // Once clicked or closed the notification is done with: the subscription
  // goes (GDBus frees `c` later, in this context) and nothing more is called.
  c->ended = true;
  auto fn = std::move(c->fn);
  g_dbus_connection_signal_unsubscribe(c->bus, c->sub);
  if (click) fn();
}

// The unique name owning the notification service, empty when none.
std::string serviceOwner(GDBusConnection* bus) {
  GVariant* r =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return "";
  const char* name = nullptr;
  g_variant_get(r, "(&s)", &name);
  std::string out = name ? name : "";
  g_variant_unref(r);
  return out;
}

// Follows the clicks on notification `id` in the calling thread's main context.
void followClicks(guint32 id, std::function<void()> fn) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  auto* c = new Click{.bus = bus, .id = id, .owner = serviceOwner(bus), .fn = std::move(fn)};
  if (c->owner.empty()) {
    g_object_unref(bus);
    delete c;
    return;
  }
  c->sub = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.Notifications", nullptr,
                                              "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                              onSignal, c, [](gpointer data) {
                                                auto* c = static_cast<Click*>(data);
                                                g_object_unref(c->bus);
                                                delete c;
                                              });
}

}  // namespace

Status Send(const Message& m, std::function<void()> onClick) {
  if (!ready()) return Fail(Error("oznámení nelze poslat: služba oznámení není k dispozici"));
  NotifyNotification* n = notify_notification_new(m.Summary.c_str(), m.Body.c_str(), "folder-pictures");
  notify_notification_set_app_name(n, kAppName);
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string("kamvio-media-sync"));
  // Offered so that the server makes a click on the notification report it.
  if (onClick)
    notify_notification_add_action(
        n, "default", "Zobrazit", [](NotifyNotification*, char*, gpointer) {}, nullptr, nullptr);
  GError* err = nullptr;
  const bool shown = notify_notification_show(n, &err);
  std::string why;
  if (err) {
    why = err->message;
    g_error_free(err);
  }
  gint id = 0;
  if (shown) g_object_get(n, "id", &id, nullptr);
  g_object_unref(n);
  if (!shown) return Fail(Errorf("oznámení se nepodařilo poslat: {}", why));
  if (onClick && id > 0) followClicks(static_cast<guint32>(id), std::move(onClick));
  return OK();
}

std::optional<Message> RunEnded(const RunEnd& end) {
  auto grew = [](int before, int after) { return std::max(0, after - before); };
  const int done = grew(end.Before.Done, end.After.Done);
  const int skipped = grew(end.Before.Skipped, end.After.Skipped);
  const int failed = grew(end.Before.Failed, end.After.Failed);
  if (end.Error.empty()) {
    const auto& a = end.After;
    if (done + skipped + failed == 0) return std::nullopt;
    if (a.Pending + a.Waiting + a.Active + a.Hashing > a.Held) return std::nullopt;
  }
  std::string counts = fmt::format("Nahráno: {} · přeskočeno: {} · chyb: {}", done, skipped, failed);
  if (!end.Error.empty()) return Message{"Nahrávání se zastavilo", fmt::format("{}\n{}", end.Error, counts)};
  if (failed > 0) return Message{"Nahrávání skončilo s chybami", counts};
  return Message{"Nahrávání dokončeno", counts};
}

}  // namespace kms::notify
