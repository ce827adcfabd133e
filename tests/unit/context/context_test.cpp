/*
 * Checks build_app_context with an empty asset table. It covers the allow list's size, its
 * per-group counts and its lookup by group, operation, window and local page. It also covers both
 * window definitions, package identity and version, security flags, icons and the semantic-version
 * parser.
 */
#include <gtest/gtest.h>

#include "context/app_context.hpp"

namespace quorix {
namespace {

TEST(AllowList, HoldsEveryGroupWithItsCountForBothWindows) {
  const AppContext ctx = build_app_context(AssetTable{});
  std::map<std::string, int> per_group;
  // Keys are (group, operation) pairs. Every entry must name both windows and allow local pages.
  for (const auto& [key, entry] : ctx.allow_list.entries()) {
    ++per_group[key.first];
    EXPECT_EQ(entry.windows, (std::vector<std::string>{"main", "subtitle"})) << key.first << "." << key.second;
    EXPECT_TRUE(entry.local_pages);
  }
  // The group counts below sum to 105, matching this total.
  EXPECT_EQ(ctx.allow_list.size(), 105u);
  const std::map<std::string, int> expected = {{"window", 38}, {"webview", 4},   {"event", 4}, {"app", 8},
                                               {"image", 5},   {"resources", 1}, {"path", 8},  {"menu", 22},
                                               {"tray", 12},   {"dialog", 2},    {"shell", 1}};
  EXPECT_EQ(per_group, expected);
}

TEST(AllowList, LooksUpByGroupOperationWindowAndPage) {
  const AppContext ctx = build_app_context(AssetTable{});
  const auto& list = ctx.allow_list;
  const struct {
    const char *group, *op, *window;
    bool local, allowed;
  } cases[] = {
      {"window", "show", "main", true, true},
      {"window", "set_always_on_top", "subtitle", true, true},
      {"window", "start_dragging", "subtitle", true, true},
      {"window", "internal_toggle_maximize", "main", true, true},
      {"event", "emit_to", "main", true, true},
      {"dialog", "message", "subtitle", true, true},
      {"dialog", "save", "main", true, true},
      {"shell", "open", "main", true, true},
      {"window", "show", "other", true, false},
      {"window", "show", "main", false, false},
      {"window", "create", "main", true, false},
      {"window", "set_focus", "main", true, false},
      {"window", "set_title", "main", true, false},
      {"window", "center", "main", true, false},
      {"window", "unminimize", "main", true, false},
      {"window", "maximize", "main", true, false},
      {"dialog", "confirm", "main", true, false},
      {"dialog", "open", "main", true, false},
      {"Window", "show", "main", true, false},
      {"greet", "", "main", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list.allows(c.group, c.op, c.window, c.local), c.allowed) << c.group << "." << c.op << " " << c.window;
  }
}

TEST(Context, IdentityWindowsAndPackage) {
  const AppContext ctx = build_app_context(AssetTable{});
  EXPECT_EQ(ctx.product_name, "Quorix Translator");
  EXPECT_EQ(ctx.executable_name, "quorix-translator");
  ASSERT_EQ(ctx.windows.size(), 2u);
  // Windows come in a fixed order: main first, subtitle second.
  const auto& main = ctx.windows[0];
  const auto& sub = ctx.windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Quorix Translator");
  EXPECT_EQ(main.size.width, 1000);
  EXPECT_EQ(main.size.height, 700);
  ASSERT_TRUE(main.min_size);
  EXPECT_EQ(main.min_size->width, 1000);
  EXPECT_TRUE(main.visible && main.decorations && main.shadow && !main.transparent && !main.skip_taskbar);
  EXPECT_EQ(sub.label, "subtitle");
  EXPECT_EQ(sub.page, "subtitle.html");
  EXPECT_EQ(sub.title, "悬浮字幕");
  EXPECT_EQ(sub.size.width, 800);
  EXPECT_EQ(sub.size.height, 300);
  EXPECT_FALSE(sub.min_size);
  // The subtitle window starts hidden, frameless, shadowless, transparent and off the taskbar.
  EXPECT_TRUE(!sub.visible && !sub.decorations && !sub.shadow && sub.transparent && sub.skip_taskbar);
  EXPECT_EQ(ctx.package.version.major, 1u);
  EXPECT_EQ(ctx.package.version.minor, 0u);
  EXPECT_EQ(ctx.package.version.patch, 3u);
  EXPECT_TRUE(ctx.package.version.pre_release.empty() && ctx.package.version.build_metadata.empty());
  EXPECT_EQ(ctx.package.crate_name, "quorix-desk");
  EXPECT_FALSE(ctx.security.content_security_policy);
  EXPECT_FALSE(ctx.security.devtools);
  EXPECT_EQ(ctx.bundle.icons.size(), 5u);
  EXPECT_EQ(ctx.default_window_icon.width, 32);
  EXPECT_EQ(ctx.default_window_icon.height, 32);
  // 32 × 32 pixels × 4 RGBA bytes = 4096.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
}

TEST(Context, SemanticVersionForms) {
  // The pre-release part follows '-' and the build metadata follows '+'.
  const auto v = parse_semantic_version("2.10.0-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->minor, 10u);
  EXPECT_EQ(v->pre_release, "rc.1");
  EXPECT_EQ(v->build_metadata, "build.5");
  // Rejected inputs are a missing patch number, a leading zero, an empty pre-release, a 'v' prefix
  // and an empty string.
  for (const char* bad : {"1.0", "01.0.3", "1.0.3-", "v1.0.3", ""}) EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

}  // namespace
}  // namespace quorix
