// The PSRAM cache of PJLT sentences behind the satellite-view report.
#pragma once

#include <cstdint>

#include "cmsis_os2.h"
#include "storage/alloc-QSPI-RAM.h"

struct CachedNmeaSentence {
  uint32_t time;             // UTC seconds (low 32 bits) when cached; 0 with the clock unset
  uint32_t length;           // bytes of sentence text in the block
  QspiRamBlock* block;       // PSRAM holding the text
  CachedNmeaSentence* next;  // newer node, or null
};

// Oldest and newest node; the sum of the cached lengths; the lock of all
// three (made by gnssInit).
extern CachedNmeaSentence* cachedSentenceLstStart;
extern CachedNmeaSentence* cachedSentenceLstEnd;
extern int32_t cachedNmeaSize;
extern osMutexId_t gnssCacheSem;

// The cache's ceiling, enforced by the cull.
inline constexpr int32_t kCachedNmeaCeiling = 32768;

// Creates gnssCacheSem if it does not exist yet.
void gnssCacheCreate();
// Appends a copy of `length` bytes of `sentence`; dropped (all given back)
// when no node, block or copy can be had. Task context.
void gnssCacheNmeaSentence(const char* sentence, uint32_t length);
// Removes, oldest first, nodes older than `maxAge` seconds at `now`, and
// any nodes while the cache holds 32768 bytes or more. Task context.
void gnssCullCachedSentences(uint64_t now, uint32_t maxAge);
