/* The C interface of libquorix_system_audio: in-process capture of the system's sound output and the
 * microphone permission of the process. Load it with dlopen and look the four names up. */
#ifndef QUORIX_SYSTEM_AUDIO_H
#define QUORIX_SYSTEM_AUDIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUORIX_SYSTEM_AUDIO_EXPORT __attribute__((visibility("default")))

/* Report kinds. */
#define QUORIX_SYSTEM_AUDIO_READY 0
#define QUORIX_SYSTEM_AUDIO_AUDIO 1
#define QUORIX_SYSTEM_AUDIO_ERROR 2

/* Every pointer is valid only during the call; copy what you keep. Kind 1 gives at least one sample
 * and exactly 64 levels; kind 2 gives a NUL-terminated UTF-8 text. Unused slots are null or 0. */
typedef void (*SystemAudioCallback)(int32_t kind, const int16_t* pcm, intptr_t pcm_count, const float* waveform,
                                    intptr_t waveform_count, const char* error, void* user_data);

/* Always 0; every outcome arrives through the callback. A start while a capture is active reports
 * ready at once to this call's own user data. */
QUORIX_SYSTEM_AUDIO_EXPORT int32_t quorix_system_audio_start(SystemAudioCallback callback, void* user_data);
/* 0: stopped, or nothing was active; 1: the stop did not finish within 5 seconds. */
QUORIX_SYSTEM_AUDIO_EXPORT int32_t quorix_system_audio_stop(void);
/* 1 granted, 0 refused or restricted, 2 not yet decided, -1 any other state. */
QUORIX_SYSTEM_AUDIO_EXPORT int32_t quorix_microphone_authorization_status(void);
/* 1 granted, 0 refused or restricted, -1 any other state. */
QUORIX_SYSTEM_AUDIO_EXPORT int32_t quorix_request_microphone_access(void);

typedef int32_t (*QuorixSystemAudioStartFn)(SystemAudioCallback, void*);
typedef int32_t (*QuorixSystemAudioStopFn)(void);
typedef int32_t (*QuorixMicrophoneAuthorizationStatusFn)(void);
typedef int32_t (*QuorixRequestMicrophoneAccessFn)(void);

#ifdef __cplusplus
}
#endif

#endif
