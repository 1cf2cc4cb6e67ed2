"""zq_audio: audio event detection from Python, over the zq_audio_analytics C
libraries (loaded with ctypes; nothing to compile).

    import zq_audio
    for event in zq_audio.detect_file("recording.wav"):
        print(event.start, event.end, event.kind, event.label, event.confidence)

    with zq_audio.Engine(sample_rate=16000, frame_ms=40) as engine:
        engine.thresholds = {"siren": 0.9}
        result = engine.process(frame)          # one frame of 640 int16 samples
        events = engine.process_stream(samples)  # incidents in audio of any length

The libraries are found beside the package when it was installed by
`cmake --install` (<prefix>/python/zq_audio next to <prefix>/lib), or in the
folder named by the environment variable ZQ_AUDIO_LIBRARY_DIR.
"""

from ._engine import Engine, Event, Result, Stream, supported_configurations
from ._errors import (AudioFormatError, LibraryNotFoundError, ModelError, ThresholdError,
                      UnsupportedConfigurationError, ZqAudioError)
from ._wav import detect_file


def version():
    """The engine library's version string."""
    from ._native import native
    return native().version().decode()


__all__ = ["Engine", "Event", "Result", "Stream", "detect_file", "supported_configurations", "version", "ZqAudioError",
           "LibraryNotFoundError", "UnsupportedConfigurationError", "ModelError", "ThresholdError",
           "AudioFormatError"]
