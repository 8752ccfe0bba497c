// QEMU's PCI functions seen from user space through busybox: the uevent
// text of every function under /sys/bus/pci/devices, and their BARs in
// /proc/iomem and /proc/ioports.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

using text::find;
using text::slurp;

constexpr long NR_DUP2 = 63;
char out[16384];

// Runs busybox with `argv` and its standard output in a file; the output
// read back into `out`, or the error.
long busybox(const char *const *argv) {
  static const char *const envp[] = {"PATH=/bin", nullptr};
  long pid = sys::fork();
  if (pid == 0) {
    long fd = sys::open("/pci-out", sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
    if (fd < 0 || sys::call(NR_DUP2, fd, 1) != 1) sys::exit(99);
    sys::exit(100 + (int)-sys::execve("/bin/busybox", argv, envp));
  }
  int status = -1;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0);
  return slurp("/pci-out", out, sizeof(out));
}

unsigned count(const char *text, const char *needle) {
  unsigned n = 0;
  for (const char *p = text; (p = find(p, needle)); p++) n++;
  return n;
}

void uevent_of_every_function() {
  static const char *const argv[] = {"sh", "-c", "cat /sys/bus/pci/devices/*/uevent", nullptr};
  TAP_EXPECT_GT(busybox(argv), 0);
  // The host bridge, keys in their order; the class has at least four digits.
  TAP_EXPECT_TRUE(find(out, "PCI_CLASS=60000\nPCI_ID=8086:1237\nPCI_SUBSYS_ID=1AF4:1100\n"
                            "PCI_SLOT_NAME=0000:00:00.0\n"
                            "MODALIAS=pci:v00008086d00001237sv00001AF4sd00001100bc06sc00i00\n") != nullptr);
  TAP_EXPECT_TRUE(find(out, "PCI_CLASS=20000\nPCI_ID=8086:100E\n") != nullptr);
  TAP_EXPECT_TRUE(find(out, "PCI_ID=1234:1111\nPCI_SUBSYS_ID=1AF4:1100\nPCI_SLOT_NAME=0000:00:02.0\n") != nullptr);
  // 00:00.0, 01.0, 01.1, 01.3, 02.0 and 03.0.
  TAP_EXPECT_EQ(count(out, "PCI_SLOT_NAME="), 6);
  TAP_EXPECT_EQ(count(out, "MODALIAS=pci:v"), 6);
}

void bars_in_the_resource_files() {
  static const char *const iomem[] = {"cat", "/proc/iomem", nullptr};
  TAP_EXPECT_GT(busybox(iomem), 0);
  // The display's frame buffer and the network card's registers and ROM.
  TAP_EXPECT_TRUE(find(out, "fd000000-fdffffff : 0000:00:02.0\n") != nullptr);
  TAP_EXPECT_EQ(count(out, " : 0000:00:03.0\n"), 2);
  static const char *const ioports[] = {"cat", "/proc/ioports", nullptr};
  TAP_EXPECT_GT(busybox(ioports), 0);
  TAP_EXPECT_TRUE(find(out, "0cf8-0cff : PCI conf1\n") != nullptr);
  TAP_EXPECT_TRUE(find(out, "01f0-01f7 : 0000:00:01.1\n") != nullptr);
  TAP_EXPECT_EQ(count(out, " : 0000:00:03.0\n"), 1);
}

const tap::test_case cases[] = {
    {"uevent_of_every_function", uevent_of_every_function},
    {"bars_in_the_resource_files", bars_in_the_resource_files},
};

}  // namespace

extern "C" int main() {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MKDIR, (long)"/sys", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("# proc mount failed\n");
  if (sys::call(sys::NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0)) sys::print("# sysfs mount failed\n");
  tap::run("pci", cases, sizeof(cases) / sizeof(cases[0]));
}
