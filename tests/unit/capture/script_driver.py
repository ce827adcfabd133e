"""Runs the embedded capture script's own functions on the cases a test hands over and prints, per
case, one JSON line with what the script produced. Usage: script_driver.py SCRIPT CASES.json"""

import importlib.util
import json
import sys


def load(path):
    spec = importlib.util.spec_from_file_location("system_audio_capture", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class RecordingOutput:
    def __init__(self):
        self.out = b""
        self.err = b""
        self.exits = []

    def writeStdout(self, payload):
        self.out += payload

    def writeStderr(self, payload):
        self.err += payload

    def exitProcess(self, status):
        self.exits.append(status)


class FakeStream:
    def __init__(self, case, delegate):
        self.case = case
        self.delegate = delegate

    def addStreamOutput(self, output, outputType, sampleQueue):
        return self.case.get("addOutputError")

    def startCapture(self, completion):
        completion(self.case.get("startError"))
        if self.case.get("startError") is None and self.case.get("streamError") is not None:
            self.delegate.streamDidStopWithError(self.case["streamError"])


class FakePlatform:
    """Answers at once on the calling thread, as configured by the case."""

    def __init__(self, case):
        self.case = case

    def supportsAudioCapture(self):
        return self.case.get("supportsAudioCapture", True)

    def preflightScreenCaptureAccess(self):
        return self.case.get("preflight", True)

    def requestScreenCaptureAccess(self):
        return self.case.get("request", True)

    def getShareableContent(self, excludeDesktopWindows, onScreenWindowsOnly, completion):
        if self.case.get("contentError") is not None:
            completion(None, self.case["contentError"])
            return
        content = {"none": None, "empty": {"displays": []}}.get(
            self.case.get("content"), {"displays": [{"sinkName": "fake_sink", "monitorSourceName": "fake_sink.monitor"}]})
        completion(content, None)

    def makeStream(self, contentFilter, configuration, delegate):
        return FakeStream(self.case, delegate)


def sampleBuffer(module, case):
    fmt = case.get("format")
    description = None if fmt is None else module.StreamBasicDescription(
        fmt["formatId"], fmt["formatFlags"], fmt["bitsPerChannel"], fmt["channelsPerFrame"])
    buffers = [module.AudioBuffer(b["channelCount"], None if b["null"] else bytes.fromhex(b["hex"]))
               for b in case["buffers"]]
    return module.SampleBuffer(description, buffers, case["hasFormatDescription"], case["bufferListAvailable"])


def main():
    module = load(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as handle:
        cases = json.load(handle)
    results = []
    for case in cases["buffers"]:
        buffer = sampleBuffer(module, case)
        samples = module.pcmSamples(buffer)
        output = RecordingOutput()
        capture = module.SystemAudioCapture(platform=FakePlatform({}), output=output)
        capture.streamDidOutputSampleBuffer(None, buffer, module.AUDIO_OUTPUT)
        results.append({"name": case["name"], "samples": samples, "levels": module.waveformSamples(samples),
                        "out": output.out.decode("utf-8")})
    for case in cases["scenarios"]:
        output = RecordingOutput()
        module.SystemAudioCapture(platform=FakePlatform(case), output=output).start()
        results.append({"name": case["name"], "out": output.out.decode("utf-8"),
                        "err": output.err.decode("utf-8"), "exits": output.exits})
    results.append({"name": "numbers", "out": json.dumps(cases["numbers"], separators=(",", ":"))})
    sys.stdout.write(json.dumps(results))


if __name__ == "__main__":
    main()
