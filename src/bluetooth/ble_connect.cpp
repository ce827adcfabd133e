#include <atomic>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

#include "bluetooth/ble_connection.hpp"
#include "bluetooth/ble_link.hpp"
#include "bluetooth/ble_text.hpp"
#include "platform/linux/bluetooth/script_runner.hpp"
#include "support/child_process.hpp"

namespace quorix {

struct FirstLineHandover {
  std::mutex lock;
  std::condition_variable ready;
  bool delivered = false;
  bool cancelled = false;  // the pages that asked are gone, or the program ends
  bool read_ok = false;
  std::string text;  // the line as read, or the read error
};

namespace {

std::atomic<std::uint64_t> next_helper_serial{1};

// The connect commands under way and the first lines they wait for. Never destroyed: a task may
// still leave it while the process ends.
struct ConnectsUnderWay {
  std::mutex lock;
  std::condition_variable changed;
  int tasks = 0;
  bool closed = false;
  std::vector<std::shared_ptr<FirstLineHandover>> waiting;
};

ConnectsUnderWay& connects() {
  static auto* under_way = new ConnectsUnderWay;
  return *under_way;
}

// Wakes every connect that waits for its first line: it stops its helper and fails.
void cancel_waiting_connects() {
  auto& c = connects();
  std::lock_guard guard(c.lock);
  for (const auto& handover : c.waiting) {
    std::lock_guard wake(handover->lock);
    handover->cancelled = true;
    handover->ready.notify_all();
  }
}

using ConnectOutcome = Outcome<BleDevice>;

void remove_script(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The device as held names the event: the script's own line may carry empty members once the device
// has left BlueZ.
ConnectionLostPayload lost_payload(ConnectionLostPayload line, const std::optional<BleDevice>& held) {
  if (!held) return line;
  line.device_id = held->id;
  line.address = held->address;
  if (line.name.empty()) line.name = held->name;
  return line;
}

void emit_lost(AppHandle* app, const ConnectionLostPayload& lost) {
  print_line("macOS Bluetooth connection lost: device_id=" + lost.device_id + ", reason=" + lost.reason);
  if (app != nullptr) app->emit("bluetooth://connection-lost", serialize_connection_lost(lost));
}

}  // namespace

void read_ble_helper_stdout(int fd, std::shared_ptr<FirstLineHandover> handover, AppHandle* app,
                            std::uint64_t helper_serial, std::shared_ptr<bool> output_ended) {
  LineReader reader(fd, kBleHelperLines);
  std::string line;
  {
    const auto read = reader.next(line);
    std::lock_guard guard(handover->lock);
    handover->delivered = true;
    handover->read_ok = read.has_value();
    handover->text = read ? line : read.error();  // the line is empty when the output ended first
    handover->ready.notify_all();
  }
  handover.reset();

  bool reported_lost = false;
  for (;;) {
    const auto read = reader.next(line);
    if (!read) {
      print_line("macOS Bluetooth helper stdout read failed: " + read.error());
      break;
    }
    if (*read == LineReader::Read::End) {
      print_line("macOS Bluetooth helper stdout closed");
      break;
    }
    const std::string_view trimmed = trim_white(line);
    print_line("macOS Bluetooth helper stdout event: " + std::string(trimmed));
    if (trimmed.empty()) continue;
    auto event = parse_connection_event(trimmed);
    if (!event || event.value->event != "connection_lost") continue;
    emit_lost(app, lost_payload(event.value->fields, held_device_of(helper_serial)));
    reported_lost = true;
    take_ble_connection_if_matches(helper_serial);
  }
  // Still held: the helper ended (killed, crashed, failed) without our stop. A connect may have
  // stored it after its lost line was reported already.
  const auto ended = finish_ble_helper_output(helper_serial, output_ended);
  if (ended && !reported_lost) emit_lost(app, lost_payload({"", "", "", "device_disconnected"}, ended));
}

void read_ble_helper_stderr(int fd) {
  LineOptions options = kBleHelperLines;
  options.strip_newline = true;
  if (const auto failed = read_lines(fd, print_line, options)) {
    print_line("macOS Bluetooth helper stderr read failed: " + *failed);
  }
  print_line("macOS Bluetooth helper stderr closed");
}

ConnectOutcome connect_ble_device(const std::string& device_id, AppHandle* app) {
  auto handover = std::make_shared<FirstLineHandover>();
  std::uint64_t generation = 0;
  {
    // The generation is read where the connect registers: an end of the pages or of the program after
    // this either wakes it or raises the generation past it.
    std::lock_guard guard(connects().lock);
    if (connects().closed) return ConnectOutcome::failure(kConnectCancelledText);
    connects().waiting.push_back(handover);
    generation = ble_connection_generation();
  }
  struct Leave {
    std::shared_ptr<FirstLineHandover> handover;
    ~Leave() {
      std::lock_guard guard(connects().lock);
      std::erase(connects().waiting, handover);
    }
  } leave{handover};

  std::string error;
  const auto path = write_helper_script(kConnectScriptName, ble_connect_script_text(), error);
  if (!path) return ConnectOutcome::failure(error);
  auto child = start_script(*path, device_id, error);
  if (!child) return ConnectOutcome::failure(error);

  BleConnection connection{*path, {}, BleHelper{next_helper_serial++, std::move(*child)}};
  std::thread(read_ble_helper_stderr, connection.helper.process.take_stderr()).detach();
  std::thread(read_ble_helper_stdout, connection.helper.process.take_stdout(), handover, app, connection.helper.serial,
              connection.helper.output_ended)
      .detach();

  // A failed helper must not end the link of a held helper of the same device.
  const auto stop_failed = [&] {
    stop_ble_helper(connection, ble_connection_holds(device_id) ? HelperLink::Leave : HelperLink::Disconnect);
  };
  bool read_ok = false;
  std::string first;
  {
    std::unique_lock guard(handover->lock);
    const bool answered = handover->ready.wait_for(guard, ble_waits().connect_result,
                                                   [&] { return handover->delivered || handover->cancelled; });
    if (!answered || handover->cancelled) {
      guard.unlock();
      stop_failed();
      return ConnectOutcome::failure(answered ? kConnectCancelledText : "macOS Bluetooth connect timed out");
    }
    read_ok = handover->read_ok;
    first = std::move(handover->text);
  }
  const auto fail_stopped = [&](std::string text) {
    stop_failed();
    return ConnectOutcome::failure(std::move(text));
  };
  if (!read_ok) return fail_stopped("Read macOS Bluetooth connect result failed: " + first);
  const std::string_view trimmed = trim_white(first);
  if (trimmed.empty()) return fail_stopped("macOS Bluetooth connect helper returned empty output");
  auto result = parse_connect_result(trimmed);
  if (!result) {
    return fail_stopped("Parse macOS Bluetooth connect result failed: " + result.error +
                        "; raw=" + debug_quoted(first));
  }
  if (!result.value->ok) {
    // The script exits by itself after a failure result.
    wait_for_helper_exit(connection.helper.process);
    remove_script(connection.script_path);
    return ConnectOutcome::failure(result.value->error.value_or("macOS Bluetooth connect failed"));
  }
  if (!result.value->device) return fail_stopped("macOS Bluetooth connect result missing device");
  connection.device = *result.value->device;
  BleDevice device = connection.device;
  // A script that ended right after its result leaves no link to hold: the page must not count
  // the device as connected.
  if (!store_ble_connection(std::move(connection), generation)) return ConnectOutcome::failure(kConnectEndedText);
  return ConnectOutcome::success(std::move(device));
}

BleConnectTask::BleConnectTask() {
  std::lock_guard guard(connects().lock);
  ++connects().tasks;
}

BleConnectTask::~BleConnectTask() {
  std::lock_guard guard(connects().lock);
  --connects().tasks;
  connects().changed.notify_all();
}

// The held connection's stop raises the generation first, so that a connect already past its wait
// holds nothing either.
void end_links_of_pages() {
  stop_held_connection();
  cancel_waiting_connects();
}

void shut_down_ble_link() {
  {
    std::lock_guard guard(connects().lock);
    connects().closed = true;
  }
  stop_held_connection();
  cancel_waiting_connects();
  // A cancelled connect stops its helper (the stop grace at most), then answers.
  auto& c = connects();
  std::unique_lock guard(c.lock);
  c.changed.wait_for(guard, ble_waits().helper_stop_grace + std::chrono::seconds(2), [&] { return c.tasks == 0; });
}

void reopen_ble_link_for_testing() {
  std::lock_guard guard(connects().lock);
  connects().closed = false;
}

}  // namespace quorix
