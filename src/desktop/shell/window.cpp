// The GTK 3 window with a WebKitGTK web view showing the page.
//
// The page is served from the compiled-in files under kms://app/; nothing
// else may load or be navigated to. The page reaches the program through the
// script message handler "kms", whose replies complete the page's promises:
//   {"op":"call","method":M,"args":[...]}  runs a bound method on a worker
//   {"op":"open","url":U}                  opens a web address in the browser
//   {"op":"clipboard","text":T}            puts a text on the clipboard
// Events reach the page by evaluating window.__kmsEvent(name, value).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "desktop/shell/pool.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/window_util.h"

namespace kms::shell {

namespace {

constexpr const char* kScheme = "kms";  // the scheme of kAppOrigin

// Security headers of every page file: only the page's own files, no network.
constexpr const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The thread that builds the window and runs its main loop; set by Build,
// before any worker task is queued.
std::thread::id uiThread;

// Runs `fn` on the UI thread (at once when called there). From any other
// thread it is queued on the default main context: g_main_context_invoke
// would run it on the calling thread while nobody owns the context yet (before
// gtk_main starts), so a worker could call GTK beside the main thread showing
// the window.
void OnUI(std::function<void()> fn) {
  if (std::this_thread::get_id() == uiThread) {
    fn();
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

class Window final : public Host {
 public:
  Window(const WindowOptions& opts, const Bindings& bindings) : opt_(opts), bindings_(bindings), pool_(opts.workers) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }

  Status Build();
  void Run(const Hooks& hooks);

  // Host
  Context Ctx() const override { return ctx_; }
  void Emit(std::string_view name, const Json& value) override {
    std::string script = fmt::format("window.__kmsEvent && window.__kmsEvent({}, {});",
                                     DumpCompact(Json(std::string(name))), DumpCompact(value));
    OnUI([this, script = std::move(script)] {
      if (alive_) pageScript(script);
    });
  }
  void SetTitle(std::string title) override {
    OnUI([this, title = std::move(title)] {
      if (alive_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    });
  }
  Status OpenURL(const std::string& url) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      Error e = Errorf("adresu {} se nepodařilo otevřít: {}", url, err ? err->message : "neznámá chyba");
      if (err) g_error_free(err);
      return Fail(e);
    }
    return OK();
  }
  Result<std::vector<std::string>> PickFiles(const FileDialog& d) override;
  Result<std::string> PickFolder(const FolderDialog& d) override;
  void OnFileDrop(DropHandler h) override {
    std::lock_guard lock(mu_);
    drop_ = std::move(h);
  }
  void OnUI(std::function<void()> fn) override { shell::OnUI(std::move(fn)); }
  bool Focused() const override { return active_.load(); }
  void Raise() override {
    OnUI([this] {
      if (alive_) gtk_window_present(GTK_WINDOW(window_));
    });
  }

 private:
  template <class T>
  Result<T> waitDialog(std::future<Result<T>> f) {
    while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (ctx_.IsDone()) return Fail(*ctx_.Err());
    }
    return f.get();
  }
  std::vector<std::string> runChooser(GtkFileChooserNative* dialog);

  static void onScheme(WebKitURISchemeRequest* req, gpointer self);
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self);
  static gboolean onDragMotion(GtkWidget*, GdkDragContext* dc, gint x, gint y, guint time, gpointer self);
  static void onDragLeave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean onDragDrop(GtkWidget* w, GdkDragContext* dc, gint x, gint y, guint time, gpointer self);
  static void onDragData(GtkWidget* w, GdkDragContext* dc, gint x, gint y, GtkSelectionData* data, guint info,
                         guint time, gpointer self);

  // A page message waiting for its answer, with the script context its answer is made in.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* jsc;
  };
  void handleMessage(const std::string& text, Pending r);
  void reply(Pending r, Result<Json> result);
  void pageScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  const WindowOptions& opt_;
  const Bindings& bindings_;
  WorkerPool pool_;
  Context ctx_;
  CancelFunc cancel_;
  Signal started_;
  std::atomic<bool> alive_{false};  // UI objects usable (UI thread only reads/writes meaningfully)
  std::atomic<bool> active_{false};  // the window has the focus (kept by its "is-active" notification)
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::mutex mu_;
  DropHandler drop_;
};

Status Window::Build() {
  uiThread = std::this_thread::get_id();
  WebKitWebContext* wctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(wctx, kScheme, &Window::onScheme, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(wctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::kms", G_CALLBACK(&Window::onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "kms", nullptr);

  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_ref_sink(view_);

  WebKitSettings* s = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_modal_dialogs(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(s, g_getenv("KMS_WEB_CONSOLE") != nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::onDecidePolicy), this);

  // Drops go to the program, never to the web view's own handling.
  gtk_drag_dest_set(GTK_WIDGET(view_), static_cast<GtkDestDefaults>(0), nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_add_uri_targets(GTK_WIDGET(view_));
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&Window::onDragMotion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&Window::onDragLeave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&Window::onDragDrop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&Window::onDragData), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opt_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), opt_.width, opt_.height);
  GdkGeometry geo{};
  geo.min_width = opt_.min_width;
  geo.min_height = opt_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geo, GDK_HINT_MIN_SIZE);
  if (!opt_.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader &&
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(opt_.icon_png.data()), opt_.icon_png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
        // X11 drops window icons that do not fit in one request (256 KiB
        // under Xvfb: the 1024 px picture does not, and a 256 px one no
        // longer fits beside the smaller ones), so the window gets it in
        // the sizes task bars show; the desktop takes larger ones from the
        // icon theme.
        GList* icons = nullptr;
        for (int size : {16, 24, 32, 48, 64, 128})
          icons = g_list_append(icons, gdk_pixbuf_scale_simple(pb, size, size, GDK_INTERP_BILINEAR));
        gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
        g_list_free_full(icons, g_object_unref);
      }
    }
    if (loader) g_object_unref(loader);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer self) {
                     static_cast<Window*>(self)->active_ = gtk_window_is_active(GTK_WINDOW(w));
                   }),
                   this);
  alive_ = true;
  return OK();
}

void Window::Run(const Hooks& hooks) {
  // The start-up hook runs off the UI thread (it may take a while); calls of
  // the page wait for it to finish.
  pool_.Submit([this, &hooks] {
    if (hooks.startup) hooks.startup(*this);
    started_.Fire();
  });
  std::string start = std::string(kAppOrigin) + opt_.start_page;
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  // A terminating signal closes the window the same way its close button does.
  auto closeOnSignal = +[](gpointer w) -> gboolean {
    gtk_window_close(GTK_WINDOW(w));
    return G_SOURCE_CONTINUE;
  };
  guint sigint = g_unix_signal_add(SIGINT, closeOnSignal, window_);
  guint sigterm = g_unix_signal_add(SIGTERM, closeOnSignal, window_);
  gtk_main();
  g_source_remove(sigint);
  g_source_remove(sigterm);

  alive_ = false;
  cancel_();
  started_.Wait();
  // The shutdown hook closes the service first, within its close time: a
  // call still waiting on the run or a download (Logout, DownloadWait) is
  // let go by that, so joining the calls afterwards cannot hold the exit.
  if (hooks.shutdown) hooks.shutdown();
  pool_.Stop();  // answers of calls still running are dropped with the page
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  g_object_unref(view_);
  view_ = nullptr;
}

void Window::onScheme(WebKitURISchemeRequest* req, gpointer p) {
  auto* self = static_cast<Window*>(p);
  std::string path = AppPathOf(webkit_uri_scheme_request_get_uri(req));
  auto asset = path.empty() || !self->opt_.assets ? std::nullopt : self->opt_.assets(path);
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto* data = new std::string(std::move(asset->data));
  GBytes* bytes = g_bytes_new_with_free_func(
      data->data(), data->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string mime = asset->mime;
  auto semi = mime.find(';');
  webkit_uri_scheme_response_set_content_type(res, mime.substr(0, semi).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Security-Policy", kCSP);
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(res, h);  // takes ownership of h
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean Window::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
  auto* self = static_cast<Window*>(p);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  webkit_script_message_reply_ref(reply);
  self->handleMessage(text, Pending{reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
  return TRUE;
}

void Window::reply(Pending r, Result<Json> result) {
  // Replies are strings of JSON; the page's bridge parses them.
  std::string text = result ? DumpCompact(*result) : std::string();
  std::string error = result ? std::string() : result.error().Text();
  bool ok = result.has_value();
  OnUI([r, text = std::move(text), error = std::move(error), ok] {
    if (ok) {
      JSCValue* v = jsc_value_new_string(r.jsc, text.c_str());
      webkit_script_message_reply_return_value(r.reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(r.reply, error.c_str());
    }
    webkit_script_message_reply_unref(r.reply);
    g_object_unref(r.jsc);
  });
}

void Window::handleMessage(const std::string& text, Pending r) {
  auto msg = ParsePageMessage(text);
  if (!msg) {
    reply(r, Fail(msg.error()));
    return;
  }
  if (msg->op == "call") {
    bool queued = pool_.Submit([this, r, method = std::move(msg->method), args = std::move(msg->args)] {
      started_.Wait();
      if (ctx_.IsDone()) {
        reply(r, Fail(Error("okno se zavírá")));
        return;
      }
      reply(r, bindings_.Invoke(method, args));
    });
    if (!queued) reply(r, Fail(Error("okno se zavírá")));
    return;
  }
  if (msg->op == "open") {
    if (!BrowserURL(msg->url)) {
      reply(r, Fail(Errorf("adresu {} nelze otevřít v prohlížeči", Quote(msg->url))));
      return;
    }
    auto st = OpenURL(msg->url);
    reply(r, st ? Result<Json>(Json(true)) : Result<Json>(Fail(st.error())));
    return;
  }
  if (msg->op == "clipboard") {
    const std::string& t = msg->text;
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, t.c_str(), static_cast<gint>(t.size()));
    gtk_clipboard_store(cb);
    reply(r, Json(true));
    return;
  }
  reply(r, Fail(Errorf("neznámý požadavek stránky {}", Quote(msg->op))));
}

gboolean Window::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer p) {
  auto* self = static_cast<Window*>(p);
  if (t == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    WebKitURIResponse* res = webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(d));
    if (IsAppURL(webkit_uri_response_get_uri(res))) return FALSE;  // default handling
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  WebKitNavigationAction* nav =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  std::string url = uri ? uri : "";
  if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsAppURL(url)) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  // Everything else stays out of the window; links the user followed to the
  // web go to the system browser.
  webkit_policy_decision_ignore(d);
  if (BrowserURL(url) && webkit_navigation_action_is_user_gesture(nav)) (void)self->OpenURL(url);
  return TRUE;
}

gboolean Window::onDragMotion(GtkWidget*, GdkDragContext* dc, gint x, gint y, guint time, gpointer p) {
  auto* self = static_cast<Window*>(p);
  gdk_drag_status(dc, GDK_ACTION_COPY, time);
  self->pageScript(fmt::format("window.__kmsDrop && window.__kmsDrop({}, {}, 'over');", x, y));
  return TRUE;
}

void Window::onDragLeave(GtkWidget* w, GdkDragContext*, guint, gpointer p) {
  auto* self = static_cast<Window*>(p);
  self->pageScript("window.__kmsDrop && window.__kmsDrop(0, 0, 'leave');");
  g_signal_stop_emission_by_name(w, "drag-leave");
}

gboolean Window::onDragDrop(GtkWidget* w, GdkDragContext* dc, gint, gint, guint time, gpointer) {
  GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
  gtk_drag_get_data(w, dc, uris, time);
  return TRUE;
}

void Window::onDragData(GtkWidget* w, GdkDragContext* dc, gint x, gint y, GtkSelectionData* data, guint, guint time,
                        gpointer p) {
  auto* self = static_cast<Window*>(p);
  g_signal_stop_emission_by_name(w, "drag-data-received");
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** u = list; *u; u++) uris.emplace_back(*u);
    g_strfreev(list);
  }
  gtk_drag_finish(dc, !uris.empty(), FALSE, time);
  auto paths = PathsOfURIs(uris);
  if (paths.empty()) return;
  // Only drops over the page's drop target count; the page answers whether
  // the point is over it.
  struct Drop {
    Window* self;
    std::vector<std::string> paths;
    int x, y;
  };
  auto* drop = new Drop{self, std::move(paths), x, y};
  std::string script = fmt::format("return window.__kmsDrop ? window.__kmsDrop({}, {}, 'drop') : false;", x, y);
  webkit_web_view_call_async_javascript_function(
      self->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer pd) {
        std::unique_ptr<Drop> d(static_cast<Drop*>(pd));
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        bool hit = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
        if (v) g_object_unref(v);
        if (!hit) return;
        DropHandler h;
        {
          std::lock_guard lock(d->self->mu_);
          h = d->self->drop_;
        }
        if (!h) return;
        d->self->pool_.Submit([h, paths = std::move(d->paths), x = d->x, y = d->y, s = d->self]() mutable {
          s->started_.Wait();
          h(std::move(paths), x, y);
        });
      },
      drop);
}

std::vector<std::string> Window::runChooser(GtkFileChooserNative* dialog) {
  std::vector<std::string> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      out.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  g_object_unref(dialog);
  return out;
}

Result<std::vector<std::string>> Window::PickFiles(const FileDialog& d) {
  auto promise = std::make_shared<std::promise<Result<std::vector<std::string>>>>();
  auto future = promise->get_future();
  OnUI([this, d, promise] {
    if (!alive_) {
      promise->set_value(Fail(Error("okno se zavírá")));
      return;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(d.title.c_str(), GTK_WINDOW(window_),
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, "_Vybrat", "_Zrušit");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    for (const auto& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& pat : f.patterns) gtk_file_filter_add_pattern(filter, CaseFreePattern(pat).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    promise->set_value(runChooser(dialog));
  });
  return waitDialog(std::move(future));
}

Result<std::string> Window::PickFolder(const FolderDialog& d) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  OnUI([this, d, promise] {
    if (!alive_) {
      promise->set_value(Fail(Error("okno se zavírá")));
      return;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        d.title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Vybrat", "_Zrušit");
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), d.create_folders);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    auto chosen = runChooser(dialog);
    promise->set_value(chosen.empty() ? std::string() : chosen.front());
  });
  return waitDialog(std::move(future));
}

}  // namespace

Status RunWindow(const WindowOptions& opts, const Bindings& bindings, const Hooks& hooks) {
  // The application id names the window for the desktop: X11's WM_CLASS and
  // Wayland's app id come from the program name and class, which must match
  // the desktop entry (its file name and StartupWMClass) for the desktop to
  // show its icon and group the windows under it. The name is set before GTK
  // starts; the class after, because starting sets it to the name with a
  // capital first letter.
  if (!opts.app_id.empty()) g_set_prgname(opts.app_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Fail(Error("okno nelze otevřít: chybí grafické prostředí"));
  if (!opts.app_id.empty()) {
    gdk_set_program_class(opts.app_id.c_str());
    // The installed theme icon of that name; the PNG of the options, when
    // given, still goes on the window itself.
    gtk_window_set_default_icon_name(opts.app_id.c_str());
  }
  Window w(opts, bindings);
  TRY(w.Build());
  w.Run(hooks);
  return OK();
}

}  // namespace kms::shell
