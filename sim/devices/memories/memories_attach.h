// The memories' row of the board's device table, and what the scenarios ask
// of them. Board-process and world-process entry points.
#pragma once

#include <string>

namespace sim::memories {

// Board process, at each boot: the flash on <stateDir>/w25q.img and the PSRAM
// on the OCTOSPI port, and their faults registered with the board
// ("flash-bus-fail N", "psram-fail N", "psram-missing", "flash-power-cut N").
// A flash power cut ends the board; it powers up again one second later.
void attachToBoard();

// World process: arms a power cut at the n-th flash program or erase from
// now in the state directory, so that the next boot counts on from there even
// if the running board goes before it hears of it (also send the
// "flash-power-cut" fault to the running board).
void armPowerCutInStateDir(const std::string& stateDir, unsigned n);

// World process: whether "appLog.log" on volume A of the state directory's
// flash image contains `text`. False while the image holds no volume.
bool appLogContains(const std::string& stateDir, const std::string& text);

}  // namespace sim::memories
