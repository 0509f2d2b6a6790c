// System: logind, UPower and NetworkManager over a private connection to the
// system bus, with a GLib main context on a thread of its own for signals.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "power/power.h"

namespace kms::power {

namespace {

constexpr int kCallMS = 3000;  // no bus call of ours waits longer
constexpr const char* kNM = "org.freedesktop.NetworkManager";
constexpr const char* kNMPath = "/org/freedesktop/NetworkManager";
constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kDisplay = "/org/freedesktop/UPower/devices/DisplayDevice";
constexpr const char* kDevice = "org.freedesktop.UPower.Device";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";

// NetworkManager's NMMetered: 1 yes, 3 guess yes are metered; 2 no, 4 guess
// no and 0 unknown are not (as GIO's network monitor reads it).
bool meteredValue(guint32 v) { return v == 1 || v == 3; }

}  // namespace

void Inhibitor::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Inhibitor& Inhibitor::operator=(Inhibitor&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

struct System::State {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;  // null when no bus answered
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;            // mu
  // Held while the callback runs, so that replacing or removing it waits
  // for a call in progress: after OnChange(nullptr) nothing calls the old one.
  std::mutex changeMu;
  std::function<void()> change;  // changeMu

  ~State() {
    if (conn) g_object_unref(conn);
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
  }

  void fire() {
    std::lock_guard lk(changeMu);
    if (change) change();
  }

  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer self) {
    static_cast<State*>(self)->fire();
  }

  // The connection to `addr`, or null; a bus that accepts the socket but
  // never answers is given up after kCallMS (a connect of its own has no
  // time limit), so the service starts without it.
  GDBusConnection* connect(const std::string& addr) {
    struct pending {
      GDBusConnection* conn = nullptr;
      bool done = false;
    } p;
    GCancellable* cancel = g_cancellable_new();
    g_dbus_connection_new_for_address(
        addr.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        [](GObject*, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<pending*>(data);
          p->conn = g_dbus_connection_new_for_address_finish(res, nullptr);
          p->done = true;
        },
        &p);
    GSource* timer = g_timeout_source_new(kCallMS);
    g_source_set_callback(
        timer,
        [](gpointer c) -> gboolean {
          g_cancellable_cancel(G_CANCELLABLE(c));
          return G_SOURCE_REMOVE;
        },
        cancel, nullptr);
    g_source_attach(timer, ctx);
    // The answer comes to this thread's context (pushed by run).
    while (!p.done) g_main_context_iteration(ctx, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancel);
    return p.conn;
  }

  // Connects and subscribes on the loop's thread, so signals are delivered
  // to its context; then runs the loop until the destructor quits it.
  void run(const std::string& address) {
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    std::string addr = address;
    if (addr.empty()) {
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
      if (a) {
        addr = a;
        g_free(a);
      }
      g_clear_error(&err);
    }
    if (!addr.empty()) conn = connect(addr);
    if (conn) {
      g_dbus_connection_set_exit_on_close(conn, FALSE);
      // Metered and the battery change through PropertiesChanged; a service
      // that starts or stops changes its owner.
      g_dbus_connection_signal_subscribe(conn, kNM, kProps, "PropertiesChanged", kNMPath, kNM,
                                         G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
      g_dbus_connection_signal_subscribe(conn, kUPower, kProps, "PropertiesChanged", kDisplay, kDevice,
                                         G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
      g_dbus_connection_signal_subscribe(conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                         "/org/freedesktop/DBus", kNM, G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
                                         onSignal, this, nullptr);
      g_dbus_connection_signal_subscribe(conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                         "/org/freedesktop/DBus", kUPower, G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
                                         onSignal, this, nullptr);
    }
    {
      std::lock_guard lk(mu);
      ready = true;
    }
    cv.notify_all();
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  }

  // A property read; null (and no error) when the service or the property is missing.
  GVariant* get(const char* service, const char* path, const char* iface, const char* name) {
    if (!conn) return nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn, service, path, kProps, "Get", g_variant_new("(ss)", iface, name),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMS,
                                              nullptr, nullptr);
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
};

std::unique_ptr<System> System::Open(const std::string& address) {
  std::unique_ptr<System> s(new System());
  s->st_ = std::make_shared<State>();
  State* st = s->st_.get();
  st->ctx = g_main_context_new();
  st->loop = g_main_loop_new(st->ctx, FALSE);
  s->loop_ = std::jthread([st, address] { st->run(address); });
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->ready; });
  return s;
}

System::~System() {
  OnChange(nullptr);
  if (st_) {
    // The loop may not have begun to run yet: quitting from inside its own
    // context makes sure the quit is seen.
    g_main_context_invoke(
        st_->ctx,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        st_->loop);
  }
  if (loop_.joinable()) loop_.join();
  if (st_ && st_->conn) g_dbus_connection_close_sync(st_->conn, nullptr, nullptr);
}

void System::OnChange(std::function<void()> fn) {
  std::lock_guard lk(st_->changeMu);
  st_->change = std::move(fn);
}

Result<Inhibitor> System::Inhibit(const std::string& who, const std::string& why) {
  if (!st_->conn) return Fail(Error(kErrNoLogin));
  GError* err = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      st_->conn, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMS, nullptr, &fds, nullptr, &err);
  if (!r) {
    std::string text = kErrNoLogin;
    // A login manager that is there but refuses says why.
    if (err && !g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) &&
        !g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      g_dbus_error_strip_remote_error(err);
      text += std::string(" (") + err->message + ")";
    }
    g_clear_error(&err);
    if (fds) g_object_unref(fds);
    return Fail(Error(text));
  }
  gint32 index = -1;
  g_variant_get(r, "(h)", &index);
  g_variant_unref(r);
  int fd = -1;
  if (fds) {
    fd = g_unix_fd_list_get(fds, index, &err);  // a duplicate; the list closes its own
    g_clear_error(&err);
    g_object_unref(fds);
  }
  if (fd < 0) return Fail(Error(kErrNoLogin));
  return Inhibitor(fd);
}

std::optional<power::Battery> System::Battery() {
  GVariant* present = st_->get(kUPower, kDisplay, kDevice, "IsPresent");
  GVariant* type = st_->get(kUPower, kDisplay, kDevice, "Type");
  GVariant* pct = st_->get(kUPower, kDisplay, kDevice, "Percentage");
  GVariant* state = st_->get(kUPower, kDisplay, kDevice, "State");
  std::optional<power::Battery> out;
  // Type 2 is a battery; a display device without one reports 0.
  if (present && type && pct && state && g_variant_is_of_type(present, G_VARIANT_TYPE_BOOLEAN) &&
      g_variant_get_boolean(present) && g_variant_is_of_type(type, G_VARIANT_TYPE_UINT32) &&
      g_variant_get_uint32(type) == 2 && g_variant_is_of_type(pct, G_VARIANT_TYPE_DOUBLE) &&
      g_variant_is_of_type(state, G_VARIANT_TYPE_UINT32)) {
    const guint32 s = g_variant_get_uint32(state);
    out = power::Battery{.Percent = g_variant_get_double(pct), .Discharging = s == 2 || s == 6};
  }
  for (GVariant* v : {present, type, pct, state})
    if (v) g_variant_unref(v);
  return out;
}

std::optional<bool> System::Metered() {
  GVariant* v = st_->get(kNM, kNMPath, kNM, "Metered");
  if (!v) return std::nullopt;
  std::optional<bool> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = meteredValue(g_variant_get_uint32(v));
  g_variant_unref(v);
  return out;
}

}  // namespace kms::power
