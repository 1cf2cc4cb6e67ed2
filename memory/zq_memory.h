/* zq_memory: 64-byte aligned heap memory for the audio analytics library.
 *
 * Every block starts at a multiple of 64 and its usable size is the request
 * rounded up to a multiple of 64, so the last 64-byte line of a buffer lies
 * wholly inside its block. The library keeps no state; all three functions
 * may be called from any thread at any time.
 *
 *   void *p = zqMemoryAlloc(1000);      // 1024 usable bytes, 64-aligned
 *   if (p) { ...; zqMemoryFree(p); }
 */
#ifndef ZQ_MEMORY_H_
#define ZQ_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZQ_MEMORY_BUILDING)
#    define ZQ_MEMORY_API __declspec(dllexport)
#  else
#    define ZQ_MEMORY_API __declspec(dllimport)
#  endif
#else
#  define ZQ_MEMORY_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Usage figures; this library reports zeros in all three fields. */
typedef struct zqMemoryUsageInfo {
  int32_t reserved0;  /* offset 0 */
  /* 4 bytes of padding, never written */
  uint64_t reserved1; /* offset 8 */
  uint64_t reserved2; /* offset 16 */
} zqMemoryUsageInfo;

/* Allocates (size + 63) & ~63 bytes aligned to 64. Contents are undefined.
 * Returns null when the C runtime's aligned allocator fails, and for sizes
 * within 63 bytes of SIZE_MAX (their rounded size does not exist). A size of
 * 0 is passed on to the runtime as 0; the result may then be null or a block
 * that must still be freed. Never prints, never aborts. */
ZQ_MEMORY_API void *zqMemoryAlloc(size_t size);

/* Releases a block returned by zqMemoryAlloc; null is ignored. Any other
 * pointer is undefined behaviour. */
ZQ_MEMORY_API void zqMemoryFree(void *p_block);

/* Writes 0 to reserved0, reserved1 and reserved2, leaving the padding
 * untouched; null is ignored. */
ZQ_MEMORY_API void zqMemoryGetUsageInfo(zqMemoryUsageInfo *p_info);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_MEMORY_H_ */
