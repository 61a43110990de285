// Anchor so that the firmware library is never empty.
