/*
 * Builds the fixed application description used at startup: two window configurations, security,
 * build and bundle settings, package metadata and the allow list of built-in operations that pages
 * may call. build_app_context fills an AppContext, checks its version text with
 * parse_semantic_version and aborts if it does not parse, then installs the list from
 * default_allow_list. CommandAllowList::allows and AppContext::window are the lookups on the
 * result.
 */
#include "context/app_context.hpp"

#include <cstdio>
#include <cstdlib>
#include <regex>

namespace quorix {

std::optional<SemanticVersion> parse_semantic_version(const std::string& text) {
  // Static so the pattern is compiled once; numeric parts forbid leading zeros, and the
  // pre-release and build parts accept letters, digits, dots and hyphens.
  static const std::regex form(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-([0-9A-Za-z.-]+))?(?:\+([0-9A-Za-z.-]+))?$)");
  std::smatch m;
  // Example: "1.0.3" matches with groups 1, 0 and 3 and no pre-release or build; "01.0.3" and
  // "1.0" give nothing.
  if (!std::regex_match(text, m, form)) return std::nullopt;
  SemanticVersion v;
  v.major = std::stoull(m[1]);
  v.minor = std::stoull(m[2]);
  v.patch = std::stoull(m[3]);
  // Optional groups that did not match convert to empty strings.
  v.pre_release = m[4];
  v.build_metadata = m[5];
  return v;
}

bool CommandAllowList::allows(const std::string& group, const std::string& operation, const std::string& window,
                              bool local_page) const {
  // Lookup is by the exact (group, operation) pair; any pair not listed is refused.
  const auto it = entries_.find({group, operation});
  if (it == entries_.end()) return false;
  // The caller's locality must equal the entry's flag exactly, so an entry for local pages refuses
  // remote ones and the reverse.
  if (it->second.local_pages != local_page) return false;
  for (const auto& pattern : it->second.windows) {
    // Window labels are compared for equality only, with no pattern matching.
    if (pattern == window) return true;
  }
  return false;
}

const AppWindowConfig* AppContext::window(const std::string& label) const {
  // Linear search returning the first window with that label, or null; the pointer is into windows
  // and becomes invalid if that vector reallocates.
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::map<CommandKey, AllowEntry> default_allow_list() {
  const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
      {"window",
       {// read-only queries
        "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable",
        "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme", "activity_name",
        "scene_identifier",
        // the maximise toggle of drag regions
        "internal_toggle_maximize",
        // what the pages do with their windows
        "show", "hide", "close", "minimize", "toggle_maximize", "set_position", "set_size", "set_always_on_top",
        "set_ignore_cursor_events", "start_dragging"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"app",
       {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"resources", {"close"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
      {"dialog", {"message", "save"}},
      {"shell", {"open"}},
  };
  std::map<CommandKey, AllowEntry> entries;
  for (const auto& [group, operations] : groups) {
    // Every default entry admits local pages in the main and subtitle windows only; emplace keeps
    // the first entry if a pair were repeated.
    for (const auto& op : operations) entries.emplace(CommandKey{group, op}, AllowEntry{true, {"main", "subtitle"}});
  }
  return entries;
}

AppContext build_app_context(const AssetTable& assets) {
  AppContext ctx;
  ctx.product_name = "Quorix Translator";
  ctx.executable_name = "quorix-translator";
  ctx.version = "1.0.3";
  ctx.identifier = "com.quorix.translator";

  AppWindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Quorix Translator";
  main.size = {1000, 700};
  // The minimum equals the initial size and no maximum is set, so the main window can grow but not
  // shrink.
  main.min_size = Size{1000, 700};
  main.overlay_title_bar = true;
  main.hidden_title = true;
  main.window_button_position = std::make_pair(16, 18);
  ctx.windows.push_back(main);

  AppWindowConfig subtitle;
  subtitle.label = "subtitle";
  subtitle.page = "subtitle.html";
  subtitle.title = "悬浮字幕";
  subtitle.size = {800, 300};
  // The subtitle window starts hidden, undecorated, transparent, shadowless and off the taskbar,
  // so it appears only once something shows it.
  subtitle.visible = false;
  subtitle.decorations = false;
  subtitle.transparent = true;
  subtitle.shadow = false;
  subtitle.skip_taskbar = true;
  ctx.windows.push_back(subtitle);

  ctx.security.capabilities = {"default"};
  ctx.build.dev_url = "http://localhost:1420";
  ctx.build.frontend_dist = "../dist";
  ctx.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  ctx.bundle.minimum_system_version = "10.13";
  ctx.assets = assets;
  ctx.default_window_icon = default_window_icon();

  // Package name and version text copy the product fields above, so the two stay in step.
  ctx.package.name = ctx.product_name;
  ctx.package.version_text = ctx.version;
  const auto version = parse_semantic_version(ctx.version);
  // An unparsable version stops the process at startup, with the source location and the text on
  // stderr.
  if (!version) {
    std::fprintf(stderr, "%s:%d: invalid version text %s\n", __FILE__, __LINE__, ctx.version.c_str());
    std::abort();
  }
  ctx.package.version = *version;
  ctx.package.authors = "Quorix";
  ctx.package.description = "Quorix 实时翻译悬浮字幕桌面应用";
  ctx.package.crate_name = "quorix-desk";

  // Installed last; until here the member holds the empty list it was constructed with.
  ctx.allow_list = CommandAllowList(default_allow_list());
  return ctx;
}

}  // namespace quorix
