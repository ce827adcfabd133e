/* The smallest WebKitGTK program that does the program's command round trip: the page posts a JSON
 * message to a script message handler, the UI process answers by evaluating a script that resolves the
 * call's promise. The page notes when each call ends and posts the times back, printed as JSON.
 * Built and run by tools/bench-greet: greet_minimal <calls> */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Format string for g_strdup_printf, whose only conversion is the %d call count. invoke gives each
   call the next id, keeps its resolver in pending, and posts {id, cmd, args}. The 50 warm-up calls
   are untimed. ends starts with the time before the first timed call, so it holds calls + 1
   entries whose differences are the per-call times. */
static const char* kPage =
    "<!doctype html><html><body><script>\n"
    "const pending = new Map(); let next = 0;\n"
    "window.__reply = (id, value) => { const p = pending.get(id); pending.delete(id); p(value) };\n"
    "const invoke = (cmd, args) => new Promise((resolve) => { const id = ++next; pending.set(id, resolve);\n"
    "  window.webkit.messageHandlers.bench.postMessage(JSON.stringify({ id, cmd, args })) });\n"
    "window.addEventListener('load', async () => {\n"
    "  const calls = %d;\n"
    "  for (let i = 0; i < 50; i++) await invoke('greet', { name: 'bench' });\n"
    "  const ends = [performance.now()];\n"
    "  for (let i = 0; i < calls; i++) { await invoke('greet', { name: 'bench' }); ends.push(performance.now()) }\n"
    "  window.webkit.messageHandlers.done.postMessage(JSON.stringify(ends));\n"
    "});\n"
    "</script></body></html>\n";

/* Finds the fields by text search rather than JSON parsing. id + 5 skips "id": and name += 8 skips
   "name":". The reply is window.__reply(id, 'Hello, name!'). A message missing either key gets no
   reply, so its promise never resolves. If the name has no closing quote, the name printed is
   empty. */
static void on_call(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer view) {
  (void)manager;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const char* id = strstr(text, "\"id\":");
  const char* name = strstr(text, "\"name\":\"");
  if (id != NULL && name != NULL) {
    name += 8;
    const char* end = strchr(name, '"');
    char* script = g_strdup_printf("window.__reply(%ld, 'Hello, %.*s!')", strtol(id + 5, NULL, 10),
                                   end ? (int)(end - name) : 0, name);
    /* Evaluated without a completion callback. The page's promise resolves when the script runs. */
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, NULL, NULL, NULL, NULL, NULL);
    g_free(script);
  }
  g_free(text);
}

/* Prints the page's JSON array of end times and leaves gtk_main, so main returns 0. */
static void on_done(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)data;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  printf("%s\n", text);
  fflush(stdout);
  g_free(text);
  gtk_main_quit();
}

/* Watchdog: if the done message never comes, the process exits with status 1 and this callback
   never returns. */
static gboolean on_timeout(gpointer data) {
  (void)data;
  fprintf(stderr, "greet_minimal: the page did not finish within 120 s\n");
  exit(1);
}

int main(int argc, char** argv) {
  const int calls = argc > 1 ? atoi(argv[1]) : 1000;
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  /* Both handler names are registered before the view is built on this manager, so the page finds
     messageHandlers.bench and messageHandlers.done. */
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  webkit_user_content_manager_register_script_message_handler(content, "done");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_call), view);
  g_signal_connect(content, "script-message-received::done", G_CALLBACK(on_done), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  /* A call count of zero or less, or one that is not a number, falls back to 1000 in the page. */
  char* page = g_strdup_printf(kPage, calls > 0 ? calls : 1000);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "http://localhost/");
  g_free(page);
  g_timeout_add_seconds(120, on_timeout, NULL);
  gtk_main();
  return 0;
}
