// Writes the helper's ready line through the helper's own output and returns 255 if that write came
// back: started by the test of a helper whose reader is gone, with an exec, never by forking the
// test's threaded process.
#include "capture/helper_capture.hpp"

int main() {
  quorix::capture::processHelperOutput().writeStdout("{\"event\":\"ready\"}\n");
  return 255;
}
