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

struct zqAudioIoReader {
  std::unique_ptr<zq_audio_io::AudioReader> reader;
};

namespace {

void writeError(const std::string &text, char *p_error, int32_t error_size) {
  if (p_error == nullptr || error_size <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(error_size) - 1);
  std::memcpy(p_error, text.data(), n);
  p_error[n] = '\0';
}

}  // namespace

extern "C" {

zqAudioIoReader *zqAudioIo_Open(const char *path, int32_t target_rate, zqAudioIoInfo *p_info, char *p_error,
                                int32_t error_size) {
  if (p_info != nullptr) *p_info = zqAudioIoInfo{0, 0, -1, -1};
  if (path == nullptr) {
    writeError("no path was given", p_error, error_size);
    return nullptr;
  }
  try {
    std::string error;
    std::unique_ptr<zq_audio_io::AudioReader> reader = zq_audio_io::AudioReader::open(path, target_rate, p_info, &error);
    if (!reader) {
      writeError(error, p_error, error_size);
      return nullptr;
    }
    return new zqAudioIoReader{std::move(reader)};
  } catch (const std::bad_alloc &) {
    writeError("out of memory", p_error, error_size);
  } catch (const std::exception &e) {
    writeError(e.what(), p_error, error_size);
  }
  return nullptr;
}

int32_t zqAudioIo_Read(zqAudioIoReader *p_reader, int16_t *p_out, int32_t capacity, int32_t *p_count, char *p_error,
                       int32_t error_size) {
  if (p_reader == nullptr || p_out == nullptr || p_count == nullptr || capacity < 1) {
    return ZQ_AUDIO_IO_INVALID_ARGUMENT;
  }
  *p_count = 0;
  try {
    std::string error;
    const int64_t got = p_reader->reader->read(p_out, static_cast<size_t>(capacity), &error);
    if (got < 0) {
      writeError(error, p_error, error_size);
      return ZQ_AUDIO_IO_ERROR;
    }
    *p_count = static_cast<int32_t>(got);
    return ZQ_AUDIO_IO_OK;
  } catch (const std::exception &e) {
    writeError(e.what(), p_error, error_size);
    return ZQ_AUDIO_IO_ERROR;
  }
}

int32_t zqAudioIo_Seek(zqAudioIoReader *p_reader, int64_t frame, char *p_error, int32_t error_size) {
  if (p_reader == nullptr) return ZQ_AUDIO_IO_INVALID_ARGUMENT;
  try {
    std::string error;
    if (!p_reader->reader->seek(frame, &error)) {
      writeError(error, p_error, error_size);
      return ZQ_AUDIO_IO_ERROR;
    }
    return ZQ_AUDIO_IO_OK;
  } catch (const std::exception &e) {
    writeError(e.what(), p_error, error_size);
    return ZQ_AUDIO_IO_ERROR;
  }
}

int64_t zqAudioIo_FramesDecoded(const zqAudioIoReader *p_reader) {
  return p_reader == nullptr ? -1 : p_reader->reader->framesDecoded();
}

void zqAudioIo_Close(zqAudioIoReader *p_reader) { delete p_reader; }

}  // extern "C"
