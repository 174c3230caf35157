#include "platform/web_window.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <utility>

#include "platform/gobject_ptr.h"
#include "platform/view_label.h"

namespace mirtel::platform {

namespace {

// A page whose web process ends at once would otherwise be reloaded in a tight loop: past this
// many reloads within the span, the window shows a message instead.
constexpr std::size_t max_reloads = 3;
constexpr std::chrono::seconds reload_span{120};

constexpr const char* gave_up_page = R"(<!doctype html><meta charset="utf-8"><title>Mirtel</title>
<body style="font: 16px sans-serif; margin: 3em; color: #222">
<p>Страница перестала работать и не загружается снова.</p>
<p>Закройте Mirtel и откройте его ещё раз.</p>)";

struct WindowHooks {
  std::function<bool(const std::string&)> on_navigation;
  std::function<void()> on_destroyed;
  std::string start_url;
  std::deque<std::chrono::steady_clock::time_point> reloads;  // main thread only
  bool gave_up = false;
};

// A target without a scheme is not a URL; it goes on without the handler being asked.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  const auto& hooks = *static_cast<std::shared_ptr<WindowHooks>*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri || !g_uri_peek_scheme(uri) || !hooks->on_navigation) return FALSE;
  if (hooks->on_navigation(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// window.open that reaches the engine opens nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// No page dialog is ever shown: alert returns at once, confirm answers no, prompt answers
// nothing, and leaving a page is never held up.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  }
  return TRUE;
}

// The view is blank once its web process has gone: load the start page again, unless that has
// happened too often of late.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto& hooks = **static_cast<std::shared_ptr<WindowHooks>*>(data);
  // Once the message stands, nothing more is loaded: a web process that cannot live at all
  // would otherwise loop through the message page instead.
  if (hooks.gave_up) return;
  const auto now = std::chrono::steady_clock::now();
  while (!hooks.reloads.empty() && now - hooks.reloads.front() > reload_span) hooks.reloads.pop_front();
  if (hooks.reloads.size() >= max_reloads) {
    hooks.gave_up = true;
    std::fprintf(stderr, "Mirtel: the page's web process keeps ending; the window no longer reloads it\n");
    webkit_web_view_load_html(view, gave_up_page, "about:blank");
    return;
  }
  hooks.reloads.push_back(now);
  webkit_web_view_load_uri(view, hooks.start_url.c_str());
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  const auto& hooks = *static_cast<std::shared_ptr<WindowHooks>*>(data);
  if (hooks->on_destroyed) std::exchange(hooks->on_destroyed, nullptr)();
}

// The view and the window each hold the hooks; whichever goes last frees them.
void connect(gpointer instance, const char* signal, GCallback handler,
             const std::shared_ptr<WindowHooks>& hooks) {
  g_signal_connect_data(
      instance, signal, handler, new std::shared_ptr<WindowHooks>(hooks),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<WindowHooks>*>(data); },
      GConnectFlags(0));
}

void add_script(WebKitUserContentManager* manager, const std::string& source,
                WebKitUserContentInjectedFrames frames) {
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

WebKitWebView* make_web_view(WebKitWebContext* context, const WindowSettings& settings,
                             const std::string& shell_script) {
  auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  add_script(manager.get(), shell_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  if (!settings.init_script.empty()) {
    add_script(manager.get(), settings.init_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", manager.get(), nullptr));
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
#endif
  set_view_label(view, settings.label);
  return view;
}

}  // namespace

GtkWindow* open_web_window(WebKitWebContext* context, WindowSettings settings,
                           const std::string& shell_script, std::function<void()> on_destroyed) {
  WebKitWebView* view = make_web_view(context, settings, shell_script);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  if (settings.width > 0 && settings.height > 0) {
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  }
  if (settings.min_width > 0 || settings.min_height > 0) {
    gtk_widget_set_size_request(GTK_WIDGET(view), settings.min_width, settings.min_height);
  }
  if (settings.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto hooks = std::make_shared<WindowHooks>(
      WindowHooks{std::move(settings.on_navigation), std::move(on_destroyed), settings.url, {}, false});
  connect(view, "decide-policy", G_CALLBACK(on_decide_policy), hooks);
  connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), hooks);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  connect(window, "destroy", G_CALLBACK(on_window_destroyed), hooks);

  webkit_web_view_load_uri(view, settings.url.c_str());
  gtk_widget_show_all(window);
  return GTK_WINDOW(window);
}

}  // namespace mirtel::platform
