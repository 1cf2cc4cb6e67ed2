"""Exceptions of the package. Every message says what to do about it."""


class ZqAudioError(Exception):
    """Base class of every error this package raises."""


class LibraryNotFoundError(ZqAudioError, OSError):
    """The C libraries could not be found or loaded."""


class UnsupportedConfigurationError(ZqAudioError, ValueError):
    """The engine does not analyse this sample rate with this frame length."""


class ModelError(ZqAudioError):
    """The model container could not be loaded or read."""


class ThresholdError(ZqAudioError, ValueError):
    """A threshold setting was refused."""


class AudioFormatError(ZqAudioError, ValueError):
    """Audio that this package cannot read or convert."""
