// A minimal WebKitGTK 4.1 window that opens the URL given as its only argument. The e2e harness
// runs it to prove that the test environment (display, session bus, name lookup, TLS trust, the
// fake service) carries a real webview before the client itself exists. It logs what the engine
// decides and why loads fail, one "[standin] " line each on standard error.
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
  (void)view;
  (void)data;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new-window" : "navigation";
  fprintf(stderr, "[standin] %s: %s\n", kind, webkit_uri_request_get_uri(request));
  return FALSE;  // the engine's default: load navigations, refuse new windows
}

// window.open asks for a new view here; the stand-in creates none.
static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  (void)view;
  (void)data;
  fprintf(stderr, "[standin] create: %s\n", webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return NULL;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) fprintf(stderr, "[standin] loaded: %s\n", webkit_web_view_get_uri(view));
}

static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, const char* uri, GError* error,
                               gpointer data) {
  (void)view;
  (void)event;
  (void)data;
  fprintf(stderr, "[standin] load failed: %s: %s\n", uri, error->message);
  return FALSE;
}

static gboolean on_tls_errors(WebKitWebView* view, const char* uri, GTlsCertificate* cert,
                              GTlsCertificateFlags errors, gpointer data) {
  (void)view;
  (void)cert;
  (void)data;
  fprintf(stderr, "[standin] tls errors 0x%x: %s\n", (unsigned)errors, uri);
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "standin");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), NULL);
  g_signal_connect(view, "create", G_CALLBACK(on_create), NULL);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), NULL);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
