/*
 * Hands out the two compiled-in Bluetooth helper script texts, declared extern here, as string
 * views.
 */
#include <string_view>

#include "platform/linux/bluetooth/script_runner.hpp"

namespace quorix {

extern const std::string_view kBleScanScriptText;
extern const std::string_view kBleConnectScriptText;

std::string_view embedded_ble_scan_script() {
  return kBleScanScriptText;
}
std::string_view embedded_ble_connect_script() {
  return kBleConnectScriptText;
}

}  // namespace quorix
