// Text handling of the STL receiver's replies and command file: pure
// functions over caller buffers, so that tests and the fuzzer call them
// directly.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the `len` characters of `text` end in CR LF (a reply block's
// last line is complete).
[[nodiscard]] bool stlEndsInCrLf(const char* text, size_t len);

// Characters of `text` before its NUL, looking at `max` bytes at most.
[[nodiscard]] size_t stlTextLength(const char* text, size_t max);

// Removes the closing line ends of a reply: up to four trailing CR or LF
// characters, only those present. Returns the new length; `text` stays NUL-
// terminated at it.
size_t stlStripLineEnds(char* text, size_t len);

// Copies `len` characters of `src` into `dest` of `size` bytes, cut to
// size - 1 and NUL-terminated. Nothing is written when size is 0.
void stlCopyText(char* dest, size_t size, const char* src, size_t len);

// The firmware version out of an identity reply: the characters after
// "Firmware Rev " less the last four (the reply's "\r\nOK"), when at least
// five follow it. Writes a NUL-terminated text of at most size - 1
// characters and returns true; false (nothing written) otherwise.
[[nodiscard]] bool stlCutFwVersion(const char* reply, char* dest, size_t size);

// Rewrites a feature list in place to its first three characters and, for
// every comma, the comma and the four characters after it ("STL,TIME-SYNC,
// POSITION" gives "STL,TIME,POSI"), never reading past the text's NUL or
// `size` bytes. Returns the new length.
size_t stlCutSubFeature(char* text, size_t size);

// The next line of a command file, from *pos in the `len` bytes of `data`:
// its characters up to the LF, CR characters skipped, into `line` (room
// for lineMax - 1 characters and a NUL). A line that reaches lineMax - 1
// characters without its LF is dropped and the characters after it begin
// a new line. Text after the last LF is no line. Returns the line's
// length, or -1 when no line is left; *pos moves past what was read.
[[nodiscard]] int32_t stlNextCommandLine(const char* data, size_t len, size_t* pos, char* line,
                                         size_t lineMax);
