/*
 * Simulates the flash chip at the level of single bus transfers. Each one enters through command,
 * receive or transmit, passes takeTransfer (dead chip, injected failures, time), then checkShape,
 * which names the operation or rejects it, and then acts on the array or the status registers.
 * Program, erase and status write need the write-enable latch and end in startBusy; the latch is
 * cleared later, by settle, at the first transfer after the busy time. The array is either a
 * private buffer or a shared file mapping, and the code reaches both through mem_.
 */
#include "w25q_model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "flashimg.h"

namespace sim {

namespace {

constexpr std::uint8_t kReadSr[3] = {0x05, 0x35, 0x15};
constexpr std::uint8_t kWriteSr[3] = {0x01, 0x31, 0x11};
// Bits a status write can change: SR1 all but BUSY/WEL; SR2 SRL, QE, CMP;
// SR3 WPS and the driver-strength pair.
constexpr std::uint8_t kWritableSr[3] = {0xFC, 0x43, 0x64};

// The index found also selects the entry in sr_ and kWritableSr, so the tables must keep the same
// register order. -1 means the instruction is not in this table.
int srIndex(const std::uint8_t* table, std::uint8_t inst) {
  for (int i = 0; i < 3; ++i) {
    if (table[i] == inst) {
      return i;
    }
  }
  return -1;
}

std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%02X", static_cast<unsigned>(v));
  return b;
}

}  // namespace

// fd_ stays -1 and statusPath_ empty here, which is how the destructor and saveStatus know that
// there is no file behind the chip.
W25qModel::W25qModel() : owned_(kSize, 0xFF) {
  mem_ = owned_.data();
}

W25qModel::W25qModel(const std::string& imagePath) : statusPath_(imagePath + ".sr") {
  // An image of another size is not this chip's: refused, never resized.
  std::string error;
  if (!flashimg::checkImageFile(imagePath, kSize, error)) {
    throw std::runtime_error(error);
  }
  fd_ = ::open(imagePath.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd_ < 0) {
    throw std::runtime_error("cannot open image '" + imagePath + "': " + std::strerror(errno));
  }
  struct stat st {};
  ::fstat(fd_, &st);
  // Size 0 covers both a file just created by open and an empty one left there before.
  const bool fresh = st.st_size == 0;
  if (fresh && ::ftruncate(fd_, static_cast<off_t>(kSize)) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot size image '" + imagePath + "': " + std::strerror(errno));
  }
  void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    ::close(fd_);
    throw std::runtime_error("cannot map image '" + imagePath + "': " + std::strerror(errno));
  }
  mem_ = static_cast<std::uint8_t*>(p);
  if (fresh) {
    // ftruncate fills the new file with zeros, which on NOR flash would read as fully programmed.
    std::memset(mem_, 0xFF, kSize);  // a new chip is erased
  }
  if (FILE* f = std::fopen(statusPath_.c_str(), "rb")) {
    std::uint8_t b[3];
    // Read into a temporary first, so a short file leaves the shipped defaults in sr_ whole.
    if (std::fread(b, 1, 3, f) == 3) {
      std::memcpy(sr_, b, 3);
    }
    std::fclose(f);
  }
}

W25qModel::~W25qModel() {
  if (fd_ >= 0) {
    ::munmap(mem_, kSize);
    ::close(fd_);
  }
}

// n counts from 1 and must be 1 to 3, since it indexes sr_ directly.
std::uint8_t W25qModel::statusRegister(int n) const {
  return sr_[n - 1];
}

void W25qModel::setStatusRegisters(std::uint8_t sr1, std::uint8_t sr2, std::uint8_t sr3) {
  // BUSY and WEL are never stored: receive works them out from the live state on each read of this
  // register.
  sr_[0] = sr1 & 0xFC;
  sr_[1] = sr2;
  sr_[2] = sr3;
  saveStatus();
}

void W25qModel::saveStatus() {
  if (statusPath_.empty()) {
    return;
  }
  std::string error;
  if (!flashimg::saveStateFile(statusPath_, std::string(reinterpret_cast<const char*>(sr_), 3),
                               error)) {
    std::fprintf(stderr, "w25q: %s\n", error.c_str());
  }
}

void W25qModel::powerCycle() {
  busyUntil_ = 0;
  // clock() never goes back, so a value kept from before the restart would hold the chip ahead of
  // the new board time.
  clock_ = 0;
  wel_ = false;
  welClearPending_ = false;
  dead_ = false;
  cutCountdown_ = 0;
  onCut_ = nullptr;
}

bool W25qModel::busy() const { return clock() < busyUntil_; }

// The board's clock stands still while an interrupt handler runs, but the
// chip's own operations go on: each transfer made from an interrupt (the USB
// mass-storage path polls BUSY back to back) moves the chip's clock on by
// about the time such a transfer takes.
rtos_sim::Time W25qModel::clock() const {
  const rtos_sim::Time t = rtos_sim::now();
  if (clock_ < t) clock_ = t;
  return clock_;
}

// The latch is dropped lazily. A page program started at 1000 us with the default 400 us is busy
// until 1400: a status read at 1200 still shows BUSY and WEL set, one at 1400 shows both clear.
void W25qModel::settle() {
  if (welClearPending_ && !busy()) {
    wel_ = false;
    welClearPending_ = false;
  }
}

void W25qModel::startBusy(rtos_sim::Time us) {
  busyUntil_ = clock() + us;
  welClearPending_ = true;
}

void W25qModel::armPowerCut(unsigned n, std::function<void()> onCut) {
  cutCountdown_ = n;
  onCut_ = std::move(onCut);
  dead_ = false;
}

void W25qModel::disarmPowerCut() {
  cutCountdown_ = 0;
  onCut_ = nullptr;
  dead_ = false;
}

// Armed with 3, the first two calls count down to 2 and 1 and return false, and the third reaches
// 0 and returns true. The listener hears each new count, the final 0 included, before the caller
// carries out the cut.
bool W25qModel::cutHere() {
  if (cutCountdown_ == 0) {
    return false;
  }
  --cutCountdown_;
  if (cutListener_) {
    cutListener_(cutCountdown_);
  }
  return cutCountdown_ == 0;
}

// A dead chip fails before the injected failures are looked at, so it does not use them up.
bool W25qModel::takeTransfer() {
  if (dead_) {
    return false;
  }
  if (failTransfers_ > 0) {
    --failTransfers_;
    return false;
  }
  if (rtos_sim::inIsr()) {
    // Moved on before settle, so that polling from an interrupt can end the wait. With the board
    // clock still, a 45,000 us sector erase is over at the 45,000th poll.
    clock_ = clock() + kIsrTransferUs;
  }
  settle();
  return true;
}

void W25qModel::protocolError(const std::string& what) {
  ++protocolErrors_;
  lastError_ = what;
}

// Called before the effect in command and transmit, but after it in receive, where the first byte
// is known only once the data has been filled in.
void W25qModel::record(const OSPI_RegularCmdTypeDef& cmd, std::size_t len, bool write,
                       std::uint8_t first) {
  if (!recording_ && !observer_) {
    return;
  }
  const Txn t{.instruction = static_cast<std::uint8_t>(cmd.Instruction),
              .addressMode = cmd.AddressMode,
              .address = cmd.Address,
              .dataMode = cmd.DataMode,
              .dummyCycles = cmd.DummyCycles,
              .length = len,
              .write = write,
              .firstByte = first};
  if (recording_) {
    log_.push_back(t);
  }
  if (observer_) {
    observer_(t);
  }
}

// Checks that a command has the phases its instruction needs; a mismatch is a
// driver fault, and the chip would clock garbage, so the command is dropped.
W25qModel::Shape W25qModel::checkShape(const OSPI_RegularCmdTypeDef& cmd, bool dataPhase,
                                       bool write) {
  const std::string name = "instruction " + hex(cmd.Instruction);
  if (cmd.InstructionMode != HAL_OSPI_INSTRUCTION_1_LINE ||
      cmd.InstructionSize != HAL_OSPI_INSTRUCTION_8_BITS ||
      cmd.InstructionDtrMode != HAL_OSPI_INSTRUCTION_DTR_DISABLE ||
      cmd.AlternateBytesMode != HAL_OSPI_ALTERNATE_BYTES_NONE ||
      cmd.AddressDtrMode != HAL_OSPI_ADDRESS_DTR_DISABLE ||
      cmd.DataDtrMode != HAL_OSPI_DATA_DTR_DISABLE || cmd.DQSMode != HAL_OSPI_DQS_DISABLE) {
    protocolError(name + ": instruction/alternate/DTR/DQS set-up not plain SPI");
    return Shape::kNone;
  }
  struct Want {
    Shape shape;
    std::uint32_t addr;
    std::uint32_t data;
    std::uint32_t dummy;
    bool write;
  };
  Want w{};
  const auto inst = static_cast<std::uint8_t>(cmd.Instruction);
  // The tables below are searched with the low byte alone, so 0x105 would otherwise pass as 0x05.
  if (cmd.Instruction > 0xFF) {
    protocolError(name + ": not an 8-bit instruction");
    return Shape::kNone;
  }
  if (srIndex(kReadSr, inst) >= 0) {
    w = {Shape::kStatusRead, HAL_OSPI_ADDRESS_NONE, HAL_OSPI_DATA_1_LINE, 0, false};
  } else if (srIndex(kWriteSr, inst) >= 0) {
    w = {Shape::kStatusWrite, HAL_OSPI_ADDRESS_NONE, HAL_OSPI_DATA_1_LINE, 0, true};
  } else if (inst == 0x06 || inst == 0xC7) {
    w = {inst == 0x06 ? Shape::kPlain : Shape::kErase, HAL_OSPI_ADDRESS_NONE, HAL_OSPI_DATA_NONE, 0,
         false};
  } else if (inst == 0xAB) {
    w = {Shape::kId, HAL_OSPI_ADDRESS_1_LINE, HAL_OSPI_DATA_1_LINE, 0, false};
  } else if (inst == 0xEB) {
    w = {Shape::kQuadRead, HAL_OSPI_ADDRESS_4_LINES, HAL_OSPI_DATA_4_LINES, 6, false};
  } else if (inst == 0x32) {
    w = {Shape::kProgram, HAL_OSPI_ADDRESS_1_LINE, HAL_OSPI_DATA_4_LINES, 0, true};
  } else if (inst == 0x20) {
    w = {Shape::kErase, HAL_OSPI_ADDRESS_1_LINE, HAL_OSPI_DATA_NONE, 0, false};
  } else {
    protocolError(name + ": not decoded by this chip");
    return Shape::kNone;
  }
  // The address size matters only when an address phase is expected; without one the field is
  // ignored.
  if (cmd.AddressMode != w.addr ||
      (w.addr != HAL_OSPI_ADDRESS_NONE && cmd.AddressSize != HAL_OSPI_ADDRESS_24_BITS)) {
    protocolError(name + ": wrong address phase");
    return Shape::kNone;
  }
  if (cmd.DataMode != w.data || cmd.DummyCycles != w.dummy) {
    protocolError(name + ": wrong data phase or dummy cycles");
    return Shape::kNone;
  }
  // command passes dataPhase as false, so a page program sent without its data stops here. The
  // direction is compared only when there is data.
  if ((w.data != HAL_OSPI_DATA_NONE) != dataPhase || (dataPhase && w.write != write)) {
    protocolError(name + ": data phase in the wrong direction");
    return Shape::kNone;
  }
  // A status read is let through so that the driver can poll for the end of the operation.
  if (busy() && w.shape != Shape::kStatusRead) {
    protocolError(name + " while BUSY");
    return Shape::kNone;
  }
  if ((w.shape == Shape::kQuadRead || w.shape == Shape::kProgram) && !quadEnabled()) {
    protocolError(name + ": quad command with QE clear");
    return Shape::kNone;
  }
  return w.shape;
}

// False means that the transfer failed or power was cut. A command the chip ignores still returns
// true, because the bus carried it; such errors show in the protocol error count instead.
bool W25qModel::command(const OSPI_RegularCmdTypeDef& cmd) {
  if (!takeTransfer()) {
    return false;
  }
  const Shape shape = checkShape(cmd, false, false);
  record(cmd, 0, false, 0);
  if (shape == Shape::kPlain) {
    // takeTransfer has already run settle, so a clear left over from the previous operation cannot
    // wipe this new latch.
    wel_ = true;
    return true;
  }
  if (shape != Shape::kErase) {
    return true;
  }
  const bool chip = cmd.Instruction == 0xC7;
  if (!wel_) {
    protocolError(std::string(chip ? "chip" : "sector") + " erase without write enable");
    return true;
  }
  if (protectedArray()) {
    wel_ = false;  // the chip drops the latch and does nothing
    return true;
  }
  ++counters_.erases;
  // The address is rounded down to its sector: 0x012345 erases from 0x012000.
  const std::size_t base = chip ? 0 : (cmd.Address & 0xFFFFFF) / kSectorSize * kSectorSize;
  const std::size_t len = chip ? kSize : kSectorSize;
  if (cutHere()) {
    // Half of a 4096-byte sector is its first 2048 bytes; the rest keeps its old contents.
    std::memset(mem_ + base, 0xFF, len / 2);
    // Set before the callback, so that any transfer made from within it already fails.
    dead_ = true;
    if (onCut_) {
      onCut_();
    }
    return false;
  }
  std::memset(mem_ + base, 0xFF, len);
  startBusy(chip ? timing_.chipEraseUs : timing_.sectorEraseUs);
  return true;
}

bool W25qModel::receive(const OSPI_RegularCmdTypeDef& cmd, std::uint8_t* data, std::size_t len) {
  if (!takeTransfer()) {
    return false;
  }
  const Shape shape = checkShape(cmd, true, false);
  switch (shape) {
    case Shape::kStatusRead: {
      const int i = srIndex(kReadSr, static_cast<std::uint8_t>(cmd.Instruction));
      std::uint8_t v = sr_[i];
      // Register 1 gets its two live bits here: a stored 0x1C reads as 0x1E when the latch is set
      // and the chip is idle.
      if (i == 0) {
        v = static_cast<std::uint8_t>((v & 0xFC) | (wel_ ? 0x02 : 0) | (busy() ? 0x01 : 0));
      }
      std::memset(data, v, len);
      break;
    }
    case Shape::kId:
      std::memset(data, kDeviceId, len);
      break;
    case Shape::kQuadRead: {
      std::uint32_t a = cmd.Address & 0xFFFFFF;
      for (std::size_t i = 0; i < len; ++i) {
        data[i] = mem_[(a + i) % kSize];  // a continuous read wraps at the top
      }
      ++counters_.reads;
      counters_.readBytes += len;
      break;
    }
    default:
      // Rejected commands also end here, so the caller's buffer is filled whatever was asked.
      std::memset(data, 0xFF, len);
      break;
  }
  record(cmd, len, false, len > 0 ? data[0] : 0);
  return true;
}

bool W25qModel::transmit(const OSPI_RegularCmdTypeDef& cmd, const std::uint8_t* data,
                         std::size_t len) {
  if (!takeTransfer()) {
    return false;
  }
  const Shape shape = checkShape(cmd, true, true);
  record(cmd, len, true, len > 0 ? data[0] : 0);
  if (shape == Shape::kStatusWrite) {
    if (!wel_) {
      protocolError("status write without write enable");
      return true;
    }
    const int i = srIndex(kWriteSr, static_cast<std::uint8_t>(cmd.Instruction));
    // Bits outside the mask keep their old value: writing 0xFF to register 2 when it holds 0x00
    // stores 0x43. Just the first data byte is used.
    sr_[i] = static_cast<std::uint8_t>((sr_[i] & ~kWritableSr[i]) | (data[0] & kWritableSr[i]));
    ++counters_.statusWrites;
    saveStatus();
    startBusy(timing_.statusWriteUs);
    return true;
  }
  if (shape != Shape::kProgram) {
    return true;
  }
  if (!wel_) {
    protocolError("page program without write enable");
    return true;
  }
  // A protected program does not count as accepted, does not make the chip busy and does not move
  // an armed cut closer.
  if (protectedArray()) {
    wel_ = false;
    return true;
  }
  ++counters_.programs;
  // Counts the bytes clocked in, before a long transfer is trimmed to one page.
  counters_.programBytes += len;
  const std::uint32_t a = cmd.Address & 0xFFFFFF;
  const std::size_t page = a / kPageSize * kPageSize;
  std::size_t first = a - page;
  // With offset 16 and 300 bytes, the first 44 are overwritten in the buffer, so the remaining 256
  // start at offset 60 and wrap round the page.
  if (len > kPageSize) {
    // The page buffer keeps the last 256 bytes clocked in.
    first = (first + len - kPageSize) % kPageSize;
    data += len - kPageSize;
    len = kPageSize;
  }
  const bool cut = cutHere();
  // A cut program writes the first half, rounded down: 128 of 256 bytes, 2 of 5.
  const std::size_t n = cut ? len / 2 : len;
  for (std::size_t i = 0; i < n; ++i) {
    // Bytes past the end of the page wrap to its start (datasheet 8.2.14).
    const std::size_t at = page + (first + i) % kPageSize;
    // AND can only clear bits: 0x3C programmed over 0xF0 leaves 0x30, and getting a 1 back takes
    // an erase.
    mem_[at] &= data[i];
  }
  if (cut) {
    dead_ = true;
    if (onCut_) {
      onCut_();
    }
    return false;
  }
  startBusy(timing_.pageProgramUs);
  return true;
}

}  // namespace sim
