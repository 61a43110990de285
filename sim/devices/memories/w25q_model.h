// W25Q-family 16 MiB quad-SPI NOR flash (board reference IC9) on the OCTOSPI
// stand-in. It decodes only the instructions the firmware's driver uses
// (status read/write 05/35/15 and 01/31/11, write enable 06, release
// power-down/ID AB, fast read quad I/O EB, quad page program 32, sector erase
// 20, chip erase C7); anything else, or a known instruction issued with the
// wrong phases, is ignored as a real chip would and counted as a protocol
// error for the tests.
//
// NOR semantics: programming only clears bits, erase sets 0xFF; program and
// erase need the write-enable latch and keep BUSY set for the datasheet's
// typical duration in virtual time; every command except a status read is
// ignored while BUSY. Any block-protect bit in status register 1 protects the
// whole array, and quad commands need QE (status register 2 bit 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ospi_sim.h"
#include "rtos_sim.h"

namespace sim {

class W25qModel final : public ospi_sim::Device {
 public:
  static constexpr std::size_t kSize = 16u * 1024 * 1024;
  static constexpr std::size_t kSectorSize = 4096;
  static constexpr std::size_t kPageSize = 256;
  static constexpr std::uint8_t kDeviceId = 0x17;  // ID byte of the 128 Mbit part

  // Typical figures of the W25Q128JV datasheet (AC characteristics).
  struct Timing {
    rtos_sim::Time pageProgramUs = 400;
    rtos_sim::Time sectorEraseUs = 45'000;
    rtos_sim::Time chipEraseUs = 40'000'000;
    rtos_sim::Time statusWriteUs = 10'000;
  };

  // One command as the chip saw it, for tests that check the driver's bytes.
  struct Txn {
    std::uint8_t instruction;
    std::uint32_t addressMode;  // HAL_OSPI_ADDRESS_*
    std::uint32_t address;
    std::uint32_t dataMode;  // HAL_OSPI_DATA_*
    std::uint32_t dummyCycles;
    std::size_t length;      // data bytes moved
    bool write;              // data phase was a transmit
    std::uint8_t firstByte;  // first data byte written or read
  };

  struct Counters {
    std::uint64_t reads = 0;  // EB transfers
    std::uint64_t readBytes = 0;
    std::uint64_t programs = 0;  // 32 transfers accepted
    std::uint64_t programBytes = 0;
    std::uint64_t erases = 0;  // 20 and C7 accepted
    std::uint64_t statusWrites = 0;
  };

  // Fresh chip in memory: erased array, status registers as shipped
  // (0x1C, 0x00, 0x00: fully protected, quad disabled), so that the
  // firmware's start-up has to set them.
  W25qModel();
  // Contents in `imagePath` (16 MiB raw, byte i = address i, created erased),
  // mapped shared so that whatever was programmed survives the process. The
  // status registers persist beside it in `imagePath + ".sr"`.
  explicit W25qModel(const std::string& imagePath);
  ~W25qModel() override;
  W25qModel(const W25qModel&) = delete;
  W25qModel& operator=(const W25qModel&) = delete;

  // ---- wire side ----
  bool command(const OSPI_RegularCmdTypeDef& cmd) override;
  bool receive(const OSPI_RegularCmdTypeDef& cmd, std::uint8_t* data, std::size_t len) override;
  bool transmit(const OSPI_RegularCmdTypeDef& cmd, const std::uint8_t* data,
                std::size_t len) override;

  // ---- controls ----
  std::span<std::uint8_t> contents() { return {mem_, kSize}; }
  std::uint8_t statusRegister(int n) const;  // n = 1..3, stored bits only
  void setStatusRegisters(std::uint8_t sr1, std::uint8_t sr2, std::uint8_t sr3);
  void setTiming(const Timing& t) { timing_ = t; }
  // Power off and on: whatever was running is over, the write-enable latch is
  // clear, and a cut chip comes back (the array keeps what was programmed).
  // Call it when the virtual clock restarts.
  void powerCycle();
  bool busy() const;

  // The next `n` transfers fail on the bus (command or data phase).
  void failNextTransfers(unsigned n) { failTransfers_ = n; }
  // The n-th program or erase from now (1-based) is cut half way: half the
  // page is programmed or half the sector erased, then `onCut` runs and the
  // chip stays dead (every transfer fails) until disarmed.
  void armPowerCut(unsigned n, std::function<void()> onCut);
  void disarmPowerCut();
  bool dead() const { return dead_; }
  // Programs and erases still to go before an armed cut (0: not armed).
  unsigned powerCutRemaining() const { return cutCountdown_; }
  // Runs after each program or erase is counted towards an armed cut.
  void setCutCountListener(std::function<void(unsigned remaining)> fn) {
    cutListener_ = std::move(fn);
  }
  // Programs and erases accepted so far (status writes not included).
  std::uint64_t programEraseOps() const { return counters_.programs + counters_.erases; }

  const Counters& counters() const { return counters_; }
  void resetCounters() { counters_ = {}; }
  void setRecording(bool on) { recording_ = on; }
  const std::vector<Txn>& log() const { return log_; }
  void clearLog() { log_.clear(); }
  // Runs for every command the chip accepts on the wire (before its effect).
  void setObserver(std::function<void(const Txn&)> fn) { observer_ = std::move(fn); }
  unsigned protocolErrors() const { return protocolErrors_; }
  const std::string& lastProtocolError() const { return lastError_; }

 private:
  enum class Shape { kNone, kStatusRead, kStatusWrite, kPlain, kId, kQuadRead, kProgram, kErase };
  bool takeTransfer();
  void settle();
  void protocolError(const std::string& what);
  Shape checkShape(const OSPI_RegularCmdTypeDef& cmd, bool dataPhase, bool write);
  void record(const OSPI_RegularCmdTypeDef& cmd, std::size_t len, bool write, std::uint8_t first);
  bool protectedArray() const { return (sr_[0] & 0x1C) != 0; }
  bool quadEnabled() const { return (sr_[1] & 0x02) != 0; }
  void startBusy(rtos_sim::Time us);
  rtos_sim::Time clock() const;
  static constexpr rtos_sim::Time kIsrTransferUs = 1;
  bool cutHere();  // counts a program/erase; true if this one is cut
  void saveStatus();

  std::uint8_t* mem_ = nullptr;
  std::vector<std::uint8_t> owned_;
  int fd_ = -1;
  std::string statusPath_;
  std::uint8_t sr_[3] = {0x1C, 0x00, 0x00};
  bool wel_ = false;
  bool welClearPending_ = false;
  rtos_sim::Time busyUntil_ = 0;
  mutable rtos_sim::Time clock_ = 0;  // the chip's time: the board's, or ahead of it in an interrupt
  Timing timing_{};
  unsigned failTransfers_ = 0;
  unsigned cutCountdown_ = 0;
  std::function<void()> onCut_;
  std::function<void(unsigned)> cutListener_;
  bool dead_ = false;
  Counters counters_{};
  bool recording_ = false;
  std::vector<Txn> log_;
  std::function<void(const Txn&)> observer_;
  unsigned protocolErrors_ = 0;
  std::string lastError_;
};

}  // namespace sim
