"""Turns what a user hands us (numpy integer arrays, integer array.array,
bytes of little-endian 16-bit PCM, sequences of ints) into one contiguous
block of int16 samples that C can read, without copying when the input
already is one.

The rule for integers of other widths: an integer is a sample value, never
scaled. Arrays of any integer type are taken when every value lies in
-32768..32767 and refused otherwise, with the value that does not fit;
scaling wider PCM (e.g. 32-bit to 16-bit) is a choice the caller makes."""

import array
import ctypes
import sys
from typing import TYPE_CHECKING, Any, Iterable, Union

from ._errors import AudioFormatError

try:
    import numpy as _np
except ImportError:  # numpy is optional
    _np = None  # type: ignore[assignment]

if TYPE_CHECKING:
    import numpy

    SampleInput = Union["numpy.ndarray[Any, Any]", "array.array[int]", bytes, bytearray, memoryview, Iterable[int]]
else:
    SampleInput = Any

INT16_MIN, INT16_MAX = -32768, 32767


class Samples:
    """A read-only view of int16 samples: `address` of the first, `count`.
    Keeps the object that owns the memory alive while it exists."""

    __slots__ = ("address", "count", "_owner")

    def __init__(self, address: int, count: int, owner: object) -> None:
        self.address = address
        self.count = count
        self._owner = owner

    def pointer(self, offset: int = 0) -> "ctypes._Pointer[ctypes.c_int16]":
        """A `int16_t *` to sample `offset` (0 <= offset <= count)."""
        return ctypes.cast(self.address + 2 * offset, ctypes.POINTER(ctypes.c_int16))


def _from_buffer(data: bytes) -> Samples:
    block = (ctypes.c_int16 * (len(data) // 2)).from_buffer_copy(data)
    if sys.byteorder != "little":
        raw = array.array("h", bytes(block))
        raw.byteswap()
        block = (ctypes.c_int16 * len(raw)).from_buffer_copy(raw.tobytes())
    return Samples(ctypes.addressof(block), len(block), block)


def _out_of_range(kind: str, low: int, high: int) -> AudioFormatError:
    worst = low if low < INT16_MIN else high
    return AudioFormatError(
        "samples are 16-bit values from -32768 to 32767; this %s holds %d. Integers are taken as sample values, "
        "never scaled: scale wider PCM yourself, e.g. (x >> 16).astype(numpy.int16) for 32-bit samples"
        % (kind, worst))


def _from_numpy(samples: Any) -> Samples:
    if samples.ndim != 1:
        raise AudioFormatError(
            "samples must be a 1-D mono array (got shape %s); mix channels down first, e.g. "
            "x.mean(axis=1).astype(numpy.int16)" % (samples.shape,))
    if samples.dtype.kind not in "iu":
        raise AudioFormatError(
            "samples must be int16 or another integer type (got a %s array); convert floats in [-1, 1] with "
            "(x * 32767).astype(numpy.int16)" % samples.dtype)
    if samples.dtype != _np.int16:
        if samples.size:
            low, high = int(samples.min()), int(samples.max())
            if low < INT16_MIN or high > INT16_MAX:
                raise _out_of_range("%s array" % samples.dtype, low, high)
        samples = samples.astype(_np.int16)
    block = _np.ascontiguousarray(samples)
    return Samples(block.ctypes.data, int(block.shape[0]), block)


def as_samples(samples: SampleInput) -> Samples:
    """Accepts mono 16-bit samples in any of the supported forms; raises
    AudioFormatError saying which forms are accepted otherwise."""
    if _np is not None and isinstance(samples, _np.ndarray):
        return _from_numpy(samples)
    if isinstance(samples, array.array):
        if samples.typecode != "h":
            if samples.typecode not in "bBhHiIlLqQ":
                raise AudioFormatError("samples must be array('h') of 16-bit values or another integer array "
                                       "(got array('%s'))" % samples.typecode)
            if len(samples) and (min(samples) < INT16_MIN or max(samples) > INT16_MAX):
                raise _out_of_range("array('%s')" % samples.typecode, min(samples), max(samples))
            samples = array.array("h", samples)
        if len(samples) == 0:
            return Samples(0, 0, samples)
        return Samples(samples.buffer_info()[0], len(samples), samples)
    if isinstance(samples, (bytes, bytearray, memoryview)):
        data = bytes(samples)
        if len(data) % 2:
            raise AudioFormatError("raw PCM must hold whole 16-bit samples (got %d bytes, an odd number); "
                                   "a Stream takes pieces of any size" % len(data))
        return _from_buffer(data)
    if isinstance(samples, str):
        raise AudioFormatError("samples must be int16 values, not a str")
    try:
        block = array.array("h", samples)
    except (TypeError, OverflowError) as e:
        raise AudioFormatError(
            "samples must be integers from -32768 to 32767, given as a numpy integer array, an integer "
            "array.array, bytes of little-endian 16-bit PCM or a sequence of ints (%s)" % e) from e
    if len(block) == 0:
        return Samples(0, 0, block)
    return Samples(block.buffer_info()[0], len(block), block)
