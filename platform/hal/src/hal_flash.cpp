// Internal flash of the HAL stand-in: a 2 MiB image, file-backed and shared,
// mapped read-only at 0x08000000 for the firmware and writable elsewhere for
// the programming calls, so a program/erase lands in the file at once and a
// reset or power cut keeps what was written.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hal_internal.h"

FLASH_TypeDef hal_flash_regs;

namespace hal_flash_impl {
namespace {

constexpr std::size_t kSize = FLASH_SIZE;
void* const kBase = reinterpret_cast<void*>(FLASH_BASE);
std::uint8_t* writable = nullptr;
bool readMapped = false;
bool locked = true;
std::uint32_t lastError = HAL_FLASH_ERROR_NONE;
// Typical page erase time of the STM32L4R5 (datasheet: 22 ms).
constexpr rtos_sim::Time kPageEraseUs = 22000;

void unmapAll() {
  if (readMapped) munmap(kBase, kSize);
  if (writable) munmap(writable, kSize);
  readMapped = false;
  writable = nullptr;
}

bool fail(std::string* error, const std::string& what) {
  if (error) *error = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool mapFlash(const std::string& path, std::string* error) {
  unmapAll();
  locked = true;
  lastError = HAL_FLASH_ERROR_NONE;
  hal_flash_regs = FLASH_TypeDef{};
  hal_flash_regs.OPTR = FLASH_OPTR_DBANK;
  hal_flash_regs.CR = FLASH_CR_LOCK;
  int fd;
  bool fresh = false;
  if (path.empty()) {
    fd = memfd_create("internal-flash", 0);
    if (fd < 0) return fail(error, "cannot create the flash image");
    fresh = true;
  } else {
    fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return fail(error, "cannot open " + path);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      close(fd);
      return fail(error, "cannot read " + path);
    }
    fresh = st.st_size == 0;
    if (!fresh && static_cast<std::size_t>(st.st_size) != kSize) {
      close(fd);
      errno = EINVAL;
      return fail(error, path + " is not a 2 MiB flash image");
    }
  }
  if (fresh && ftruncate(fd, static_cast<off_t>(kSize)) != 0) {
    close(fd);
    return fail(error, "cannot size the flash image");
  }
  void* w = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (w == MAP_FAILED) {
    close(fd);
    return fail(error, "cannot map the flash image");
  }
  void* r = mmap(kBase, kSize, PROT_READ, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  close(fd);
  if (r != kBase) {
    if (r != MAP_FAILED) munmap(r, kSize);
    munmap(w, kSize);
    errno = EADDRINUSE;
    return fail(error, "cannot map the flash image at 0x08000000");
  }
  writable = static_cast<std::uint8_t*>(w);
  readMapped = true;
  if (fresh) std::memset(writable, 0xFF, kSize);  // erased
  return true;
}

bool inRange(std::uint32_t addr, std::size_t len) {
  return addr >= FLASH_BASE && addr - FLASH_BASE + len <= kSize;
}

}  // namespace hal_flash_impl

using namespace hal_flash_impl;

extern "C" {

HAL_StatusTypeDef HAL_FLASH_Unlock(void) {
  locked = false;
  hal_flash_regs.CR &= ~FLASH_CR_LOCK;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_FLASH_Lock(void) {
  locked = true;
  hal_flash_regs.CR |= FLASH_CR_LOCK;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_FLASH_OB_Unlock(void) {
  return locked ? HAL_ERROR : HAL_OK;
}
HAL_StatusTypeDef HAL_FLASH_OB_Lock(void) {
  return HAL_OK;
}

HAL_StatusTypeDef HAL_FLASH_Program(uint32_t TypeProgram, uint32_t Address, uint64_t Data) {
  lastError = HAL_FLASH_ERROR_NONE;
  if (writable == nullptr || locked) {
    lastError = HAL_FLASH_ERROR_WRP;
    return HAL_ERROR;
  }
  if (TypeProgram != FLASH_TYPEPROGRAM_DOUBLEWORD) {
    lastError = HAL_FLASH_ERROR_PGS;
    return HAL_ERROR;
  }
  if ((Address & 7U) != 0U || !inRange(Address, 8)) {
    lastError = HAL_FLASH_ERROR_PGA;
    hal_flash_regs.SR |= FLASH_FLAG_PGAERR;
    return HAL_ERROR;
  }
  std::uint8_t* p = writable + (Address - FLASH_BASE);
  std::uint64_t current;
  std::memcpy(&current, p, 8);
  if (current != ~std::uint64_t{0}) {
    // The double word must be erased before programming (PROGERR).
    lastError = HAL_FLASH_ERROR_PROG;
    hal_flash_regs.SR |= FLASH_FLAG_PROGERR;
    return HAL_ERROR;
  }
  std::memcpy(p, &Data, 8);
  hal_flash_regs.SR |= FLASH_FLAG_EOP;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_FLASHEx_Erase(FLASH_EraseInitTypeDef* e, uint32_t* PageError) {
  if (PageError) *PageError = 0xFFFFFFFFU;
  lastError = HAL_FLASH_ERROR_NONE;
  if (e == nullptr || writable == nullptr) return HAL_ERROR;
  if (locked) {
    lastError = HAL_FLASH_ERROR_WRP;
    return HAL_ERROR;
  }
  std::uint32_t firstBank, lastBank, firstPage, pages;
  if (e->TypeErase == FLASH_TYPEERASE_MASSERASE) {
    if (e->Banks == 0 || (e->Banks & ~FLASH_BANK_BOTH)) return HAL_ERROR;
    firstBank = (e->Banks & FLASH_BANK_1) ? 1 : 2;
    lastBank = (e->Banks & FLASH_BANK_2) ? 2 : 1;
    firstPage = 0;
    pages = FLASH_PAGE_NB;
  } else {
    if (e->Banks != FLASH_BANK_1 && e->Banks != FLASH_BANK_2) {
      lastError = HAL_FLASH_ERROR_PGS;
      return HAL_ERROR;
    }
    if (e->NbPages == 0 || e->Page >= FLASH_PAGE_NB || e->NbPages > FLASH_PAGE_NB - e->Page) {
      if (PageError) *PageError = e->Page;
      lastError = HAL_FLASH_ERROR_PGS;
      return HAL_ERROR;
    }
    firstBank = lastBank = e->Banks;
    firstPage = e->Page;
    pages = e->NbPages;
  }
  for (std::uint32_t bank = firstBank; bank <= lastBank; ++bank) {
    for (std::uint32_t page = firstPage; page < firstPage + pages; ++page) {
      // The CPU stalls on the erase; virtual time passes meanwhile.
      const rtos_sim::Time until = rtos_sim::now() + kPageEraseUs;
      while (!rtos_sim::inIsr() && rtos_sim::now() < until) rtos_sim::pollPoint();
      const std::size_t off = (bank - 1) * FLASH_BANK_SIZE + page * FLASH_PAGE_SIZE;
      std::memset(writable + off, 0xFF, FLASH_PAGE_SIZE);
    }
  }
  return HAL_OK;
}

uint32_t HAL_FLASH_GetError(void) {
  return lastError;
}

}  // extern "C"

namespace hal_sim {

void flashWrite(std::uint32_t offset, const void* data, std::size_t len) {
  if (writable == nullptr || offset > kSize || len > kSize - offset) return;
  std::memcpy(writable + offset, data, len);
}

const std::uint8_t* flashImage() {
  return writable;
}

}  // namespace hal_sim
