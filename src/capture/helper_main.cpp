// quorix-system-audio-helper: captures the sound output and prints one JSON line per event.

#include <unistd.h>

#include <exception>
#include <memory>

#include "capture/helper_capture.hpp"
#include "support/start_up.hpp"

int main() {
  std::shared_ptr<quorix::capture::SystemAudioCapture> capture;
  try {
    capture = std::make_shared<quorix::capture::SystemAudioCapture>(quorix::capture::pulseOutputCapture());
    capture->start();
  } catch (const std::exception& e) {
    quorix::exit_on_start_up_error("quorix-system-audio-helper", e.what());
  }
  // The layer's threads and the sample queue do the rest; the process ends when killed or after an
  // error line.
  for (;;) ::pause();
  return 0;
}
