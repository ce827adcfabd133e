// The built library as a caller loads it: exactly the four exports, and the microphone always
// authorised on Linux without a prompt.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "capture/quorix_system_audio.h"

namespace {

TEST(LibraryExports, FourCExportsAndTheMicrophoneIsAlwaysGranted) {
  const char* build = std::getenv("QUORIX_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string path = std::string(build) + "/bin/libquorix_system_audio.so";
  void* library = dlopen(path.c_str(), RTLD_NOW);
  ASSERT_NE(library, nullptr) << dlerror();
  auto status =
      reinterpret_cast<QuorixMicrophoneAuthorizationStatusFn>(dlsym(library, "quorix_microphone_authorization_status"));
  auto request = reinterpret_cast<QuorixRequestMicrophoneAccessFn>(dlsym(library, "quorix_request_microphone_access"));
  auto stop = reinterpret_cast<QuorixSystemAudioStopFn>(dlsym(library, "quorix_system_audio_stop"));
  ASSERT_NE(status, nullptr);
  ASSERT_NE(request, nullptr);
  ASSERT_NE(stop, nullptr);
  EXPECT_NE(dlsym(library, "quorix_system_audio_start"), nullptr);
  EXPECT_EQ(status(), 1);
  EXPECT_EQ(request(), 1);
  EXPECT_EQ(stop(), 0);  // nothing active
  // The core's C++ names stay inside.
  EXPECT_EQ(dlsym(library, "_ZN6quorix7capture10pcmSamplesERKNS0_12SampleBufferE"), nullptr);
}

}  // namespace
