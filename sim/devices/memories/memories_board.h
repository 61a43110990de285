// The board's two QSPI memories for one boot of the board process: the W25Q
// flash on its image file in the state directory and the IS66 PSRAM, on the
// OCTOSPI stand-in, with the faults the world and the scenarios can send.
#pragma once

#include <functional>
#include <string>

#include "is66_model.h"
#include "w25q_model.h"

namespace sim::memories {

// The flash image inside a state directory: 16 MiB raw, byte i = address i.
std::string flashImagePath(const std::string& stateDir);

// Creates both chips and puts them on the port. `powerCut` runs when an armed
// flash power cut strikes (the operation is left half done first). A PSRAM
// marked missing by an earlier fault of this process stays off the port.
void attachAtBoot(const std::string& stateDir, std::function<void()> powerCut);
// Takes them off the port again (end of the boot).
void detach();
// Puts a missing PSRAM back for this process (a new world).
void clearPersistentFaults();

sim::W25qModel* flash();
sim::Is66Model* psram();

// Applies one fault, given its name and its argument text:
//   "flash-bus-fail" N   the flash's next N transfers fail on the bus
//   "psram-fail" N       the PSRAM's next N attempts fail
//   "psram-missing"      the PSRAM is taken off the port (and stays off at
//                        later boots of the same state directory)
//   "flash-power-cut" N  the N-th program or erase from now is cut half way
//                        (counted across boots of the same state directory)
// Returns false for an unknown name or a bad argument (nothing applied).
bool applyFault(const std::string& name, const std::string& args);

// The fault names above, for the board's fault registry.
inline constexpr const char* kFaultNames[] = {"flash-bus-fail", "psram-fail", "psram-missing",
                                              "flash-power-cut"};

}  // namespace sim::memories
