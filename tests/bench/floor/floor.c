/* The reference floor of the translating benchmark: the same work as the program while it translates,
 * done the cheapest straightforward way on GTK 3 + WebKitGTK 4.1. A main window whose page sends two
 * 30 ms chunks of 16 kHz mono 16-bit PCM (Base64) over Socket.IO every 30 ms, handed to it by a GLib
 * timer through webkit_web_view_evaluate_javascript; a transparent undecorated window (same web
 * process) whose page changes a text in a rounded semi-transparent bubble every 150 ms.
 * SIGUSR1 puts 24 earlier lines above the bubble, overflowing the window as a long session does: the
 * newest line stays at the bottom and the oldest are cut off at the top.
 * Prints "ready" once both sockets are connected.
 * Built and run by tools/bench-cpu: floor <socket.io.min.js> <service url> <bearer token> */
#include <glib-unix.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

#define CHUNK_SAMPLES 480 /* 30 ms at 16 kHz */
#define EARLIER_LINES 24

static const char* kMainPage =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title></head>"
    "<body style='font:15px sans-serif;margin:24px'><h1>Translating</h1><p>Both channels to the service.</p>"
    "<script>\n"
    "const url = %s, token = %s;\n"
    "const sockets = {}; let connected = 0;\n"
    "for (const channel of ['mic', 'system']) {\n"
    "  const s = io(url + '/api/v1/translate', { query: { channel }, auth: { authorization: 'Bearer ' + token },\n"
    "    transports: ['websocket'], forceNew: true });\n"
    "  s.on('connect', () => {\n"
    "    s.emit('start', { languages: ['en'], targetLangs: ['zh'], modelId: 'default' });\n"
    "    if (++connected === 2) window.webkit.messageHandlers.ready.postMessage('');\n"
    "  });\n"
    "  sockets[channel] = s;\n"
    "}\n"
    "const payload = (audioData) => ({ audioData, languages: ['en'], modelId: 'default', targetLangs: ['zh'] });\n"
    "window.chunks = (mic, system) => {\n"
    "  if (sockets.mic.connected) sockets.mic.emit('stt', payload(mic));\n"
    "  if (sockets.system.connected) sockets.system.emit('stt', payload(system));\n"
    "};\n"
    "</script></body></html>\n";

static const char* kSubtitlePage =
    "<!doctype html><html><head><meta charset=utf-8><style>\n"
    "html, body { margin: 0; height: 100%; background: transparent; overflow: hidden;\n"
    "  font: 18px sans-serif; color: #fff }\n"
    "#list { height: 100%; display: flex; flex-direction: column; justify-content: flex-end; overflow: hidden;\n"
    "  padding: 12px; box-sizing: border-box }\n"
    ".line { flex: none; margin: 10px 0 0; padding: 10px 16px; border-radius: 16px; background: rgba(0, 0, 0, 0.4) }\n"
    "</style></head><body><div id=list><div class=line id=live></div></div><script>\n"
    "const list = document.getElementById('list'), live = document.getElementById('live');\n"
    "let n = 0;\n"
    "const text = (i) => 'system utterance ' + Math.floor(i / 20) + ', ' + ((i % 20) * 0.3).toFixed(1) + ' s';\n"
    "setInterval(() => { live.textContent = text(n++) }, 150);\n"
    "window.fill = (count) => {\n"
    "  for (let i = 0; i < count; i++) {\n"
    "    const line = document.createElement('div');\n"
    "    line.className = 'line';\n"
    "    line.textContent = text(i * 20 + 19);\n"
    "    list.insertBefore(line, live);\n"
    "  }\n"
    "};\n"
    "</script></body></html>\n";

static WebKitWebView* main_view;
static WebKitWebView* subtitle_view;
static guint tick;
static gint64 started_us;

static void chunk_base64(int channel, gchar* out, gsize out_size) {
  /* A quiet tone (under the service's voice threshold, so it answers nothing), new samples each tick. */
  gint16 pcm[CHUNK_SAMPLES];
  for (int i = 0; i < CHUNK_SAMPLES; i++) {
    double t = (double)(tick * CHUNK_SAMPLES + i) / 16000.0;
    pcm[i] = (gint16)(300.0 * sin(2 * G_PI * (channel ? 440.0 : 330.0) * t));
  }
  gchar* text = g_base64_encode((const guchar*)pcm, sizeof pcm);
  g_strlcpy(out, text, out_size);
  g_free(text);
}

static gboolean on_tick(gpointer data) {
  (void)data;
  /* Paced by the clock as captured audio is: a late timer sends what fell due meanwhile. */
  const gint64 due = (g_get_monotonic_time() - started_us) / 30000;
  while (tick < due) {
    gchar mic[1400], system[1400];
    chunk_base64(0, mic, sizeof mic);
    chunk_base64(1, system, sizeof system);
    tick++;
    gchar* script = g_strdup_printf("chunks('%s','%s')", mic, system);
    webkit_web_view_evaluate_javascript(main_view, script, -1, NULL, NULL, NULL, NULL, NULL);
    g_free(script);
  }
  return G_SOURCE_CONTINUE;
}

static void on_ready(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)result;
  (void)data;
  static gboolean started = FALSE;
  if (started) return;
  started = TRUE;
  started_us = g_get_monotonic_time();
  g_timeout_add(30, on_tick, NULL);
  printf("ready\n");
  fflush(stdout);
}

static gboolean on_fill(gpointer data) {
  (void)data;
  gchar* script = g_strdup_printf("fill(%d)", EARLIER_LINES);
  webkit_web_view_evaluate_javascript(subtitle_view, script, -1, NULL, NULL, NULL, NULL, NULL);
  g_free(script);
  printf("filled\n");
  fflush(stdout);
  return G_SOURCE_CONTINUE;
}

static gboolean on_term(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static gchar* js_string(const char* text) {
  GString* out = g_string_new("'");
  for (const char* p = text; *p; p++) {
    if (*p == '\'' || *p == '\\') g_string_append_c(out, '\\');
    g_string_append_c(out, *p);
  }
  g_string_append_c(out, '\'');
  return g_string_free(out, FALSE);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: floor <socket.io.min.js> <service url> <bearer token>\n");
    return 2;
  }
  gchar* library = NULL;
  if (!g_file_get_contents(argv[1], &library, NULL, NULL)) {
    fprintf(stderr, "floor: cannot read %s\n", argv[1]);
    return 1;
  }
  gtk_init(&argc, &argv);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_add_script(
      content, webkit_user_script_new(library, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL));
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), NULL);

  GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(main_window), 1000, 700);
  main_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  gtk_container_add(GTK_CONTAINER(main_window), GTK_WIDGET(main_view));

  /* The subtitle window: see-through, no frame, sharing the main view's web process. */
  GtkWidget* subtitle_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(subtitle_window), 800, 300);
  gtk_window_set_decorated(GTK_WINDOW(subtitle_window), FALSE);
  GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(subtitle_window));
  if (visual) gtk_widget_set_visual(subtitle_window, visual);
  gtk_widget_set_app_paintable(subtitle_window, TRUE);
  subtitle_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_view, NULL));
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(subtitle_view, &clear);
  gtk_container_add(GTK_CONTAINER(subtitle_window), GTK_WIDGET(subtitle_view));

  gchar* url = js_string(argv[2]);
  gchar* token = js_string(argv[3]);
  gchar* page = g_strdup_printf(kMainPage, url, token);
  webkit_web_view_load_html(main_view, page, "http://localhost/");
  webkit_web_view_load_html(subtitle_view, kSubtitlePage, "http://localhost/");
  g_free(page);
  g_free(url);
  g_free(token);

  gtk_widget_show_all(main_window);
  gtk_widget_show_all(subtitle_window);
  g_unix_signal_add(SIGUSR1, on_fill, NULL);
  g_unix_signal_add(SIGTERM, on_term, NULL);
  gtk_main();
  g_free(library);
  return 0;
}
