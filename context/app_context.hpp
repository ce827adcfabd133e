/*
 * Declares the application description: window, security, build, bundle and package settings
 * gathered in AppContext, and the allow list of built-in operations keyed by (group, operation).
 * The structures are plain data with defaults, filled by build_app_context; AppContext::window and
 * CommandAllowList::allows are the two lookups on them.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context/asset_table.hpp"

namespace quorix {

// Numeric parts as 64-bit values; the text parts hold what follows the - and + separators, without
// them.
struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Empty when the version has no pre-release part; build_metadata likewise.
  std::string pre_release;
  std::string build_metadata;
};
// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; nothing when the text is not of that form.
std::optional<SemanticVersion> parse_semantic_version(const std::string& text);

struct Size {
  int width = 0;
  int height = 0;
};

struct AppWindowConfig {
  std::string label;
  std::string page;
  std::string title;
  bool create_at_start = true;
  Size size;
  // An absent limit leaves the window unbounded on that side.
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  bool centered = false;
  bool visible = true;
  bool decorations = true;
  bool overlay_title_bar = false;
  bool hidden_title = false;
  // Set only for the main window by build_app_context.
  std::optional<std::pair<int, int>> window_button_position;
  bool transparent = false;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  bool drag_drop = true;
  bool incognito = false;
  bool zoom_hotkeys = false;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string version_text;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;  // none
  std::vector<std::string> capabilities;
  bool asset_protocol = false;
  bool private_window_api = true;
  bool global_api_object = false;
  bool devtools = false;
};

struct BuildSettings {
  std::string frontend_dist;
  std::string dev_url;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string minimum_system_version;
};

// One built-in operation a page may call: its group and operation name.
using CommandKey = std::pair<std::string, std::string>;

struct AllowEntry {
  // Compared for exact equality with the caller's locality, so true admits only local pages.
  bool local_pages = true;
  std::vector<std::string> windows;  // exact window labels
};

// The built-in operations the pages may call, keyed by (group, operation).
class CommandAllowList {
 public:
  // Takes the map by value; this class offers no way to change entries afterwards.
  explicit CommandAllowList(std::map<CommandKey, AllowEntry> entries) : entries_(std::move(entries)) {}
  bool allows(const std::string& group, const std::string& operation, const std::string& window, bool local_page) const;
  const std::map<CommandKey, AllowEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  // Ordered by group, then operation, as std::pair compares.
  std::map<CommandKey, AllowEntry> entries_;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppContext {
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;
  std::vector<AppWindowConfig> windows;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, std::string> plugins;
  AssetTable assets;
  Icon default_window_icon;
  PackageInfo package;
  // Starts as an empty list because the class has no default constructor.
  CommandAllowList allow_list{{}};

  const AppWindowConfig* window(const std::string& label) const;
};

AppContext build_app_context(const AssetTable& assets);

// The 105 allowed operations, group by group.
std::map<CommandKey, AllowEntry> default_allow_list();

// The 32 x 32 window icon, RGBA, generated at build time from icons/32x32.png.
const Icon& default_window_icon();

}  // namespace quorix
