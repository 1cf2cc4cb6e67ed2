"""zq_audio: audio event detection from Python, over the zq_audio_analytics C
libraries (loaded with ctypes; nothing to compile).

    import zq_audio
    for event in zq_audio.detect_file("recording.wav"):
        print(event.start, event.end, event.kind, event.label, event.confidence)

    with zq_audio.Engine(sample_rate=16000, frame_ms=40) as engine:
        engine.thresholds = {"siren": 0.9}
        result = engine.process(frame)          # one frame of 640 int16 samples
        events = engine.process_stream(samples)  # incidents in audio of any length

The libraries are found in the folder named by the environment variable
ZQ_AUDIO_LIBRARY_DIR, beside the package when `cmake --install` put it there
(<prefix>/python/zq_audio next to <prefix>/lib), in <sys.prefix>/lib (a venv
that both pip and `cmake --install --prefix` installed into), or by the
dynamic loader.
"""

# The C libraries' release (the CMake project's version), also the package's.
__version__ = "2022.10.5"

from ._engine import Engine, Event, Result, Stream, supported_configurations
from ._errors import (AudioFormatError, LibraryNotFoundError, ModelError, ThresholdError,
                      UnsupportedConfigurationError, ZqAudioError)
from ._wav import detect_file


def version() -> str:
    """The engine library's version string."""
    from ._native import native
    return str(native().version().decode())


__all__ = ["Engine", "Event", "Result", "Stream", "detect_file", "supported_configurations", "version", "ZqAudioError",
           "LibraryNotFoundError", "UnsupportedConfigurationError", "ModelError", "ThresholdError",
           "AudioFormatError"]
