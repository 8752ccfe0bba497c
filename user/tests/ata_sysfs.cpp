// QEMU pc's IDE disk (ide.0) and CD drive (ide.1) through the generic ATA
// driver, seen from user space: /proc/scsi/scsi lists both; the disk is
// removed and added again by text command (a command without its LUN is
// refused and leaves it), and a device-information entry written before
// the addition shows in its "blacklist"; the ATA transport objects show
// the class, transfer mode, IDENTIFY words (as the get-identity ioctl
// returns them) and TRIM support of each slot.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long { NR_MKNOD = 14, NR_IOCTL = 54 };
constexpr long EINVAL = 22;
constexpr unsigned long HDIO_GET_IDENTITY = 0x30d;

const char *read_file(const char *path) {
  static char buf[4096];
  if (text::slurp(path, buf, sizeof(buf)) < 0) buf[0] = 0;
  return buf;
}

long write_file(const char *path, const char *text) {
  long fd = sys::open(path, sys::O_WRONLY);
  if (fd < 0) return fd;
  long n = sys::write((int)fd, text, text::length(text));
  sys::close((int)fd);
  return n;
}

bool exists(const char *path) {
  long fd = sys::open(path, 0);
  if (fd < 0) return false;
  sys::close((int)fd);
  return true;
}

void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  sys::call(sys::NR_NANOSLEEP, (long)ts, 0);
}

// Waits up to two seconds for a file to appear or go.
bool wait_for(const char *path, bool present) {
  for (int i = 0; i < 40; i++) {
    if (exists(path) == present) return true;
    sleep_ms(50);
  }
  return false;
}

unsigned long number(const char *&p, unsigned int base) {
  unsigned long v = 0;
  for (;; p++) {
    unsigned int d;
    if (*p >= '0' && *p <= '9') d = (unsigned int)(*p - '0');
    else if (base == 16 && *p >= 'a' && *p <= 'f') d = (unsigned int)(*p - 'a' + 10);
    else break;
    v = v * base + d;
  }
  return v;
}

void setup() {
  sys::mount_fresh("proc", "/proc", 0555);
  sys::mount_fresh("sysfs", "/sys", 0755);
  sys::call(sys::NR_MKDIR, (long)"/dev", 0755);
}

// The disk's node, made from its number.
long open_sda() {
  const char *dev = read_file("/sys/block/sda/dev");
  unsigned long major = number(dev, 10);
  if (*dev == ':') dev++;
  unsigned long minor = number(dev, 10);
  sys::call(NR_MKNOD, (long)"/dev/sda", 0060600, (long)((minor & 0xff) | (major << 8)));
  return sys::open("/dev/sda", 0);
}

int count(const char *text, const char *part) {
  int n = 0;
  for (const char *p = text::find(text, part); p; p = text::find(p + 1, part)) n++;
  return n;
}

void proc_scsi_lists_both() {
  const char *list = read_file("/proc/scsi/scsi");
  TAP_EXPECT_TRUE(text::starts(list, "Attached devices:\n"));
  TAP_EXPECT_EQ(count(list, "Host: scsi"), 2);
  TAP_EXPECT_TRUE(text::contains(list, "Host: scsi0 Channel: 00 Id: 00 Lun: 00\n  Vendor: ATA      Model: QEMU HARDDISK    Rev: "));
  TAP_EXPECT_TRUE(text::contains(list, "  Type:   Direct-Access                    ANSI  SCSI revision: 05\n"));
  TAP_EXPECT_TRUE(text::contains(list, "Host: scsi1 Channel: 00 Id: 00 Lun: 00\n  Vendor: QEMU     Model: QEMU DVD-ROM     Rev: "));
  TAP_EXPECT_TRUE(text::contains(list, "  Type:   CD-ROM                           ANSI  SCSI revision: 05\n"));
}

void remove_and_add() {
  TAP_EXPECT_EQ(write_file("/proc/scsi/scsi", "scsi remove-single-device 0 0 0"), -EINVAL);
  TAP_EXPECT_TRUE(exists("/sys/block/sda/dev"));
  TAP_EXPECT_EQ(write_file("/proc/scsi/scsi", "scsi remove-single-device 0 0 0 0\n"), 34);
  TAP_EXPECT_TRUE(wait_for("/sys/block/sda/dev", false));
  TAP_EXPECT_EQ(count(read_file("/proc/scsi/scsi"), "Host: scsi"), 1);
  TAP_EXPECT_EQ(write_file("/proc/scsi/device_info", "ATA:QEMU HARDDISK:0x10000000\n"), 29);
  TAP_EXPECT_TRUE(text::starts(read_file("/proc/scsi/device_info"), "'ATA     ' 'QEMU HARDDISK   ' 0x10000000\n"));
  TAP_EXPECT_EQ(write_file("/proc/scsi/scsi", "scsi add-single-device 0 0 0 0\n"), 31);
  TAP_EXPECT_TRUE(wait_for("/sys/block/sda/dev", true));
  TAP_EXPECT_EQ(count(read_file("/proc/scsi/scsi"), "Host: scsi"), 2);
  const char *quirks = read_file("/sys/bus/scsi/devices/0:0:0:0/blacklist");
  TAP_EXPECT_TRUE(text::starts(quirks, "TRY_VPD_PAGES\n"));
  TAP_EXPECT_EQ(write_file("/proc/scsi/scsi", "scsi add-single-device 9 0 0 0"), -6);
}

void slot_files() {
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/ata_device/dev1.0/class"), "ata\n"));
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/ata_device/dev2.0/class"), "atapi\n"));
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/ata_device/dev1.0/pio_mode"), "XFER_PIO_"));
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/ata_device/dev1.0/xfer_mode"), "XFER_"));
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/ata_device/dev1.0/gscr"), ""));
  TAP_EXPECT_EQ(read_file("/sys/class/ata_device/dev1.0/gscr")[0], 0);
  // The second slot of each port exists with nothing behind it.
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/ata_device/dev1.1/class"), "none\n"));
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/ata_port/ata1/port_no"), "1\n"));
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/ata_port/ata2/port_no"), "2\n"));
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/ata_link/link1/sata_spd"), "<unknown>\n"));
}

// Word i of the "id" file: 256 words of four hex digits.
bool parse_id(const char *text, unsigned short *words) {
  const char *p = text;
  for (int i = 0; i < 256; i++) {
    const char *start = p;
    words[i] = (unsigned short)number(p, 16);
    if (p - start != 4 || *p != ((i + 1) % 8 ? ' ' : '\n')) return false;
    p++;
  }
  return *p == 0;
}

bool text_word(int i) { return (i >= 10 && i < 20) || (i >= 23 && i < 47); }

void identify_and_trim() {
  static unsigned short words[256];
  TAP_EXPECT_TRUE(parse_id(read_file("/sys/class/ata_device/dev1.0/id"), words));
  long fd = open_sda();
  TAP_EXPECT_GE(fd, 0);
  static unsigned short ioctl_words[256];
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)HDIO_GET_IDENTITY, (long)ioctl_words), 0);
  sys::close((int)fd);
  int differ = 0;
  for (int i = 0; i < 256; i++) {
    unsigned short w = ioctl_words[i];
    if (text_word(i)) w = (unsigned short)((w >> 8) | (w << 8));  // the ioctl gives text in reading order
    if (w != words[i]) differ++;
  }
  TAP_EXPECT_EQ(differ, 0);
  TAP_EXPECT_EQ(words[0] & 0x8000, 0);  // an ATA device
  // QEMU sets DATA SET MANAGEMENT TRIM unless discard_granularity is 0.
  bool nodiscard = text::contains(read_file("/proc/cmdline"), "ata_sysfs.discard=0");
  TAP_EXPECT_EQ(words[169] & 1, nodiscard ? 0 : 1);
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/ata_device/dev1.0/trim"),
                               nodiscard ? "unsupported\n" : "unqueued\n"));
  TAP_EXPECT_EQ(read_file("/sys/class/ata_device/dev2.0/id")[0] != 0, true);
}

const tap::test_case cases[] = {
    {"proc_scsi_lists_both", proc_scsi_lists_both},
    {"slot_files", slot_files},
    {"identify_and_trim", identify_and_trim},
    {"remove_and_add", remove_and_add},
};

}  // namespace

extern "C" int main() {
  setup();
  tap::run("ata_sysfs", cases, sizeof(cases) / sizeof(cases[0]));
}
