// USB status screen on the second CDC function.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts the status screen task. Called by tasksUp.
void brioUsbStatusInit();

// One field as it goes on the wire: the cursor to `row`;`col`, the label, a
// colon, a space and the value with four blanks, cut where the field ends
// (the left block's before the right block's labels, the right block's at
// the screen's edge), so that no value wraps into another field. Returns
// the length written to `out` (at most 80 bytes).
size_t brioUsbStatusFormatField(char* out, uint32_t row, uint32_t col, const char* label,
                                const char* value);
