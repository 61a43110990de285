// File services on volume A: copies, tagged firmware images and the
// application log ("appLog.log", previous generation "appLog.old").
#pragma once

#include <cstddef>
#include <cstdint>

// littlefs's own type; lfs.h defines it.
struct lfs;

// Size of the tag in front of every firmware image received for an update.
inline constexpr std::uint32_t kFileTagSize = 1024;
// File types in a tag.
inline constexpr std::uint32_t kFileTypeBootloader = 7;
inline constexpr std::uint32_t kFileTypeBleApp = 8;
inline constexpr std::uint32_t kFileTypeModemFw = 10;

// Appends "<UTC s>, <ticks>, <text>\r\n" to the application log, rotating it
// to "appLog.old" once it exceeds 1000000 bytes. `text` needs no terminator.
// 1 if the line was written; 0 if it was dropped (log busy for more than a
// second, the file cannot be opened, the volume is full). Task context.
std::uint8_t fileUtilAppLog(const char* text, std::size_t length);

// Copies the whole of `src` to `dest` on volume A (dest replaced). 1 on
// success, 0 if anything failed.
std::uint8_t fileUtilFileCopy(const char* dest, const char* src);

// Copies `length` bytes of `src` (on `srcFs`) from `offset` to `dest` (on
// `destFs`), replacing `dest`; a length of 0 copies to the end of the source.
// 1 on success, 0 if the source cannot be opened, the range lies outside it,
// there is no buffer, or the destination cannot be opened or fully written.
std::uint8_t fileUtilFileCopyOffs(struct lfs* destFs, const char* dest, struct lfs* srcFs,
                                  const char* src, std::uint32_t offset, std::uint32_t length);

// True if `path` on volume A carries a sound tag of `fileType` and its payload
// matches the tag's length and checksum.
bool fileUtilValidateFile(const char* path, std::uint32_t fileType);

// Decides whether the tagged image at `taggedPath` is an update to install.
// A missing or short file: 0. A version equal to the running one (already
// installed) or an invalid image: the file is removed, 0. An image that could
// not be checked (no heap, a bus failure): kept, 0. Otherwise: with
// `detaggedPath` null 1; else the payload is copied there (any old file at
// that path is removed first) and the copy's result returned.
std::uint8_t fileUtilCheckAndDetag(const char* detaggedPath, const char* taggedPath,
                                   std::uint32_t major, std::uint32_t minor, std::uint32_t patch,
                                   std::uint32_t fileType);
