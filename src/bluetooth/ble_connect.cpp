#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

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
  bool read_ok = false;
  std::string text;  // the line as read, or the read error
};

namespace {

std::atomic<std::uint64_t> next_helper_serial{1};

// The pages now shown and the connect commands under way. Never destroyed: a task may still leave it
// while the process ends.
struct PageConnects {
  std::mutex lock;
  std::condition_variable answered;
  // One per generation of pages: stopped when they go, and then replaced for the next ones, or for
  // good when the program ends.
  std::stop_source pages;
  int under_way = 0;  // commands that have not answered yet
};

PageConnects& page_connects() {
  static auto* connects = new PageConnects;
  return *connects;
}

// Why a connect's token was stopped: the program's end leaves the stopped source in place.
const char* cancelled_text() {
  auto& c = page_connects();
  std::lock_guard guard(c.lock);
  return c.pages.stop_requested() ? kConnectProgramEndsText : kConnectPagesGoneText;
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

ConnectOutcome connect_ble_device(const std::string& device_id, AppHandle* app, const std::stop_token& pages) {
  if (pages.stop_requested()) return ConnectOutcome::failure(cancelled_text());
  auto handover = std::make_shared<FirstLineHandover>();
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
    // The end of the pages wakes the wait; taken under the lock, so the wake cannot fall between the
    // wait's look at the token and its sleep.
    const std::stop_callback wake(pages, [&handover] {
      { const std::lock_guard taken(handover->lock); }
      handover->ready.notify_all();
    });
    std::unique_lock guard(handover->lock);
    // A line that has come counts before the pages' end: the store then tells that they are gone.
    handover->ready.wait_for(guard, ble_waits().connect_result,
                             [&] { return handover->delivered || pages.stop_requested(); });
    if (!handover->delivered) {
      guard.unlock();
      stop_failed();
      return ConnectOutcome::failure(pages.stop_requested() ? cancelled_text() : "macOS Bluetooth connect timed out");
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
  // the device as connected. Nor may a connect whose pages have gone hold one.
  if (!store_ble_connection(std::move(connection), pages)) {
    return ConnectOutcome::failure(pages.stop_requested() ? cancelled_text() : kConnectEndedText);
  }
  return ConnectOutcome::success(std::move(device));
}

BleConnectTask::BleConnectTask() {
  auto& c = page_connects();
  std::lock_guard guard(c.lock);
  pages_ = c.pages.get_token();
  ++c.under_way;
}

BleConnectTask::~BleConnectTask() {
  auto& c = page_connects();
  std::lock_guard guard(c.lock);
  --c.under_way;
  c.answered.notify_all();
}

// The tokens are stopped before the held connection is: a connect already past its wait then either
// stored its link before, which this stop ends, or finds its token stopped when it stores.
void end_links_of_pages() {
  std::stop_source gone;
  {
    std::lock_guard guard(page_connects().lock);
    gone = std::exchange(page_connects().pages, std::stop_source());
  }
  gone.request_stop();
  stop_held_connection();
}

void shut_down_ble_link() {
  auto& c = page_connects();
  std::stop_source ending;
  {
    std::lock_guard guard(c.lock);
    ending = c.pages;
  }
  ending.request_stop();
  stop_held_connection();
  // A cancelled connect stops its helper (the stop grace at most), then answers.
  std::unique_lock guard(c.lock);
  c.answered.wait_for(guard, ble_waits().helper_stop_grace + std::chrono::seconds(2), [&] { return c.under_way == 0; });
}

void reopen_ble_link_for_testing() {
  std::lock_guard guard(page_connects().lock);
  page_connects().pages = std::stop_source();
}

}  // namespace quorix
