#!/usr/bin/env python3
"""Captures the computer's sound output and prints one JSON line per event on standard output.

The sound output is the monitor of the PulseAudio default sink, recorded as 16 kHz mono through
libpulse-simple. Lines: {"event":"ready"} once, then {"event":"pcm","data":...,"waveform":[...]} per
buffer, or a single {"event":"error","error":...} after which the process exits with status 1.
Standard library only.
"""

import base64
import ctypes
import json
import os
import queue
import struct
import sys
import threading

kAudioFormatLinearPCM = 0x6C70636D  # 'lpcm'
kAudioFormatFlagIsFloat = 1 << 0
kAudioFormatFlagIsSignedInteger = 1 << 2
kAudioFormatFlagIsPacked = 1 << 3

SCREEN_OUTPUT = "screen"
AUDIO_OUTPUT = "audio"

SAMPLE_QUEUE_LABEL = "quorix.system-audio"
WAVEFORM_BUCKET_COUNT = 64
FRAGMENT_SECONDS = 0.03  # one delivered buffer: the latency to the page against one line per buffer
CLIENT_NAME = b"quorix-system-audio"
STREAM_NAME = b"system audio"


def f32(value):
    """Rounds to the nearest 32-bit float (overflow gives an infinity, as a float cast does)."""
    return ctypes.c_float(value).value


def _shortestF32(value):
    """The float whose repr is the shortest text that reads back as the same 32-bit float."""
    for digits in range(1, 10):
        shortest = float("%.*g" % (digits, value))
        if f32(shortest) == value:
            return shortest
    return value


def truncatingDivide(total, length):
    quotient = abs(total) // length
    return quotient if total >= 0 else -quotient


# Sample buffers, described the way the capture layer delivers them.


class StreamBasicDescription:
    def __init__(self, formatId, formatFlags, bitsPerChannel, channelsPerFrame):
        self.formatId = formatId
        self.formatFlags = formatFlags
        self.bitsPerChannel = bitsPerChannel
        self.channelsPerFrame = channelsPerFrame


class AudioBuffer:
    def __init__(self, channelCount, data):
        self.channelCount = channelCount
        self.data = data  # bytes, or None
        self.byteSize = len(data) if data is not None else 0


class SampleBuffer:
    def __init__(self, streamDescription, buffers, hasFormatDescription=True, bufferListAvailable=True):
        self.hasFormatDescription = hasFormatDescription
        self.streamDescription = streamDescription
        self.bufferListAvailable = bufferListAvailable
        self.buffers = buffers


# Conversion to mono signed 16-bit samples and level values.


def _appendFrames(values, channels, out, combine):
    width = max(channels, 1)
    count = len(values)
    index = 0
    while index < count:
        frame = values[index:min(index + width, count)]
        out.append(combine(frame))
        index += width


def _combineFloat(frame):
    total = 0.0
    for value in frame:
        total = f32(total + value)
    mean = f32(total / len(frame))
    # A mean that is not a number fails the comparison and reads as full scale.
    scaled = f32(max(mean, -1.0) * 32767.0) if mean < 1.0 else 32767.0
    return int(scaled)


def appendFloatSamples(data, count, channels, out):
    _appendFrames(struct.unpack_from("=%df" % count, data), channels, out, _combineFloat)


def appendI16Samples(data, count, channels, out):
    _appendFrames(struct.unpack_from("=%dh" % count, data), channels, out,
                  lambda frame: truncatingDivide(sum(frame), len(frame)))


def appendU16Samples(data, count, channels, out):
    _appendFrames(struct.unpack_from("=%dH" % count, data), channels, out,
                  lambda frame: truncatingDivide(sum(v - 32768 for v in frame), len(frame)))


def appendI32Samples(data, count, channels, out):
    # The upper 16 bits of each value as a signed number.
    _appendFrames(struct.unpack_from("=%di" % count, data), channels, out,
                  lambda frame: truncatingDivide(sum(v >> 16 for v in frame), len(frame)))


def pcmSamples(buffer):
    samples = []
    if not buffer.hasFormatDescription or buffer.streamDescription is None:
        return samples
    # Room for exactly one buffer: audio that needs more is refused whole.
    if not buffer.bufferListAvailable or len(buffer.buffers) > 1:
        return samples
    fmt = buffer.streamDescription
    for audio in buffer.buffers:
        if audio.data is None:
            continue
        if fmt.formatId != kAudioFormatLinearPCM:
            continue
        width = max(1, audio.channelCount, fmt.channelsPerFrame)
        isFloat = (fmt.formatFlags & kAudioFormatFlagIsFloat) != 0
        isSigned = (fmt.formatFlags & kAudioFormatFlagIsSignedInteger) != 0
        size = audio.byteSize
        if isFloat and fmt.bitsPerChannel == 32:
            appendFloatSamples(audio.data, size // 4, width, samples)
        elif not isFloat and fmt.bitsPerChannel == 16 and isSigned:
            appendI16Samples(audio.data, size // 2, width, samples)
        elif not isFloat and fmt.bitsPerChannel == 16:
            appendU16Samples(audio.data, size // 2, width, samples)
        elif not isFloat and isSigned and fmt.bitsPerChannel == 32:
            appendI32Samples(audio.data, size // 4, width, samples)
    return samples


def waveformSamples(samples):
    n = len(samples)
    if n == 0:
        return []
    step = max(1, n // WAVEFORM_BUCKET_COUNT)
    levels = []
    for bucket in range(WAVEFORM_BUCKET_COUNT):
        start = min(bucket * step, n)
        end = min(start + step, n)
        if start >= end:
            levels.append(0.0)
            continue
        total = 0.0
        for sample in samples[start:end]:
            total = f32(total + abs(f32(sample / 32767.0)))
        levels.append(min(f32(total / (end - start)), 1.0))
    return levels


# Events and their lines.


class HelperEvent:
    def __init__(self, event, data=None, waveform=None, error=None):
        self.event = event
        self.data = data
        self.waveform = waveform
        self.error = error

    def toJSON(self):
        obj = {"event": self.event}
        if self.data is not None:
            obj["data"] = self.data
        if self.waveform is not None:
            obj["waveform"] = [_shortestF32(level) for level in self.waveform]
        if self.error is not None:
            obj["error"] = self.error
        return obj

    @staticmethod
    def fromJSON(obj):
        if not isinstance(obj, dict) or not isinstance(obj.get("event"), str):
            raise ValueError("missing field `event`")
        return HelperEvent(obj["event"], obj.get("data"), obj.get("waveform"), obj.get("error"))


_outputLock = threading.Lock()


def _writeWhole(fd, payload):
    # One write per line where the system allows, and never two lines interleaved. False on a write error.
    with _outputLock:
        view = memoryview(payload)
        while view:
            try:
                written = os.write(fd, view)
            except InterruptedError:
                continue
            except OSError:
                return False
            view = view[written:]
        return True


class HelperOutput:
    """Where the lines and the exit go; the process's own by default."""

    def writeStdout(self, payload):
        # Nobody reads the lines any more (the program is gone): capturing on would be for no one.
        if not _writeWhole(1, payload):
            os._exit(1)

    def writeStderr(self, payload):
        _writeWhole(2, payload)

    def exitProcess(self, status):
        # Other threads are still running: leave at once.
        os._exit(status)


# The PulseAudio side: the default sink is the one "display"; its monitor is what is recorded.

PA_CONTEXT_NOAUTOSPAWN = 1
PA_CONTEXT_READY = 4
PA_CONTEXT_FAILED = 5
PA_CONTEXT_TERMINATED = 6
PA_OPERATION_RUNNING = 0
PA_STREAM_RECORD = 2
PA_SAMPLE_FLOAT32LE = 5


class _SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


class _ChannelMap(ctypes.Structure):
    _fields_ = [("channels", ctypes.c_uint8), ("map", ctypes.c_int * 32)]


class _CVolume(ctypes.Structure):
    _fields_ = [("channels", ctypes.c_uint8), ("values", ctypes.c_uint32 * 32)]


class _ServerInfo(ctypes.Structure):  # the leading members of pa_server_info
    _fields_ = [("user_name", ctypes.c_char_p), ("host_name", ctypes.c_char_p),
                ("server_version", ctypes.c_char_p), ("server_name", ctypes.c_char_p),
                ("sample_spec", _SampleSpec), ("default_sink_name", ctypes.c_char_p)]


class _SinkInfo(ctypes.Structure):  # the leading members of pa_sink_info
    _fields_ = [("name", ctypes.c_char_p), ("index", ctypes.c_uint32), ("description", ctypes.c_char_p),
                ("sample_spec", _SampleSpec), ("channel_map", _ChannelMap), ("owner_module", ctypes.c_uint32),
                ("volume", _CVolume), ("mute", ctypes.c_int), ("monitor_source", ctypes.c_uint32),
                ("monitor_source_name", ctypes.c_char_p)]


class _BufferAttr(ctypes.Structure):
    _fields_ = [("maxlength", ctypes.c_uint32), ("tlength", ctypes.c_uint32), ("prebuf", ctypes.c_uint32),
                ("minreq", ctypes.c_uint32), ("fragsize", ctypes.c_uint32)]


_ServerInfoCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_ServerInfo), ctypes.c_void_p)
_SinkInfoCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_SinkInfo), ctypes.c_int,
                                     ctypes.c_void_p)


def _loadPulse():
    pulse = ctypes.CDLL("libpulse.so.0")
    simple = ctypes.CDLL("libpulse-simple.so.0")
    p = ctypes.c_void_p
    for name, restype, argtypes in (
            ("pa_mainloop_new", p, []),
            ("pa_mainloop_get_api", p, [p]),
            ("pa_mainloop_iterate", ctypes.c_int, [p, ctypes.c_int, p]),
            ("pa_mainloop_free", None, [p]),
            ("pa_context_new", p, [p, ctypes.c_char_p]),
            ("pa_context_connect", ctypes.c_int, [p, ctypes.c_char_p, ctypes.c_int, p]),
            ("pa_context_get_state", ctypes.c_int, [p]),
            ("pa_context_errno", ctypes.c_int, [p]),
            ("pa_context_disconnect", None, [p]),
            ("pa_context_unref", None, [p]),
            ("pa_context_get_server_info", p, [p, _ServerInfoCallback, p]),
            ("pa_context_get_sink_info_by_name", p, [p, ctypes.c_char_p, _SinkInfoCallback, p]),
            ("pa_operation_get_state", ctypes.c_int, [p]),
            ("pa_operation_unref", None, [p]),
            ("pa_usec_to_bytes", ctypes.c_size_t, [ctypes.c_uint64, ctypes.POINTER(_SampleSpec)]),
            ("pa_strerror", ctypes.c_char_p, [ctypes.c_int])):
        function = getattr(pulse, name)
        function.restype = restype
        function.argtypes = argtypes
    simple.pa_simple_new.restype = p
    simple.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                     ctypes.c_char_p, ctypes.POINTER(_SampleSpec), p,
                                     ctypes.POINTER(_BufferAttr), ctypes.POINTER(ctypes.c_int)]
    simple.pa_simple_read.restype = ctypes.c_int
    simple.pa_simple_read.argtypes = [p, p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
    simple.pa_simple_free.restype = None
    simple.pa_simple_free.argtypes = [p]
    return pulse, simple


def _text(raw):
    return raw.decode("utf-8", "replace") if raw else ""


class SerialQueue:
    """One worker thread running jobs in the order they were posted."""

    def __init__(self, label):
        self.label = label
        self._jobs = queue.Queue()
        threading.Thread(target=self._run, name=label, daemon=True).start()

    def post(self, job):
        self._jobs.put(job)

    def _run(self):
        while True:
            self._jobs.get()()


class PulseStream:
    def __init__(self, platform, contentFilter, configuration, delegate):
        self.platform = platform
        self.contentFilter = contentFilter
        self.configuration = configuration
        self.delegate = delegate
        self.output = None
        self.sampleQueue = None
        self.stopping = False
        self._simple = None

    def addStreamOutput(self, output, outputType, sampleQueue):
        if outputType != AUDIO_OUTPUT:
            return "Only audio output is supported"
        self.output = output
        self.sampleQueue = sampleQueue
        return None

    def removeStreamOutput(self, output, outputType):
        self.output = None
        return None

    def startCapture(self, completion):
        threading.Thread(target=self._connect, args=(completion,), daemon=True).start()

    def stopCapture(self, completion):
        self.stopping = True
        completion(None)

    def _connect(self, completion):
        pulse, simple = self.platform.libraries()
        rate = self.configuration["sampleRate"]
        channels = self.configuration["channelCount"]
        spec = _SampleSpec(PA_SAMPLE_FLOAT32LE, rate, channels)
        fragment = pulse.pa_usec_to_bytes(int(FRAGMENT_SECONDS * 1000000), ctypes.byref(spec))
        attr = _BufferAttr(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, fragment)
        error = ctypes.c_int(0)
        monitor = self.contentFilter["display"]["monitorSourceName"].encode("utf-8")
        handle = simple.pa_simple_new(None, CLIENT_NAME, PA_STREAM_RECORD, monitor, STREAM_NAME,
                                      ctypes.byref(spec), None, ctypes.byref(attr), ctypes.byref(error))
        if not handle:
            completion(_text(pulse.pa_strerror(error.value)))
            return
        self._simple = handle
        completion(None)
        threading.Thread(target=self._read, args=(fragment, channels), daemon=True).start()

    def _read(self, fragment, channels):
        pulse, simple = self.platform.libraries()
        chunk = ctypes.create_string_buffer(fragment)
        error = ctypes.c_int(0)
        while not self.stopping:
            if simple.pa_simple_read(self._simple, chunk, fragment, ctypes.byref(error)) < 0:
                if not self.stopping:
                    self.delegate.streamDidStopWithError(_text(pulse.pa_strerror(error.value)))
                return
            data = chunk.raw
            output, sampleQueue = self.output, self.sampleQueue
            if output is None or sampleQueue is None:
                continue
            buffer = SampleBuffer(
                StreamBasicDescription(kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                       32, channels),
                [AudioBuffer(channels, data)])
            sampleQueue.post(lambda b=buffer: output.streamDidOutputSampleBuffer(self, b, AUDIO_OUTPUT))


class PulsePlatform:
    def __init__(self):
        self._libraries = None

    def libraries(self):
        if self._libraries is None:
            self._libraries = _loadPulse()
        return self._libraries

    # Linux has neither a minimum version for this nor a screen-recording permission.
    def supportsAudioCapture(self):
        return True

    def preflightScreenCaptureAccess(self):
        return True

    def requestScreenCaptureAccess(self):
        return True

    def getShareableContent(self, excludeDesktopWindows, onScreenWindowsOnly, completion):
        def query():
            try:
                content, error = self._queryDefaultSink()
            except OSError as failure:  # the client library is not there
                content, error = None, str(failure)
            completion(content, error)
        threading.Thread(target=query, daemon=True).start()

    def _queryDefaultSink(self):
        pulse, _ = self.libraries()
        loop = pulse.pa_mainloop_new()
        context = pulse.pa_context_new(pulse.pa_mainloop_get_api(loop), CLIENT_NAME)
        try:
            # Never start a server of our own: the one named by the client settings or none.
            if pulse.pa_context_connect(context, None, PA_CONTEXT_NOAUTOSPAWN, None) < 0:
                return None, _text(pulse.pa_strerror(pulse.pa_context_errno(context)))
            while True:
                state = pulse.pa_context_get_state(context)
                if state == PA_CONTEXT_READY:
                    break
                if state in (PA_CONTEXT_FAILED, PA_CONTEXT_TERMINATED):
                    return None, _text(pulse.pa_strerror(pulse.pa_context_errno(context)))
                pulse.pa_mainloop_iterate(loop, 1, None)
            found = {}

            def onServerInfo(_context, info, _user):
                if info and info.contents.default_sink_name:
                    found["sink"] = info.contents.default_sink_name

            def onSinkInfo(_context, info, eol, _user):
                if eol == 0 and info and info.contents.monitor_source_name:
                    found["display"] = {"sinkName": _text(info.contents.name),
                                        "monitorSourceName": _text(info.contents.monitor_source_name)}

            serverCallback = _ServerInfoCallback(onServerInfo)
            self._finish(loop, pulse.pa_context_get_server_info(context, serverCallback, None))
            if "sink" in found:
                sinkCallback = _SinkInfoCallback(onSinkInfo)
                self._finish(loop, pulse.pa_context_get_sink_info_by_name(context, found["sink"], sinkCallback, None))
            return {"displays": [found["display"]] if "display" in found else []}, None
        finally:
            pulse.pa_context_disconnect(context)
            pulse.pa_context_unref(context)
            pulse.pa_mainloop_free(loop)

    def _finish(self, loop, operation):
        pulse, _ = self.libraries()
        if not operation:
            return
        while pulse.pa_operation_get_state(operation) == PA_OPERATION_RUNNING:
            if pulse.pa_mainloop_iterate(loop, 1, None) < 0:
                break
        pulse.pa_operation_unref(operation)

    def makeStream(self, contentFilter, configuration, delegate):
        return PulseStream(self, contentFilter, configuration, delegate)


# The capture.


def streamConfiguration():
    return {"width": 2, "height": 2, "minimumFrameInterval": (1, 1), "showsCursor": False, "capturesAudio": True,
            "excludesCurrentProcessAudio": True, "sampleRate": 16000, "channelCount": 1}


class SystemAudioCapture:
    def __init__(self, platform=None, output=None):
        self.stream = None
        self.encoder = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), allow_nan=False)
        self.platform = platform if platform is not None else PulsePlatform()
        self.output = output if output is not None else HelperOutput()

    def start(self):
        if not self.platform.supportsAudioCapture():
            self.writeError("screencapturekit_audio_requires_macos_13")
            return
        if not self.platform.preflightScreenCaptureAccess() and not self.platform.requestScreenCaptureAccess():
            self.writeError("screen_capture_permission_denied")
            return
        self.platform.getShareableContent(False, True, self.handleShareableContent)

    def handleShareableContent(self, content, error):
        if error is not None:
            self.writeError("shareable_content_failed:" + error)
            return
        if content is None or not content["displays"]:
            self.writeError("no_display_available")
            return
        self.startStream(content["displays"][0])

    def startStream(self, display):
        contentFilter = {"display": display, "excludedWindows": []}
        stream = self.platform.makeStream(contentFilter, streamConfiguration(), self)
        error = stream.addStreamOutput(self, AUDIO_OUTPUT, SerialQueue(SAMPLE_QUEUE_LABEL))
        if error is not None:
            self.writeError("add_audio_output_failed:" + error)
            return
        self.stream = stream
        stream.startCapture(self.handleCaptureStarted)

    def handleCaptureStarted(self, error):
        if error is not None:
            self.writeError("start_capture_failed:" + error)
            return
        self.writeReady()

    def streamDidOutputSampleBuffer(self, stream, sampleBuffer, outputType):
        if outputType != AUDIO_OUTPUT or not self.platform.supportsAudioCapture():
            return
        samples = pcmSamples(sampleBuffer)
        if not samples:
            return
        data = base64.b64encode(struct.pack("<%dh" % len(samples), *samples)).decode("ascii")
        self.writeEvent(HelperEvent("pcm", data=data, waveform=waveformSamples(samples)))

    def streamDidStopWithError(self, description):
        self.writeError("stream_stopped:" + description)

    def writeReady(self):
        self.writeEvent(HelperEvent("ready"))

    def writeError(self, text):
        self.writeEvent(HelperEvent("error", error=text))
        self.output.exitProcess(1)

    def writeEvent(self, event):
        try:
            line = (self.encoder.encode(event.toJSON()) + "\n").encode("utf-8")
        except (TypeError, ValueError):
            self.output.writeStderr(b"encode_event_failed\n")
            return
        self.output.writeStdout(line)


def main():
    capture = SystemAudioCapture()
    capture.start()
    # The run loop: the capture's threads do the rest until the process is killed or reports an error.
    threading.Event().wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
