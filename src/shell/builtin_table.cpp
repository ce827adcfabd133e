/*
 * Holds the two fixed name lists behind provided_builtins and not_provided_builtins as constexpr
 * arrays of string views, so both spans point at static storage for the program's whole run.
 */
#include "shell/builtin_table.hpp"

namespace quorix::shell {

namespace {

// Expands each QUORIX_BUILTIN(name, handler) entry of builtins.def to its name only. This list and
// the handler table in builtins.cpp therefore come from one source in the same order.
constexpr std::string_view kProvided[] = {
#define QUORIX_BUILTIN(name, handler) std::string_view{name},
#include "shell/builtins.def"
#undef QUORIX_BUILTIN
};

// Kept by hand apart from builtins.def, in the same "group.operation" form that the allow list and
// builtin_name use.
constexpr std::string_view kNotProvided[] = {
    "webview.webview_position",
    "webview.webview_size",
    "app.register_listener",
    "app.remove_listener",
    "image.new",
    "image.from_bytes",
    "image.from_path",
    "image.rgba",
    "image.size",
    "resources.close",
    "path.resolve_directory",
    "path.resolve",
    "path.normalize",
    "path.join",
    "path.dirname",
    "path.extname",
    "path.basename",
    "path.is_absolute",
    "menu.new",
    "menu.append",
    "menu.prepend",
    "menu.insert",
    "menu.remove",
    "menu.remove_at",
    "menu.items",
    "menu.get",
    "menu.popup",
    "menu.create_default",
    "menu.set_as_app_menu",
    "menu.set_as_window_menu",
    "menu.text",
    "menu.set_text",
    "menu.is_enabled",
    "menu.set_enabled",
    "menu.set_accelerator",
    "menu.set_as_windows_menu_for_nsapp",
    "menu.set_as_help_menu_for_nsapp",
    "menu.is_checked",
    "menu.set_checked",
    "menu.set_icon",
    "tray.new",
    "tray.get_by_id",
    "tray.remove_by_id",
    "tray.set_icon",
    "tray.set_menu",
    "tray.set_tooltip",
    "tray.set_title",
    "tray.set_visible",
    "tray.set_temp_dir_path",
    "tray.set_icon_as_template",
    "tray.set_icon_with_as_template",
    "tray.set_show_menu_on_left_click",
};

}  // namespace

// A span over the whole array: its size is the array's entry count, with no terminator.
std::span<const std::string_view> provided_builtins() { return kProvided; }
std::span<const std::string_view> not_provided_builtins() { return kNotProvided; }

}  // namespace quorix::shell
