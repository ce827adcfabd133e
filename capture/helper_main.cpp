// quorix-system-audio-helper: captures the sound output and prints one JSON line per event.

#include <unistd.h>

#include <memory>

#include "capture/helper_capture.hpp"

int main() {
  auto capture = std::make_shared<quorix::capture::SystemAudioCapture>(quorix::capture::pulseOutputCapture());
  capture->start();
  // The layer's threads and the sample queue do the rest; the process ends when killed or after an
  // error line.
  for (;;) ::pause();
  return 0;
}
