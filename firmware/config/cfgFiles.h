// Whole-file operations of the configuration on volume A (`lfsDiskA`).
// Each call is a short sequence of littlefs calls; littlefs serialises the
// calls themselves, the caller serialises sequences on the same paths.
#pragma once

#include <cstddef>
#include <cstdint>

// A file of this many bytes or fewer holds no configuration: it reads as
// absent.
constexpr size_t kCfgFileAbsentSize = 10;

// Reads a whole file into a kernel-heap buffer (*buf, freed by the caller
// with vPortFree; *len bytes, not terminated). Returns 1, or 0 when the file
// is absent, 10 bytes or shorter, unreadable or the heap refuses.
uint8_t cfgFileRead(const char* path, char** buf, size_t* len);

// Replaces `path` with `len` bytes of `text`, keeping the previous contents
// as `bak`. The text goes to a working file first and is then renamed over
// `path`, so `path` holds the old or the new text whole at every moment,
// also across a power cut. Returns 1 when the whole text was stored.
uint8_t cfgFileReplace(const char* path, const char* bak, const char* text, size_t len);

// Moves `path` aside as `bak` (replacing any previous `bak`). Returns 1 when
// it was moved.
uint8_t cfgFileMoveAside(const char* path, const char* bak);

// Copies `src` to `dest` whole (through a working file). Returns 1 on
// success.
uint8_t cfgFileCopy(const char* dest, const char* src);
