/*
 * Starts and stops an external system-audio capture helper and turns its standard-output lines
 * into application audio events. The start either runs a bundled helper binary, or writes the
 * embedded script to a temporary file and tries each configured interpreter in isolated mode. Two
 * threads then read the child's stdout and stderr. The first stdout line travels through a
 * one-shot channel to the start, which waits for it and accepts only a "ready" event; any other
 * outcome kills the child, joins the readers and removes the script. Each stdout line is parsed as
 * a JSON object or four-element array and forwarded as "system" audio events.
 */
#include "audio/helper_process.hpp"

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "audio/capture_settings.hpp"
#include "audio/conversion.hpp"
#include "audio/diagnostics.hpp"
#include "audio/library_binding.hpp"
#include "audio/one_shot.hpp"
#include "support/child_process.hpp"
#include "support/temp_file.hpp"
#include "support/utf8.hpp"

namespace quorix::audio {

namespace {

// Prefix of the start's failure codes, followed by a colon and a detail.
constexpr const char* kUnavailable = "SCREEN_CAPTURE_UNAVAILABLE";
// Type name quoted in the array-length and wrong-type messages.
constexpr const char* kRecord = "struct SystemAudioHelperEvent";

// Names a value's JSON type for error messages and quotes scalar values. Objects and any other
// type read as "map".
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Null counts as absent. Returns an error message or nothing.
std::optional<std::string> read_text(const Json& v, std::optional<std::string>& out) {
  // An absent or null field leaves out as it was, so a null `event` later counts as missing.
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return "invalid type: " + describe(v) + ", expected a string";
  out = v.get<std::string>();
  return std::nullopt;
}

// A single non-number item rejects the whole array, and out then stays unset.
std::optional<std::string> read_waveform(const Json& v, std::optional<std::vector<float>>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return "invalid type: " + describe(v) + ", expected a sequence";
  std::vector<float> values;
  values.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_number()) return "invalid type: " + describe(item) + ", expected f32";
    // Beyond the float range a value is infinite (and written as null), not undefined.
    const double d = item.get<double>();
    constexpr double kMax = std::numeric_limits<float>::max();
    // For example, 1e39 becomes +infinity and 3.5 is narrowed as usual.
    values.push_back(d > kMax    ? std::numeric_limits<float>::infinity()
                     : d < -kMax ? -std::numeric_limits<float>::infinity()
                                 : static_cast<float>(d));
  }
  out = std::move(values);
  return std::nullopt;
}

// Blank lines are ignored, and unparsable ones are printed with the raw text. A "pcm" record emits
// its data and its waveform, each only when present. "ready" produces no output, because the start
// reads that line through the one-shot channel.
void handle_helper_line(AppHandle& app, const std::string& raw) {
  const std::string_view line = trim_white(raw);
  if (line.empty()) return;
  const auto event = deserialize_system_audio_helper_event(line);
  if (!event) {
    print_out("Parse macOS system audio helper event failed: " + event.error() + "; raw=" + debug_quoted(line));
    return;
  }
  if (event->event == "pcm") {
    // The Base64 text goes into the payload without being decoded, and the emit result is
    // discarded.
    if (event->data) (void)app.emit_text(kPcmEvent, pcm_payload_text("system", *event->data));
    if (event->waveform) emit_waveform(app, *event->waveform, "system");
  } else if (event->event == "ready") {
  } else if (event->event == "error") {
    print_out("macOS system audio helper error: " + event->error.value_or("unknown"));
  } else {
    print_out("Unknown macOS system audio helper event: " + event->event);
  }
}

// Reads one of the child's pipes until it closes or a read fails, then closes it and says so.
void read_helper_pipe(int fd, const std::string& pipe, const std::function<void(const std::string&)>& on_line) {
  // read_lines returns a message only when reading failed; the "closed" line is printed in either
  // case.
  if (const auto failed = read_lines(fd, on_line, kHelperLines)) {
    print_out("macOS system audio helper " + pipe + " read failed: " + *failed);
  }
  print_out("macOS system audio helper " + pipe + " closed");
}

// Runs on its own thread until stdout ends. Only the first line is sent to the start, and every
// line, the first included, is also handled as an event.
void read_system_audio_helper_stdout(int fd, OneShot<std::string>::Sender sender, AppHandle* app,
                                     std::shared_ptr<SourceWatch> watch) {
  bool first = true;
  read_helper_pipe(fd, "stdout", [&](const std::string& line) {
    if (first) {
      first = false;
      (void)sender.send(line);  // the start may have given up already
    }
    handle_helper_line(*app, line);
  });
  // The helper has ended (or closed its output, which is the same to us).
  if (watch) watch->ended();
}

void read_system_audio_helper_stderr(int fd) {
  read_helper_pipe(fd, "stderr", [](const std::string& line) { print_out("[macos-system-audio-helper] " + line); });
}

// The child must be killed before joining, because the readers block on its pipes until it exits;
// joining first would hang on a helper that keeps running.
void end_child(ChildProcess& child, std::thread& out_reader, std::thread& err_reader,
               const std::optional<std::filesystem::path>& script) {
  child.kill();
  (void)child.wait();
  // The child is gone, so both pipes are at their end and the readers finish.
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  // Removing is harmless when there is no script or it was already removed.
  remove_helper_script(script);
}

}  // namespace

// Parses one line strictly. Repeated top-level keys among the four known names fail, unknown keys
// are ignored, an object needs `event`, and an array must hold exactly event, data, waveform and
// error in that order.
Result<SystemAudioHelperEvent> deserialize_system_audio_helper_event(std::string_view line) {
  std::optional<std::string> duplicate;
  // Indexed like kNames; once one duplicate is recorded, no further keys are tracked.
  bool seen[4] = {false, false, false, false};
  static const char* const kNames[4] = {"event", "data", "waveform", "error"};
  Json value;
  try {
    value = Json::parse(line.begin(), line.end(), [&](int depth, Json::parse_event_t event, Json& parsed) {
      // Only keys of the top-level object are counted; a repeated key inside a nested value is
      // ignored.
      if (depth == 1 && event == Json::parse_event_t::key && !duplicate) {
        for (int i = 0; i < 4; ++i) {
          if (parsed == kNames[i]) {
            if (seen[i]) duplicate = kNames[i];
            seen[i] = true;
          }
        }
      }
      return true;
    });
  } catch (const Json::exception& e) {
    // The reader's whole family: a number beyond the double range is out_of_range, not parse_error.
    std::string message = e.what();
    // Strips the library's "[json.exception.…] " prefix so that only the message text remains.
    if (const auto pos = message.find("] "); message.starts_with("[json.exception.") && pos != std::string::npos) {
      message.erase(0, pos + 2);
    }
    return fail(std::move(message));
  }
  // Duplicates are reported only after the whole line has parsed successfully.
  if (duplicate) return fail("duplicate field `" + *duplicate + "`");

  SystemAudioHelperEvent record;
  std::optional<std::string> event;
  std::optional<std::string> error;
  if (value.is_object()) {
    // Fields are read in the object's own iteration order, and the first bad field ends the parse.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "event")
        error = read_text(*it, event);
      else if (it.key() == "data")
        error = read_text(*it, record.data);
      else if (it.key() == "waveform")
        error = read_waveform(*it, record.waveform);
      else if (it.key() == "error")
        error = read_text(*it, record.error);
      if (error) return fail(std::move(*error));
    }
    if (!event) return fail("missing field `event`");
  } else if (value.is_array()) {
    if (value.size() != 4) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected " + kRecord + " with 4 elements");
    }
    // Unlike in the object form, a null event here is a type error rather than a missing field.
    if (!value[0].is_string()) return fail("invalid type: " + describe(value[0]) + ", expected a string");
    event = value[0].get<std::string>();
    // The || short-circuits, so the first failing element stops the rest from being read.
    if ((error = read_text(value[1], record.data)) || (error = read_waveform(value[2], record.waveform)) ||
        (error = read_text(value[3], record.error))) {
      return fail(std::move(*error));
    }
  } else {
    return fail("invalid type: " + describe(value) + ", expected " + kRecord);
  }
  record.event = std::move(*event);
  return record;
}

std::optional<std::filesystem::path> find_system_audio_helper(const AppHandle& app) {
  return find_candidate_file(app, kSystemAudioHelperFile);
}

Result<std::filesystem::path> write_system_audio_script() {
  const auto nanos = unix_time_nanos();
  // Without a current time no path is formed and nothing is written.
  if (!nanos) return fail("Read system time failed: second time provided was later than self");
  const auto path = temp_script_path(kSystemAudioScriptName, *nanos, ".py");
  // Created exclusively: a planted file or link in the shared folder is never written through.
  if (const auto error = write_exclusive_file(path, system_audio_capture_script())) {
    return fail("Write macOS audio helper failed: " + *error);
  }
  return path;
}

// Removal errors, including a file that is already gone, are ignored.
void remove_helper_script(const std::optional<std::filesystem::path>& path) {
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

Result<SystemAudioHelperProcess> start_system_audio_helper(AppHandle& app, std::shared_ptr<SourceWatch> watch,
                                                           std::stop_token cancel) {
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> script;
  // A bundled binary runs directly. Otherwise the script path is kept so that every later failure
  // path can remove it.
  if (const auto helper = find_system_audio_helper(app)) {
    print_out("Using bundled macOS system audio helper: " + repair_utf8(helper->native()));
    argv = {helper->native()};
  } else {
    auto written = write_system_audio_script();
    if (!written) return fail(std::move(written).error());
    script = std::move(*written);
    print_out("Bundled macOS system audio helper not found; falling back to Swift script: " +
              repair_utf8(script->native()));
  }

  // Each failed spawn overwrites this, so the failure names the last attempt only.
  std::string spawn_error;
  std::optional<ChildProcess> child;
  const auto try_spawn = [&](const std::vector<std::string>& command) {
    auto started = ChildProcess::spawn(command);
    if (started)
      child = std::move(*started);
    else
      spawn_error = std::move(started).error();
  };
  if (script) {
    // Isolated mode: the script's folder (the shared temporary folder, where anyone may plant a
    // json.py) never joins the import path, and no PYTHON* variable or user site folder counts.
    for (const std::string& interpreter : capture_settings().script_interpreters) {
      // The first interpreter that spawns is used, whether or not it can run the script.
      try_spawn({interpreter, "-I", script->native()});
      if (child) break;
    }
  } else {
    try_spawn(argv);
  }
  // Neither the binary nor any interpreter started, so the script is removed before returning.
  if (!child) {
    remove_helper_script(script);
    return fail(std::string(kUnavailable) + ":" + spawn_error);
  }

  // The stdout reader owns the sender, while the start keeps the receiver to wait for the first
  // line.
  auto [sender, receiver] = OneShot<std::string>::make();
  // The readers get the application handle as a raw pointer, so end_child or the stop must join
  // them while the handle still exists.
  std::thread out_reader(read_system_audio_helper_stdout, child->take_stdout(), std::move(sender), &app,
                         std::move(watch));
  std::thread err_reader(read_system_audio_helper_stderr, child->take_stderr());

  // Waits at most helper_ready_wait; cancellation and timeout both come back as wait errors.
  auto first = receiver.recv_for(capture_settings().helper_ready_wait, cancel);
  std::string failure;
  if (auto* wait_error = std::get_if<OneShot<std::string>::WaitError>(&first)) {
    failure = *wait_error == OneShot<std::string>::WaitError::Cancelled
                  ? std::string(kUnavailable) + ":start_cancelled"
                  : std::string(kUnavailable) + ":ready_timeout:" + wait_error_text(*wait_error);
  } else {
    const std::string& line = std::get<std::string>(first);
    // The first line is parsed again here, independently of the reader thread, which handles it as
    // well.
    const auto event = deserialize_system_audio_helper_event(trim_white(line));
    if (!event) {
      failure = std::string(kUnavailable) + ":invalid_ready_event:" + event.error() + "; raw=" + debug_quoted(line);
    } else if (event->event == "ready") {
      // The path stays in the returned record, and the stop's end_child removes it again with
      // errors ignored.
      remove_helper_script(script);
      return SystemAudioHelperProcess{script, std::move(*child), std::move(out_reader), std::move(err_reader)};
    } else if (event->event == "error") {
      // Helper-reported errors get the permission-denied or unavailable prefix based on their
      // text.
      failure = classify_screen_capture_error(event->error.value_or("unknown"));
    } else {
      failure = std::string(kUnavailable) + ":unexpected_ready_event:" + event->event;
    }
  }
  // Every outcome except "ready" ends here: the child is killed, both readers are joined and the
  // script is removed.
  end_child(*child, out_reader, err_reader, script);
  return fail(std::move(failure));
}

void stop_system_audio_helper(SystemAudioHelperProcess helper) {
  // The helper record is taken by value, so its child and threads are used up by the stop.
  end_child(helper.child, helper.stdout_reader, helper.stderr_reader, helper.script_path);
}

}  // namespace quorix::audio
