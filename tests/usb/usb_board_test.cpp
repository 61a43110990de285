// The USB device on the whole board, driven by the world's USB host as a
// host OS drives it: the disk formatted and filled with mkfs.fat and
// mtools through the SCSI commands, a medium error, a cable pull in the
// middle of a write, and the status screen as a terminal renders it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "flashimg.h"
#include "modem_model.h"
#include "usb/Brio-USB-Status.h"
#include "usb_host.h"

int fw_main();

namespace board_test {
namespace {

namespace fs = std::filesystem;
using sim::usb::ScsiResult;
using sim::usb::UsbHost;

// The disk runs from 12 MiB to the end of the 16 MiB flash. In blocks of 4096 bytes its 4 MiB are
// 1024 blocks, addressed 0 to 1023.
constexpr std::size_t kDiskStart = 12u << 20;
constexpr std::size_t kDiskSize = 4u << 20;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs a shell command; its standard output, and its exit status in *rc.
std::string run(const std::string& cmd, int* rc) {
  std::string out;
  // Standard error is folded into the captured text, so a failing tool's message shows up in the
  // assertion output.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    *rc = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives a wait status, not an exit code. A command ended by a signal is reported as -1,
  // as is a failed popen.
  const int st = pclose(p);
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The fixture drives the firmware and the USB host in simulated time. Host operations only start a
// transfer and report through a callback, so the helpers set a flag there and run the world until
// the flag is set or a limit passes.
class UsbOnBoard : public BoardFixture {
 protected:
  // Boots the terminal on a provisioned state with `files` on volume A, and
  // plugs the USB cable once the banner is out.
  void bootTerminal(const std::vector<std::pair<std::string, std::string>>& files = {},
                    const std::string& deviceCfg = flashimg::kDefaultDeviceCfg) {
    std::string error;
    // The state directory is filled before the boot: provisioning makes the image, the extra files
    // go in through a second open, and save() puts them on disk, where the firmware's flash finds
    // them.
    ASSERT_TRUE(flashimg::provisionStateDir(stateDir(), deviceCfg, error)) << error;
    auto image = flashimg::Image::open(stateDir(), false, error);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->mount(), 0);
    for (const auto& [path, data] : files) ASSERT_EQ(image->writeFile(path, data), 0);
    ASSERT_TRUE(image->save(error)) << error;
    image.reset();
    boot(fw_main);
    ASSERT_TRUE(expectHost("Quenmar Orbita", 60 * kSec));
    usb().plug(world());
    // Tests may use the disk and the ports as soon as this returns, because enumeration has
    // finished by then.
    ASSERT_TRUE(until([&] { return usb().enumeration().done; }, 5 * kSec));
  }

  UsbHost& usb() { return device<UsbHost>("usb"); }

  template <class F>
  bool until(F done, Time within) {
    // The condition is asked once more after the run, so the result tells whether it holds now and
    // not merely that time has passed.
    world().runUntil(world().now() + within, done);
    return done();
  }

  // Returns the host's error text, which is empty on success. If the callback has not come after
  // 600 simulated seconds, the text stays "not done", so a hang fails the caller's comparison with
  // "".
  std::string diskGet(const fs::path& path) {
    bool finished = false;
    std::string why = "not done";
    usb().diskGet(world(), path.string(), [&](const std::string& e) {
      finished = true;
      why = e;
    });
    until([&] { return finished; }, 600 * kSec);
    return why;
  }
  std::string diskPut(const fs::path& path) {
    bool finished = false;
    std::string why = "not done";
    usb().diskPut(world(), path.string(), [&](const std::string& e) {
      finished = true;
      why = e;
    });
    until([&] { return finished; }, 600 * kSec);
    return why;
  }
  // Runs one disk command to its end.
  template <class Start>
  ScsiResult command(Start start) {
    // If the command does not finish within 60 simulated seconds, the caller gets this
    // default-built result.
    ScsiResult out;
    bool finished = false;
    start([&](const ScsiResult& r) {
      out = r;
      finished = true;
    });
    until([&] { return finished; }, 60 * kSec);
    return out;
  }
  ScsiResult write(std::uint32_t lba, const std::string& data) {
    return command([&](auto done) { usb().writeBlocks(world(), lba, data, done); });
  }
  ScsiResult read(std::uint32_t lba, std::uint32_t count) {
    return command([&](auto done) { usb().readBlocks(world(), lba, count, done); });
  }
  fs::path tmp(const std::string& name) { return fs::path(stateDir()) / name; }
  std::string flashImage() { return slurp(flashimg::imagePath(stateDir())); }
};

TEST_F(UsbOnBoard, HostFormatsTheDiskAndKeepsFilesThereVolumeAUntouched) {
  bootTerminal({{"/keep.txt", "volume A stays as it is"}});
  advance(30 * kSec);  // start-up writes (log, configuration) are over
  const fs::path img = tmp("disk.img");
  ASSERT_EQ(diskGet(img), "");
  ASSERT_EQ(fs::file_size(img), kDiskSize);
  // The reference copy is taken after the start-up writes, so a later difference below the disk
  // can be put down to the disk traffic.
  const std::string before = flashImage();

  int rc = 0;
  // The sector size given to mkfs.fat has to match the 4096-byte blocks of the disk, since the
  // image is written back block for block.
  std::string out = run("mkfs.fat -S 4096 -n ORBITA " + img.string(), &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_EQ(diskPut(img), "");
  // The disk is the top quarter of the NOR flash, block for block; below it
  // nothing changed.
  std::string after = flashImage();
  EXPECT_EQ(after.substr(kDiskStart), slurp(img));
  // A plain true/false check keeps gtest from printing 12 MiB of binary data on a mismatch.
  EXPECT_TRUE(after.compare(0, kDiskStart, before, 0, kDiskStart) == 0)
      << "a format wrote below the disk";

  // Files in and out with mtools, through a fresh read of the disk.
  const fs::path note = tmp("note.txt");
  std::string text;
  // The 400 lines come to 12290 bytes, two more than three 4096-byte blocks, so the note does not
  // fit in a single block or end on a block boundary.
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of a note on the disk\n";
  std::ofstream(note) << text;
  out = run("mcopy -i " + img.string() + " " + note.string() + " ::/NOTE.TXT", &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_EQ(diskPut(img), "");
  // Reading into a second file matters: the first image already holds the note on the host, and
  // only a new read shows that it came back from the flash.
  const fs::path img2 = tmp("disk2.img");
  ASSERT_EQ(diskGet(img2), "");
  out = run("mtype -i " + img2.string() + " ::/NOTE.TXT", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, text);
  // With -n fsck.fat only checks and changes nothing, so a zero status means the image was
  // consistent as read.
  out = run("fsck.fat -n " + img2.string(), &rc);
  EXPECT_EQ(rc, 0) << out;
  out = run("mdir -i " + img2.string() + " ::/", &rc);
  EXPECT_NE(out.find("ORBITA"), std::string::npos) << out;

  // Volume A's files are intact after a power cycle.
  powerOff();
  std::string error;
  auto image = flashimg::Image::open(stateDir(), false, error);
  ASSERT_TRUE(image) << error;
  ASSERT_EQ(image->mount(), 0);
  std::string keep;
  ASSERT_EQ(image->readFile("/keep.txt", keep), 0);
  EXPECT_EQ(keep, "volume A stays as it is");
}

TEST_F(UsbOnBoard, MediumErrorReachesTheHostAsAScsiError) {
  bootTerminal();
  const std::string block(UsbHost::kBlockSize, 'Z');
  ASSERT_EQ(write(5, block).status, 0);
  // The erase's first status read and its write enable fail.
  fault("flash-bus-fail", "2");
  const ScsiResult r = write(6, std::string(UsbHost::kBlockSize, 'Y'));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.senseKey, 0x03) << "medium error";
  // The disk goes on working afterwards.
  ASSERT_EQ(write(6, block).status, 0);
  // Block 6 was refused with 'Y' and then written with 'Z'. Two equal blocks of 'Z' show that the
  // repeated write took effect and that block 5 kept its data.
  const ScsiResult back = read(5, 2);
  ASSERT_EQ(back.status, 0);
  EXPECT_EQ(back.data, block + block);
}

TEST_F(UsbOnBoard, CommandsOutsideTheDiskAreRefused) {
  bootTerminal();
  // Block 1024 is the first one past the end. Sense key 0x05 is an illegal request, and additional
  // code 0x21 says that the block address is out of range.
  const ScsiResult past = read(1024, 1);
  EXPECT_EQ(past.status, 1);
  EXPECT_EQ(past.senseKey, 0x05);
  EXPECT_EQ(past.asc, 0x21);
  // The braces build the string from six characters, so the zero bytes stay part of the command
  // block. The opcode 0xC7 is one the device does not know.
  const ScsiResult unknown = command(
      [&](auto done) { usb().scsi(world(), std::string{'\xC7', 0, 0, 0, 0, 0}, 0, true, {}, done); });
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.senseKey, 0x05);
  // The last valid block must still be readable, which pins the limit from both sides and shows
  // that the refusals left the disk usable.
  EXPECT_EQ(read(1023, 1).status, 0);
}

TEST_F(UsbOnBoard, CablePulledMidWriteLeavesNothingStuck) {
  bootTerminal();
  bool finished = false;
  ScsiResult cut;
  usb().writeBlocks(world(), 0, std::string(8 * UsbHost::kBlockSize, 'Q'), [&](const ScsiResult& r) {
    cut = r;
    finished = true;
  });
  advance(8 * kMs);  // a few blocks in
  // The write must still be under way here, or pulling the cable would not interrupt anything.
  ASSERT_FALSE(finished);
  usb().unplug(world());
  // The pull itself has to complete the command with an error; a callback that never came would
  // leave the host waiting.
  ASSERT_TRUE(until([&] { return finished; }, 1 * kSec));
  EXPECT_NE(cut.status, 0);
  advance(1 * kSec);
  usb().plug(world());
  ASSERT_TRUE(until([&] { return usb().enumeration().done; }, 5 * kSec));
  const std::string block(UsbHost::kBlockSize, 'R');
  // After the cable is back, the same first block takes a new write, then both the USB port and
  // the terminal's host line must answer a command.
  EXPECT_EQ(write(0, block).status, 0);
  EXPECT_EQ(read(0, 1).data, block);
  usb().send(world(), 0, "AT+CGMI\r");
  EXPECT_TRUE(until([&] { return usb().output(0).find("+CGMI: Quenmar Orbita\rOK\r") != std::string::npos; },
                    100 * kMs));
  EXPECT_TRUE(expectHost("", 0));
  hostWrite("AT+CGMI\r");
  EXPECT_TRUE(expectHost("+CGMI: Quenmar Orbita\rOK\r", 1 * kSec));
}

// The screen after the status port's output so far, rendered by pyte.
struct Screen {
  std::vector<std::string> rows;
  // Stays -1 if the script prints no "scrolled" line, so a check for 0 fails instead of passing by
  // default.
  int scrolled = -1;
  // The text at 1-based `row`, `col`.
  std::string at(int row, int col, std::size_t n) const {
    // A row or column outside the screen gives an empty string, and a row that ends early gives a
    // shorter one.
    if (row < 1 || row > static_cast<int>(rows.size())) return {};
    const std::string& r = rows[static_cast<std::size_t>(row - 1)];
    return col - 1 < static_cast<int>(r.size()) ? r.substr(static_cast<std::size_t>(col - 1), n) : "";
  }
};

class StatusScreen : public UsbOnBoard {
 protected:
  Screen render() {
    // The whole output of port 1 since the start is replayed each time, so the result is the
    // screen after the latest page, with leftovers of earlier pages if a repaint missed them.
    const fs::path raw = tmp("status.raw");
    std::ofstream(raw, std::ios::binary) << usb().output(1);
    int rc = 0;
    const std::string out = run(std::string(USB_PYTHON3) + " " + USB_SCREEN_SCRIPT + " " + raw.string(), &rc);
    EXPECT_EQ(rc, 0) << out;
    Screen s;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("scrolled ", 0) == 0) {
        s.scrolled = std::atoi(line.c_str() + 9);
      } else {
        s.rows.push_back(line);
      }
    }
    return s;
  }
};

TEST_F(StatusScreen, ShowsTheWorldsValuesInTheirRowsAndColumns) {
  bootTerminal();
  advance(9 * kSec);
  EXPECT_TRUE(usb().output(1).empty()) << "the first page comes 10 s after the start";
  advance(3 * kSec);
  const Screen s = render();
  ASSERT_EQ(s.rows.size(), 24u);
  EXPECT_EQ(s.scrolled, 0);
  // The 30 columns are 15 of label, 13 of value and two blanks, so stray characters right after
  // the value would be caught too.
  EXPECT_EQ(s.at(1, 8, 30), "Serial Number: SIM.0000.0001  ");
  EXPECT_EQ(s.at(2, 5, 27), "Firmware Version: 01.00.00 ");
  EXPECT_EQ(s.at(3, 3, 29), "Bootloader Version: 01.00.00 ");
  EXPECT_EQ(s.at(5, 6, 22), "Iridium Version: 3.4.1");
  EXPECT_EQ(s.at(7, 17, 21), "IMEI: 300434063958210");
  EXPECT_EQ(s.at(8, 16, 26), "ICCID: 8988169771000123456");
  EXPECT_EQ(s.at(1, 54, 25), "Signal Quality: -85,5    ");
  EXPECT_EQ(s.at(2, 56, 23), "Provisioning: Messaging");
  EXPECT_EQ(s.at(5, 47, 26), "Modem Temperature (C): N/A");
  EXPECT_EQ(s.at(11, 57, 21), "Reset Cause: POWER-ON");
  EXPECT_EQ(s.at(12, 58, 12), "Uptime (s): ");
  // The default unit has an STL receiver: its block is there.
  EXPECT_EQ(s.at(13, 53, 17), "APNT FW Version: ");
  EXPECT_EQ(s.at(18, 10, 13), "APNT Bursts: ");
  EXPECT_EQ(s.at(24, 51, 19), "APNT Key Features: ");
  // Repainted 5 s later with the new up-time.
  const long up1 = std::atol(s.at(12, 70, 11).c_str());
  advance(5 * kSec);
  const long up2 = std::atol(render().at(12, 70, 11).c_str());
  EXPECT_EQ(up2 - up1, 5);
}

TEST_F(StatusScreen, WithoutAnStlReceiverItsRowsStayEmpty) {
  std::string cfg = flashimg::kDefaultDeviceCfg;
  const std::size_t at = cfg.find("\"stlFitted\": true");
  // The text must be found, since replace() with npos would throw. The 17 characters replaced are
  // the quoted key, the colon, the space and "true".
  ASSERT_NE(at, std::string::npos);
  cfg.replace(at, 17, "\"stlFitted\": false");
  bootTerminal({}, cfg);
  advance(12 * kSec);
  const Screen s = render();
  ASSERT_EQ(s.rows.size(), 24u);
  EXPECT_EQ(s.at(7, 17, 21), "IMEI: 300434063958210");
  for (int row = 18; row <= 24; ++row)
    EXPECT_EQ(s.at(row, 1, 80).find_first_not_of(' '), std::string::npos) << "row " << row;
  // Columns 50 to 69 take in column 53, where the label of this block starts when a receiver is
  // fitted.
  EXPECT_EQ(s.at(13, 50, 20).find_first_not_of(' '), std::string::npos);
}

TEST_F(StatusScreen, OverlongValuesStayInTheirFields) {
  // A modem that reports an ICCID far longer than its field.
  device<modem::Modem>("modem").settings.iccid = std::string(60, '7');
  // The boot comes after the change to the modem, so the firmware meets the long value from its
  // start.
  bootTerminal();
  advance(12 * kSec);
  const Screen s = render();
  ASSERT_EQ(s.rows.size(), 24u);
  EXPECT_EQ(s.scrolled, 0);
  // The label's 7 characters and 23 digits fill columns 16 to 45. The neighbouring field starts at
  // column 46, so one digit more would overwrite it.
  EXPECT_EQ(s.at(8, 16, 30), "ICCID: " + std::string(23, '7'));
  EXPECT_EQ(s.at(8, 46, 23), "Power Consumption (mW):");
  EXPECT_EQ(s.at(9, 17, 6), "Time: ");
  EXPECT_EQ(s.at(1, 8, 14), "Serial Number:");
}

// Calls the formatter directly, without a board. Each field starts with a cursor move to its row
// and column, and its value is padded with blanks or cut to a fixed width, so a shorter value
// wipes out a longer one before it.
TEST(StatusField, ValuesAreCutAtTheirFieldsEnd) {
  char out[80];
  const struct {
    unsigned row, col;
    const char* label;
    // For "Reset Cause" the value has 11 columns: "watchdog" gets three blanks, and 30 letters are
    // cut to 11. With the 13 columns of the label the field runs from column 57 to 80, the
    // screen's edge.
    std::string value;
    std::string expected;
  } cases[] = {
      {7, 17, "IMEI", "300434063958210", "\x1b[7;17HIMEI: 300434063958210    "},
      {8, 16, "ICCID", std::string(40, '8'), "\x1b[8;16HICCID: " + std::string(23, '8')},
      {11, 57, "Reset Cause", "watchdog", "\x1b[11;57HReset Cause: watchdog   "},
      {11, 57, "Reset Cause", std::string(30, 'w'), "\x1b[11;57HReset Cause: " + std::string(11, 'w')},
      {17, 18, "COG", "1.000000     ", "\x1b[17;18HCOG: 1.000000     " + std::string(4, ' ')},
  };
  for (const auto& c : cases) {
    const size_t n = brioUsbStatusFormatField(out, c.row, c.col, c.label, c.value.c_str());
    EXPECT_EQ(std::string(out, n), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace board_test
