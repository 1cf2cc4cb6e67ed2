// The C functions of libzq_audio_io over AudioReader: no exception crosses
// them, errors go to the caller's buffer.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "zq_audio_io.h"
#include "zq_audio_reader.h"

// Owns the AudioReader behind the opaque handle; zqAudioIo_Close deletes it, and the unique_ptr
// then destroys the reader.
struct zqAudioIoReader {
  std::unique_ptr<zq_audio_io::AudioReader> reader;
};

namespace {

// Copies at most error_size - 1 bytes and always terminates the text, so "no path was given" in an
// 8-byte buffer becomes "no path"; a null buffer or a size of 0 writes nothing.
void writeError(const std::string &text, char *p_error, int32_t error_size) {
  if (p_error == nullptr || error_size <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(error_size) - 1);
  std::memcpy(p_error, text.data(), n);
  p_error[n] = '\0';
}

// Runs step (which says why it failed through its argument) so that no
// exception leaves the library: ZQ_AUDIO_IO_OK, or ZQ_AUDIO_IO_ERROR with the
// reason in the caller's buffer.
template <typename Step>
int32_t runStep(char *p_error, int32_t error_size, Step step) {
  try {
    std::string error;
    if (step(&error)) return ZQ_AUDIO_IO_OK;
    writeError(error, p_error, error_size);
  } catch (const std::bad_alloc &) {
    writeError("out of memory", p_error, error_size);
  } catch (const std::exception &e) {
    writeError(e.what(), p_error, error_size);
  }
  return ZQ_AUDIO_IO_ERROR;
}

}  // namespace

extern "C" {

zqAudioIoReader *zqAudioIo_Open(const char *path, int32_t target_rate, zqAudioIoInfo *p_info, char *p_error,
                                int32_t error_size) {
  // The info is reset before any check, so every failure path, including a null path, leaves the
  // same defaults.
  if (p_info != nullptr) *p_info = zqAudioIoInfo{0, 0, -1, -1};
  if (path == nullptr) {
    writeError("no path was given", p_error, error_size);
    return nullptr;
  }
  zqAudioIoReader *p_opened = nullptr;
  // runStep's status is not needed here: p_opened stays null on every failure or exception, and
  // that null is the error signal.
  runStep(p_error, error_size, [&](std::string *p_why) {
    std::unique_ptr<zq_audio_io::AudioReader> reader = zq_audio_io::AudioReader::open(path, target_rate, p_info, p_why);
    if (!reader) return false;
    p_opened = new zqAudioIoReader{std::move(reader)};
    return true;
  });
  return p_opened;
}

int32_t zqAudioIo_Read(zqAudioIoReader *p_reader, int16_t *p_out, int32_t capacity, int32_t *p_count, char *p_error,
                       int32_t error_size) {
  // Rejected calls return before *p_count is written and put no text in the error buffer.
  if (p_reader == nullptr || p_out == nullptr || p_count == nullptr || capacity < 1) {
    return ZQ_AUDIO_IO_INVALID_ARGUMENT;
  }
  *p_count = 0;
  return runStep(p_error, error_size, [&](std::string *p_why) {
    // AudioReader::read caps the request at ZQ_AUDIO_IO_BLOCK_SAMPLES and returns 0 at the end or
    // -1 on an error, so a positive count fits in int32_t.
    const int64_t got = p_reader->reader->read(p_out, static_cast<size_t>(capacity), p_why);
    if (got < 0) return false;
    *p_count = static_cast<int32_t>(got);
    return true;
  });
}

int32_t zqAudioIo_Seek(zqAudioIoReader *p_reader, int64_t frame, char *p_error, int32_t error_size) {
  if (p_reader == nullptr) return ZQ_AUDIO_IO_INVALID_ARGUMENT;
  return runStep(p_error, error_size, [&](std::string *p_why) { return p_reader->reader->seek(frame, p_why); });
}

int64_t zqAudioIo_FramesDecoded(const zqAudioIoReader *p_reader) {
  return p_reader == nullptr ? -1 : p_reader->reader->framesDecoded();
}

// Deleting null does nothing, so closing a failed open is allowed.
void zqAudioIo_Close(zqAudioIoReader *p_reader) { delete p_reader; }

}  // extern "C"
