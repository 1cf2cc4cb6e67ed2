/* zq_audio_analytics: audio event detection over a mono 16-bit PCM stream.
 *
 * A host creates one engine per stream, hands it consecutive frames and reads
 * one result record per frame. The engine reports two kinds of event: a loud
 * sound (a frame far above the stream's adaptive noise floor) and a
 * classified sound (the neural network's class 1 to 7 for the second of
 * audio that followed a trigger, when its probability beats the class's
 * threshold). The network is read from the container file "zq_audio.bin".
 *
 * Typical use:
 *
 *   zqAudioInitParams init;
 *   memset(&init, 0, sizeof init);
 *   init.sampleRate = 16000;
 *   init.channels = 1;
 *   init.frameLengthMs = 40;          // 640 samples per frame
 *   init.modelFolder = NULL;          // "../share" beside the library file
 *   zqAudioEngine *engine = zqAudio_Init(&init);
 *   if (engine == NULL) { ... unsupported configuration or no usable model ... }
 *
 *   zqAudioParams params;
 *   zqAudio_GetParams(engine, &params);
 *   params.thresholds[2] = 0.9f;      // class index 3
 *   zqAudio_SetParams(engine, &params);
 *
 *   int16_t samples[640];
 *   const int16_t *channels[1] = { samples };
 *   for (int32_t i = 0; read_frame(samples, 640); ++i) {
 *     zqAudioResult result;
 *     if (zqAudio_Process(engine, i, channels, &result) != ZQ_AUDIO_SUCCESS) continue;
 *     if (result.isEvent && result.eventType == ZQ_AUDIO_EVENT_CLASSIFIED) {
 *       ... result.classIndex, result.confidence, result.level ...
 *     } else if (result.isEvent) {
 *       ... loud sound ...
 *     }
 *   }
 *   zqAudio_Release(engine);
 *
 * Supported configurations. sampleRate is 8000, 16000, 32000 or 48000,
 * channels is 1, and the frame length must let the engine analyse: its
 * frame size N = (sampleRate / 1000) * frameLengthMs must be a size the FFT
 * can transform (a multiple of 32 whose quarter has no prime factor other
 * than 2, 3 and 5), one second of frames must fit the 25 frames the engine
 * holds (frames of 39 ms up to 1000 ms), and that second must split into
 * exactly 96 analysis blocks. zqAudio_Init returns
 * null for every other configuration. The set this gives is exactly:
 *
 *   16000 Hz: 40, 50, 100, 200, 250, 500 ms
 *   32000 Hz: 40, 50, 100, 125, 200 ms
 *   48000 Hz: 40, 50 ms
 *    8000 Hz: none
 *
 * Threads. The library starts no threads. Different engines may be used
 * from different threads at the same time. Calls on one engine from several
 * threads are serialised by the engine's own lock (zqAudio_Process holds it
 * for the whole frame, including an analysis), except zqAudio_Release,
 * which must not overlap any other call on the same engine.
 *
 * Ownership. The caller owns every record and sample array it passes; the
 * engine copies what it needs before a call returns and keeps no pointer to
 * them. The engine owns everything it creates and frees it in
 * zqAudio_Release. No message text ever reaches the host: failures are
 * reported only through return codes and null handles.
 */
#ifndef ZQ_AUDIO_ANALYTICS_H_
#define ZQ_AUDIO_ANALYTICS_H_

#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZQ_AUDIO_BUILDING)
#    define ZQ_AUDIO_API __declspec(dllexport)
#  else
#    define ZQ_AUDIO_API __declspec(dllimport)
#  endif
#else
#  define ZQ_AUDIO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of the functions that return an int32_t. */
enum {
  ZQ_AUDIO_SUCCESS = 0,          /* the call completed */
  ZQ_AUDIO_FAILURE = 1,          /* an internal failure; the engine stays usable */
  ZQ_AUDIO_INVALID_ARGUMENT = 3  /* a required pointer was null; nothing was written */
};

/* Values of zqAudioResult.eventType. */
enum {
  ZQ_AUDIO_EVENT_NONE = 0,
  ZQ_AUDIO_EVENT_LOUD = 1,       /* a frame far above the noise floor */
  ZQ_AUDIO_EVENT_CLASSIFIED = 2  /* a sound of class classIndex (1 to 7) */
};

/* Sizes fixed by the engine: frames held for one analysis (also the length
 * of the countdown after a trigger), mel bands per feature block, feature
 * blocks per analysis. */
enum {
  kFrameRingSize = 25,
  kFeatureBands = 48,
  kFeatureBlocks = 96
};

/* Number of per-class thresholds; entry i belongs to class index i + 1. */
#define ZQ_AUDIO_CLASS_COUNT 7

/* Read by zqAudio_Init (24 bytes on x86-64). */
typedef struct zqAudioInitParams {
  int32_t sampleRate;      /* offset 0: 8000, 16000, 32000 or 48000 Hz */
  int32_t channels;        /* offset 4: must be 1 */
  int32_t frameLengthMs;   /* offset 8: see "Supported configurations" above */
  /* offset 12: 4 bytes of padding, never read */
  const char *modelFolder; /* offset 16: folder holding "zq_audio.bin"; null
                            * selects "../share" relative to the folder of the
                            * library file; "" is the current directory. The
                            * string is read only during zqAudio_Init. */
} zqAudioInitParams;

/* Per-class probability thresholds (28 bytes). A class is reported when its
 * probability is strictly greater than its threshold; the lowest such class
 * index wins. 0.99 by default. Values are stored unchanged (negative, above
 * 1 and NaN included): a threshold of 1 or more disables its class, a NaN
 * threshold as well, a negative one lets its class pass whenever no lower
 * class did. */
typedef struct zqAudioParams {
  float thresholds[ZQ_AUDIO_CLASS_COUNT]; /* offset 0: class index i + 1 */
} zqAudioParams;

/* Written by zqAudio_Process for every frame (24 bytes). */
typedef struct zqAudioResult {
  int32_t processed;  /* offset 0: 1 whenever the frame was taken */
  int32_t isEvent;    /* offset 4: 1 when this frame reports an event */
  int32_t eventType;  /* offset 8: ZQ_AUDIO_EVENT_* */
  int32_t classIndex; /* offset 12: 1 to 7 for ZQ_AUDIO_EVENT_CLASSIFIED, else 0 */
  float confidence;   /* offset 16: probability of the reported class, else 0 */
  int32_t level;      /* offset 20: 0 without an analysis on this frame;
                       * 1, 2 or 3 on an analysis frame (confidence below
                       * 0.75, from 0.75, from 0.95) */
} zqAudioResult;

/* One frame: an array of sample pointers, one per channel. With the one
 * channel supported only the first pointer is read; it addresses
 * (sampleRate / 1000) * frameLengthMs signed 16-bit samples. */
typedef const int16_t *zqAudioFrame;

/* The engine behind a handle; opaque to the host. */
typedef struct zqAudioEngine zqAudioEngine;

/* Creates an engine: validates the record, reads the network from
 * modelFolder/zq_audio.bin and prepares the analysis. Returns null for a
 * null record, an unsupported configuration (see the top of this file), a
 * missing, unreadable or broken container, or a network the engine cannot
 * use (its first input must be float32 with room for 96 x 48 values, its
 * first output float32). The handle stays valid until zqAudio_Release. */
ZQ_AUDIO_API zqAudioEngine *zqAudio_Init(const zqAudioInitParams *p_params);

/* Processes the next frame of the stream and fills *p_result. frameIndex is
 * not used. Returns ZQ_AUDIO_INVALID_ARGUMENT (nothing written) when the
 * handle, p_frame, p_frame[0] or p_result is null; ZQ_AUDIO_FAILURE when an
 * internal failure ended the frame (the engine stays usable; an analysis in
 * progress is dropped), among them a network whose scores for the window
 * are NaN or infinite: that analysis fails and reports no class;
 * ZQ_AUDIO_SUCCESS otherwise.
 *
 * After a frame louder than the noise floor by 750 the engine counts 25
 * frames; each counted frame louder than the floor by 7500 is reported as
 * ZQ_AUDIO_EVENT_LOUD, and the 25th carries the classification of those 25
 * frames (level 1 to 3; a class only when one beat its threshold). The
 * noise floor is the median frame RMS over the last complete block of 1500
 * frames (0 before the first 1500 frames). */
ZQ_AUDIO_API int32_t zqAudio_Process(zqAudioEngine *p_engine, int32_t frameIndex,
                                     const zqAudioFrame *p_frame, zqAudioResult *p_result);

/* Destroys the engine and frees everything it holds. Returns
 * ZQ_AUDIO_INVALID_ARGUMENT for null, else ZQ_AUDIO_SUCCESS. Must not
 * overlap another call on the same engine; the handle is invalid afterwards. */
ZQ_AUDIO_API int32_t zqAudio_Release(zqAudioEngine *p_engine);

/* Copies the engine's current thresholds into *p_params. Returns
 * ZQ_AUDIO_INVALID_ARGUMENT for a null argument, ZQ_AUDIO_SUCCESS otherwise
 * (ZQ_AUDIO_FAILURE only if the engine's lock cannot be taken). */
ZQ_AUDIO_API int32_t zqAudio_GetParams(zqAudioEngine *p_engine, zqAudioParams *p_params);

/* Replaces the engine's thresholds with *p_params; they apply from the next
 * analysis on (never in the middle of one). Return codes as for
 * zqAudio_GetParams. */
ZQ_AUDIO_API int32_t zqAudio_SetParams(zqAudioEngine *p_engine, const zqAudioParams *p_params);

/* The library's version, the static string "20221005"; never null, owned by
 * the library, usable before any engine exists. */
ZQ_AUDIO_API const char *zqAudio_GetVersionInfo(void);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_AUDIO_ANALYTICS_H_ */
