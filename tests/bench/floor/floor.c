/* The reference floor of the translating benchmark: the program's work while it translates, done the
 * cheapest straightforward way on GTK 3 + WebKitGTK 4.1.
 * - Capture: two parec readers, started here, ask what the program's capture asks (the microphone
 *   source as 48 kHz 16-bit, the system source as 16 kHz float, 30 ms fragments); each stream's 30 ms
 *   is turned into 16 kHz mono 16-bit PCM and handed to the main page by itself as it arrives.
 * - The main page sends each chunk as Base64 over its channel's Socket.IO connection, keeps the
 *   service's lines by id and passes every line to the desktop side, which hands it to the subtitle page.
 * - The subtitle page (a transparent undecorated window, same web process) shows each line as a
 *   two-line bubble in a rounded semi-transparent box, updated in place by id, newest at the bottom.
 * Prints "ready" once both sockets are connected; on SIGUSR1 prints "rows N overflows 0|1".
 * Built and run by tools/bench-cpu:
 *   floor <socket.io.min.js> <service url> <bearer token> <microphone source> <system source> */
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#define CHUNK_SAMPLES 480 /* 30 ms at 16 kHz */

static const char* kMainPage =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title></head>"
    "<body style='font:15px sans-serif;margin:24px'><h1>Translating</h1><p>Both channels to the service.</p>"
    "<script>\n"
    "const url = %s, token = %s;\n"
    "const pairs = { mic: ['zh', 'en'], system: ['en', 'zh'] };\n"
    "const sockets = {}, lines = {}; let connected = 0, sent = 0, pending = [];\n"
    "const show = () => { document.title = pending[0][0] + ' ' + JSON.stringify(pending[0][1]) };\n"
    "window.acked = (n) => { pending = pending.filter(([seq]) => seq > n); if (pending.length) show() };\n"
    "for (const channel of ['mic', 'system']) {\n"
    "  const [spoken, target] = pairs[channel];\n"
    "  const s = io(url + '/api/v1/translate', { query: { channel }, auth: { authorization: 'Bearer ' + token },\n"
    "    transports: ['websocket'], forceNew: true, reconnection: false });\n"
    "  const kept = lines[channel] = new Map();\n"
    "  s.on('connect', () => {\n"
    "    s.emit('start', { modelId: 'default', serviceType: 'stt', languages: [spoken], targetLangs: [target] });\n"
    "    if (++connected === 2) document.title = 'ready';\n"
    "  });\n"
    "  s.on('stt', (e) => {\n"
    "    if (!e || !e.text) return;\n"
    "    let line = kept.get(e.id);\n"
    "    if (line) Object.assign(line, { message: e.text, isFinish: e.reason === 'recognized',\n"
    "      translatedText: e.translations && e.translations[target] });\n"
    "    else kept.set(e.id, line = { id: e.id, message: e.text, source: e.source, target,\n"
    "      isFinish: e.reason === 'recognized', time: e.createdAt, createdAt: e.createdAt, updatedAt: e.createdAt,\n"
    "      translatedText: e.translations && e.translations[target] });\n"
    "    pending.push([++sent, { message: line, sourceType: channel }]);\n"
    "    if (pending.length === 1) show();\n"
    "  });\n"
    "  sockets[channel] = s;\n"
    "}\n"
    "window.chunk = (channel, audioData) => {\n"
    "  const [spoken, target] = pairs[channel];\n"
    "  sockets[channel].emit('stt', { audioData, languages: [spoken], modelId: 'default', targetLangs: [target] });\n"
    "};\n"
    "</script></body></html>\n";

static const char* kSubtitlePage =
    "<!doctype html><html><head><meta charset=utf-8><style>\n"
    "html, body { margin: 0; height: 100%; background: transparent; overflow: hidden;\n"
    "  font: 16px sans-serif; color: #fff }\n"
    "#box { position: fixed; inset: 0; border-radius: 24px; background: rgba(0, 0, 0, 0.4); overflow: hidden }\n"
    "#list { height: 100%; display: flex; flex-direction: column; justify-content: flex-end; overflow: hidden;\n"
    "  padding: 12px; box-sizing: border-box }\n"
    ".row { flex: none; display: flex; margin: 10px 0 0 }\n"
    ".row.mic { justify-content: flex-end }\n"
    ".bubble { max-width: 85%; padding: 12px 16px; border-radius: 16px; box-sizing: border-box; line-height: 1.45;\n"
    "  overflow-wrap: anywhere }\n"
    ".mic .bubble { background: rgba(0, 106, 86, 0.6) }\n"
    ".system .bubble { background: rgba(0, 0, 0, 0.6) }\n"
    ".text { margin: 0; color: rgba(255, 255, 255, 0.8) }\n"
    ".translation { margin: 4px 0 0 }\n"
    "</style></head><body><div id=box><div id=list></div></div><script>\n"
    "const list = document.getElementById('list'), rows = new Map();\n"
    "window.upsert = ({ message, sourceType }) => {\n"
    "  let row = rows.get(message.id);\n"
    "  const created = !row;\n"
    "  if (created) {\n"
    "    const el = document.createElement('div');\n"
    "    el.className = 'row ' + sourceType;\n"
    "    el.innerHTML = '<div class=bubble><p class=text></p><p class=translation></p></div>';\n"
    "    row = { text: el.querySelector('.text'), translation: el.querySelector('.translation') };\n"
    "    rows.set(message.id, row);\n"
    "    list.appendChild(el);\n"
    "  }\n"
    "  row.text.textContent = message.message;\n"
    "  row.translation.textContent = message.translatedText || '';\n"
    "  if (created) document.title = rows.size + ' overflows ' + (list.scrollHeight > list.clientHeight + 50 ? 1 : "
    "0);\n"
    "};\n"
    "</script></body></html>\n";

/* One capture stream: what its reader delivers, cut into 30 ms chunks of 16 kHz mono 16-bit. */
typedef struct {
  const char* name;
  GPid pid;
  int fd;
  gboolean float32; /* 16 kHz float; else 48 kHz 16-bit, three samples to one */
  GByteArray* pending;
} Stream;

static Stream streams[2] = {{.name = "mic", .float32 = FALSE}, {.name = "system", .float32 = TRUE}};
static WebKitWebView* main_view;
static WebKitWebView* subtitle_view;
static gboolean translating;

static gsize chunk_input_bytes(const Stream* s) {
  return s->float32 ? CHUNK_SAMPLES * sizeof(float) : CHUNK_SAMPLES * 3 * sizeof(gint16);
}

static void hand_over(Stream* s, const guint8* in) {
  gint16 pcm[CHUNK_SAMPLES];
  if (s->float32) {
    const float* f = (const float*)in;
    for (int i = 0; i < CHUNK_SAMPLES; i++) {
      float v = f[i] * 32767.0f;
      pcm[i] = (gint16)(v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v);
    }
  } else {
    const gint16* x = (const gint16*)in;
    for (int i = 0; i < CHUNK_SAMPLES; i++) pcm[i] = (gint16)((x[3 * i] + x[3 * i + 1] + x[3 * i + 2]) / 3);
  }
  gchar* data = g_base64_encode((const guchar*)pcm, sizeof pcm);
  gchar* script = g_strdup_printf("chunk('%s','%s')", s->name, data);
  webkit_web_view_evaluate_javascript(main_view, script, -1, NULL, NULL, NULL, NULL, NULL);
  g_free(script);
  g_free(data);
}

static gboolean on_capture(gint fd, GIOCondition condition, gpointer data) {
  Stream* s = data;
  guint8 buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      g_byte_array_append(s->pending, buffer, (guint)n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    fprintf(stderr, "floor: the %s reader ended\n", s->name);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  const gsize size = chunk_input_bytes(s);
  gsize used = 0;
  for (; s->pending->len - used >= size; used += size) {
    if (translating) hand_over(s, s->pending->data + used);
  }
  g_byte_array_remove_range(s->pending, 0, (guint)used);
  (void)condition;
  return G_SOURCE_CONTINUE;
}

/* A reader does not outlive the floor, however it ends. */
static void reader_setup(gpointer data) {
  (void)data;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

static gboolean start_reader(Stream* s, const char* device) {
  gchar* device_arg = g_strdup_printf("--device=%s", device);
  gchar* argv[] = {"parec",
                   device_arg,
                   s->float32 ? "--format=float32le" : "--format=s16le",
                   s->float32 ? "--rate=16000" : "--rate=48000",
                   "--channels=1",
                   "--latency-msec=30",
                   "--raw",
                   NULL};
  GError* error = NULL;
  gboolean ok = g_spawn_async_with_pipes(NULL, argv, NULL,
                                         G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD,
                                         reader_setup, NULL, &s->pid, NULL, &s->fd, NULL, &error);
  g_free(device_arg);
  if (!ok) {
    fprintf(stderr, "floor: cannot start parec: %s\n", error->message);
    g_error_free(error);
    return FALSE;
  }
  fcntl(s->fd, F_SETFL, fcntl(s->fd, F_GETFL) | O_NONBLOCK);
  s->pending = g_byte_array_new();
  g_unix_fd_add(s->fd, G_IO_IN | G_IO_HUP | G_IO_ERR, on_capture, s);
  return TRUE;
}

/* The road of the program's lines: the main page gives each one to the desktop side, which hands it
 * to the subtitle page. Each line comes as the page's title (its number, a space, its JSON), one at a
 * time: the page shows the next once this side acknowledges, as a burst of titles would lose some and a
 * title holds about one line. A script message would bring a JavaScript heap into this process. */
static void on_line(GObject* view, GParamSpec* spec, gpointer data) {
  (void)spec;
  (void)data;
  const gchar* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  if (title && !translating && strcmp(title, "ready") == 0) {
    translating = TRUE;
    printf("ready\n");
    fflush(stdout);
    return;
  }
  static guint64 last;
  gchar* rest = NULL;
  const guint64 newest = title ? g_ascii_strtoull(title, &rest, 10) : 0;
  if (newest <= last || !rest || *rest != ' ') return;
  gchar* script = g_strdup_printf("upsert(%s)", rest + 1);
  webkit_web_view_evaluate_javascript(subtitle_view, script, -1, NULL, NULL, NULL, NULL, NULL);
  g_free(script);
  last = newest;
  script = g_strdup_printf("acked(%" G_GUINT64_FORMAT ")", newest);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, NULL, NULL, NULL, NULL, NULL);
  g_free(script);
}

/* The subtitle page keeps its count in its title, which the desktop side reads without running script. */
static gboolean on_count(gpointer data) {
  (void)data;
  const gchar* title = webkit_web_view_get_title(subtitle_view);
  printf("rows %s\n", title && *title ? title : "0 overflows 0");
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
  if (argc != 6) {
    fprintf(stderr,
            "usage: floor <socket.io.min.js> <service url> <bearer token> <microphone source> <system source>\n");
    return 2;
  }
  gchar* library = NULL;
  if (!g_file_get_contents(argv[1], &library, NULL, NULL)) {
    fprintf(stderr, "floor: cannot read %s\n", argv[1]);
    return 1;
  }
  /* The readers start while this process has one thread: a fork beside WebKit's threads can leave its
   * allocator's locks held. */
  if (!start_reader(&streams[0], argv[4]) || !start_reader(&streams[1], argv[5])) return 1;
  gtk_init(&argc, &argv);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_add_script(
      content, webkit_user_script_new(library, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL));

  GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(main_window), 1000, 700);
  main_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  gtk_container_add(GTK_CONTAINER(main_window), GTK_WIDGET(main_view));
  g_signal_connect(main_view, "notify::title", G_CALLBACK(on_line), NULL);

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
  g_unix_signal_add(SIGUSR1, on_count, NULL);
  g_unix_signal_add(SIGTERM, on_term, NULL);
  gtk_main();
  for (int i = 0; i < 2; i++) {
    kill(streams[i].pid, SIGTERM);
    waitpid(streams[i].pid, NULL, 0);
  }
  g_free(library);
  return 0;
}
