/* Aligned allocation over the C runtime: posix_memalign here, _aligned_malloc on Windows. */
#define ZQ_MEMORY_BUILDING 1
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200112L
#endif
#include "zq_memory.h"

#include <stdlib.h>
#if defined(_WIN32)
#include <malloc.h>
#endif

enum { kZqMemoryAlignment = 64 };

void *zqMemoryAlloc(size_t size) {
  /* The rounding below would wrap to a tiny block for these sizes. */
  if (size > SIZE_MAX - (kZqMemoryAlignment - 1)) return NULL;
  size_t rounded = (size + (kZqMemoryAlignment - 1)) & ~(size_t)(kZqMemoryAlignment - 1);
#if defined(_WIN32)
  return _aligned_malloc(rounded, kZqMemoryAlignment);
#else
  void *p_block = NULL;
  if (posix_memalign(&p_block, kZqMemoryAlignment, rounded) != 0) return NULL;
  return p_block;
#endif
}

void zqMemoryFree(void *p_block) {
  if (p_block == NULL) return;
#if defined(_WIN32)
  _aligned_free(p_block);
#else
  free(p_block);
#endif
}

void zqMemoryGetUsageInfo(zqMemoryUsageInfo *p_info) {
  if (p_info == NULL) return;
  p_info->reserved0 = 0;
  p_info->reserved1 = 0;
  p_info->reserved2 = 0;
}
