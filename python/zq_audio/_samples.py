"""Turns what a user hands us (numpy int16 arrays, array('h'), bytes of
little-endian 16-bit PCM, sequences of ints) into one contiguous block of
int16 samples that C can read, without copying when the input already is one."""

import array
import ctypes
import sys

from ._errors import AudioFormatError

try:
    import numpy as _np
except ImportError:  # numpy is optional
    _np = None


class Samples:
    """A read-only view of int16 samples: `address` of the first, `count`.
    Keeps the object that owns the memory alive while it exists."""

    __slots__ = ("address", "count", "_owner")

    def __init__(self, address, count, owner):
        self.address = address
        self.count = count
        self._owner = owner

    def pointer(self, offset=0):
        """A `int16_t *` to sample `offset` (0 <= offset <= count)."""
        return ctypes.cast(self.address + 2 * offset, ctypes.POINTER(ctypes.c_int16))


def _from_buffer(data):
    block = (ctypes.c_int16 * (len(data) // 2)).from_buffer_copy(data)
    if sys.byteorder != "little":
        raw = array.array("h", bytes(block))
        raw.byteswap()
        block = (ctypes.c_int16 * len(raw)).from_buffer_copy(raw.tobytes())
    return Samples(ctypes.addressof(block), len(block), block)


def as_samples(samples):
    """Accepts mono 16-bit samples in any of the supported forms; raises
    AudioFormatError saying which forms are accepted otherwise."""
    if _np is not None and isinstance(samples, _np.ndarray):
        if samples.dtype != _np.int16:
            raise AudioFormatError(
                "samples must be int16 (got a %s array); convert floats in [-1, 1] with "
                "(x * 32767).astype(numpy.int16)" % samples.dtype)
        if samples.ndim != 1:
            raise AudioFormatError(
                "samples must be a 1-D mono array (got shape %s); mix channels down first, e.g. "
                "x.mean(axis=1).astype(numpy.int16)" % (samples.shape,))
        block = _np.ascontiguousarray(samples)
        return Samples(block.ctypes.data, int(block.shape[0]), block)
    if isinstance(samples, array.array):
        if samples.typecode != "h":
            raise AudioFormatError("samples must be array('h') of 16-bit values (got array('%s'))" % samples.typecode)
        if len(samples) == 0:
            return Samples(0, 0, samples)
        return Samples(samples.buffer_info()[0], len(samples), samples)
    if isinstance(samples, (bytes, bytearray, memoryview)):
        data = bytes(samples)
        if len(data) % 2:
            raise AudioFormatError("raw PCM must hold whole 16-bit samples (got %d bytes, an odd number)" % len(data))
        return _from_buffer(data)
    try:
        block = array.array("h", samples)
    except (TypeError, OverflowError) as e:
        raise AudioFormatError(
            "samples must be integers from -32768 to 32767, given as a numpy int16 array, array('h'), bytes of "
            "little-endian 16-bit PCM or a sequence of ints (%s)" % e) from e
    if len(block) == 0:
        return Samples(0, 0, block)
    return Samples(block.buffer_info()[0], len(block), block)
