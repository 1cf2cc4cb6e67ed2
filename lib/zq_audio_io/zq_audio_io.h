/*
 * zq_audio_io: reads an audio file (any format libsndfile reads: WAV, FLAC,
 * Ogg Vorbis, AIFF, ...) as mono 16-bit samples at the rate the engine runs
 * at. One reader and one resampler (libsoxr) serve zq-detect and the Python
 * package (through libzq_audio_io.so, which exports only the zqAudioIo_*
 * functions below), so a file gives the same samples in both.
 *
 * Conventions of this interface:
 * - Plain C: an opaque handle, fixed-size records, caller-owned buffers. No
 *   function keeps a pointer it was given beyond the call. No exception or
 *   signal crosses it.
 * - Functions return ZQ_AUDIO_IO_OK (0) on success. ZQ_AUDIO_IO_INVALID_ARGUMENT
 *   (3) means a required pointer was null or a value out of range; nothing
 *   was changed. ZQ_AUDIO_IO_ERROR (1) means the work failed; the reason is
 *   written, NUL-terminated and truncated to fit, into the caller's error
 *   buffer (p_error with error_size bytes) when one is given.
 * - A reader may be used from one thread at a time; different readers are
 *   independent.
 *
 * What a file is trusted for. Nothing in a header is believed beyond what can
 * be checked:
 * - Memory does not depend on the header: a reader holds a fixed amount of
 *   memory (a few hundred KiB) whatever rate, length or channel count the
 *   header claims, and one read produces at most ZQ_AUDIO_IO_BLOCK_SAMPLES
 *   samples. Resampling is driven by the output: the resampler pulls only the
 *   input it needs for the block asked for.
 * - A sample rate outside ZQ_AUDIO_IO_MIN_RATE..ZQ_AUDIO_IO_MAX_RATE is
 *   refused when the file is opened: no real recording has it, and
 *   resampling from it would turn a few bytes into gigabytes of samples.
 * - Decoding that stops early is an error. A seekable file whose header
 *   states its length in frames must decode to that many frames; a damaged
 *   Ogg or FLAC that the decoder gives up on part-way, or a WAV cut short of
 *   the size its data chunk declares, is reported (after the samples decoded
 *   before the damage were delivered), not passed off as a shorter recording. Inputs that cannot be seeked (pipes, FIFOs) carry no
 *   length that can be trusted, so they end where their data ends.
 * - A sample that is not a finite number (NaN or infinity in a floating-point
 *   file) is an error: such a file is damaged, and no sample value could
 *   stand for it without inventing sound (NaN used to become full-scale DC)
 *   or hiding the damage (silence).
 *
 * Mixing and conversion: the channels of a frame are averaged in single
 * precision; values are scaled by 32768 and rounded to the nearest integer,
 * which restores 16-bit PCM exactly, and clipped to -32768..32767.
 * Resampling uses libsoxr at its "high quality" setting.
 */
#ifndef ZQ_AUDIO_IO_H_
#define ZQ_AUDIO_IO_H_

#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZQ_AUDIO_IO_BUILDING)
#    define ZQ_AUDIO_IO_API __declspec(dllexport)
#  else
#    define ZQ_AUDIO_IO_API __declspec(dllimport)
#  endif
#else
#  define ZQ_AUDIO_IO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ZQ_AUDIO_IO_OK = 0,
  ZQ_AUDIO_IO_ERROR = 1,             /* failed; the error buffer says why */
  ZQ_AUDIO_IO_INVALID_ARGUMENT = 3   /* null pointer or value out of range; nothing changed */
};

/* Sample rates a file may declare and a reader may produce, in Hz. */
#define ZQ_AUDIO_IO_MIN_RATE 1000
#define ZQ_AUDIO_IO_MAX_RATE 768000

/* Most samples one zqAudioIo_Read produces. */
#define ZQ_AUDIO_IO_BLOCK_SAMPLES 4096

/* What a file's header says about it. */
typedef struct zqAudioIoInfo {
  int32_t sampleRate;      /* Hz, as stored in the file */
  int32_t channels;        /* as stored; mixed down to one when read */
  int64_t frames;          /* frames per channel the header declares; -1 when unknown */
  int64_t expectedSamples; /* the same length at the reader's rate; -1 when unknown */
} zqAudioIoInfo;

typedef struct zqAudioIoReader zqAudioIoReader;

/* Opens the audio file at path (a regular file, or a pipe, FIFO or
 * /dev/stdin, which are read once) to be read as mono samples at
 * target_rate Hz (ZQ_AUDIO_IO_MIN_RATE..ZQ_AUDIO_IO_MAX_RATE), resampled when
 * the file's rate differs.
 * Returns a reader to close with zqAudioIo_Close, or null when path is null,
 * target_rate is out of range, path names a folder, the file cannot be read
 * or decoded, or its header declares no channel or a rate out of range; the
 * error buffer then says which. When p_info is not null it receives the
 * header whenever the header could be read (also when the reader is then
 * refused), and is zeroed with frames -1 otherwise. */
ZQ_AUDIO_IO_API zqAudioIoReader *zqAudioIo_Open(const char *path, int32_t target_rate, zqAudioIoInfo *p_info,
                                                char *p_error, int32_t error_size);

/* Reads the next samples into p_out, which has room for capacity (>= 1)
 * samples, and sets *p_count to how many were written (at most
 * min(capacity, ZQ_AUDIO_IO_BLOCK_SAMPLES); possibly fewer than asked
 * before the end). Returns ZQ_AUDIO_IO_OK with *p_count 0 once the whole
 * file has been read and checked. Returns ZQ_AUDIO_IO_ERROR with *p_count 0
 * when decoding fails, ends short of the frames the header declares, meets
 * a non-finite sample, or resampling fails: the samples decoded before the
 * fault were delivered by earlier calls, and every later call returns the
 * same error. ZQ_AUDIO_IO_INVALID_ARGUMENT when a pointer is null or
 * capacity < 1. */
ZQ_AUDIO_IO_API int32_t zqAudioIo_Read(zqAudioIoReader *p_reader, int16_t *p_out, int32_t capacity, int32_t *p_count,
                                       char *p_error, int32_t error_size);

/* Moves p_reader so that the next zqAudioIo_Read starts at frame (0 <= frame
 * <= the frames the header declares), which lets several readers of one long
 * file each take a piece. Only for a file that can be seeked and is read at
 * its own rate: a resampler's filter cannot jump, so its output would not
 * match a reading from the start. Returns ZQ_AUDIO_IO_OK, or
 * ZQ_AUDIO_IO_ERROR with the reason when the file cannot be seeked, is
 * resampled, frame is out of range, the decoder refuses, or the reader has
 * already failed (it stays failed). ZQ_AUDIO_IO_INVALID_ARGUMENT when
 * p_reader is null. */
ZQ_AUDIO_IO_API int32_t zqAudioIo_Seek(zqAudioIoReader *p_reader, int64_t frame, char *p_error, int32_t error_size);

/* The frame (per channel, before resampling) the file has been decoded up
 * to: where the last seek went plus the frames decoded since; -1 when
 * p_reader is null. */
ZQ_AUDIO_IO_API int64_t zqAudioIo_FramesDecoded(const zqAudioIoReader *p_reader);

/* Closes the file and frees the reader. Null is ignored. */
ZQ_AUDIO_IO_API void zqAudioIo_Close(zqAudioIoReader *p_reader);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_AUDIO_IO_H_ */
