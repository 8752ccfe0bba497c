// The processor's interfaces to user space: the MSR and CPUID devices
// (positions, unit sizes, the register-block ioctls, the write filter and
// the capability check at open), /dev/cpu/microcode when the microcode
// loader runs (the "microcode" set-up, without the hypervisor bit), and the
// speculation controls of prctl.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long { NR_MKNOD = 14, NR_CHMOD = 15, NR_SETUID32 = 213, NR_IOCTL = 54, NR_LLSEEK = 140 };
constexpr long SEEK_SET = 0;
constexpr long EPERM = 1, EIO = 5, EBADF = 9, EINVAL = 22, ENOTTY = 25;
constexpr long S_IFCHR = 0020000;
constexpr unsigned long MSR_READ_REGS = 0xc02063a0, MSR_WRITE_REGS = 0xc02063a1;

using sys::call;

// The nodes, made once in each case's child (the runner forks per case).
void make_nodes() {
  call(sys::NR_MKDIR, (long)"/dev", 0755);
  call(sys::NR_MKDIR, (long)"/dev/cpu", 0755);
  call(sys::NR_MKDIR, (long)"/dev/cpu/0", 0755);
  call(NR_MKNOD, (long)"/dev/cpu/0/msr", S_IFCHR | 0666, 202 << 8);
  call(NR_MKNOD, (long)"/dev/cpu/0/cpuid", S_IFCHR | 0444, 203 << 8);
  call(NR_MKNOD, (long)"/dev/cpu/0/msr1", S_IFCHR | 0600, 202 << 8 | 1);
  call(NR_MKNOD, (long)"/dev/cpu/microcode", S_IFCHR | 0666, 10 << 8 | 184);
  call(NR_CHMOD, (long)"/dev/cpu/microcode", 0666);  // past the umask: only the capability refuses
}

long long seek(long fd, unsigned long long pos) {
  long long result = -1;
  long r = call(NR_LLSEEK, fd, (long)(pos >> 32), (long)(unsigned long)pos, (long)&result, SEEK_SET);
  return r < 0 ? r : result;
}

long long tell(long fd) {
  long long result = -1;
  long r = call(NR_LLSEEK, fd, 0, 0, (long)&result, 1);
  return r < 0 ? r : result;
}

void host_cpuid(unsigned int leaf, unsigned int sub, unsigned int *r) {
  asm volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(sub));
}

void msr_read() {
  long fd = sys::open("/dev/cpu/0/msr", sys::O_RDONLY);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(seek(fd, 0x10), 0x10);
  unsigned long long v[2] = {};
  TAP_EXPECT_EQ(sys::read((int)fd, v, 8), 8);
  TAP_EXPECT_EQ(tell(fd), 0x10);
  // The APIC base register, read twice in one call: base 0xfee00000 with
  // the boot-processor and enable bits.
  TAP_EXPECT_EQ(seek(fd, 0x1b), 0x1b);
  TAP_EXPECT_EQ(sys::read((int)fd, v, 16), 16);
  TAP_EXPECT_EQ((unsigned long)v[0] & 0xfffff900ul, 0xfee00900ul);
  TAP_EXPECT_TRUE(v[0] == v[1]);
  TAP_EXPECT_EQ(tell(fd), 0x1b);
  TAP_EXPECT_EQ(sys::read((int)fd, v, 12), -EINVAL);
  // (Missing registers read as 0 under QEMU's TCG, so the read fault is
  // not reachable from here.)
  // The register-block ioctl reads through ECX (word 1) into EDX:EAX.
  unsigned int regs[8] = {0, 0x1b, 0, 0, 0, 0, 0, 0};
  TAP_EXPECT_EQ(call(NR_IOCTL, fd, (long)MSR_READ_REGS, (long)regs), 0);
  TAP_EXPECT_EQ(regs[0], (unsigned int)v[0]);
  TAP_EXPECT_EQ(regs[1], 0x1b);
  TAP_EXPECT_EQ(call(NR_IOCTL, fd, (long)MSR_WRITE_REGS, (long)regs), -EBADF);
  TAP_EXPECT_EQ(call(NR_IOCTL, fd, 0x1234, (long)regs), -ENOTTY);
  sys::close((int)fd);
  // Only CPU 0 exists.
  TAP_EXPECT_EQ(sys::open("/dev/cpu/0/msr1", sys::O_RDONLY), -6);
}

// The protection-key register for supervisor pages faults on a write of
// its reserved bits.
constexpr unsigned int MSR_PKRS = 0x6e1;

// The filter mode comes from the command line ("msr.allow_writes=off" in
// the off set-up); "default" allows writes.
bool writes_off() {
  call(sys::NR_MKDIR, (long)"/proc", 0755);
  call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  char line[512] = {};
  long fd = sys::open("/proc/cmdline", sys::O_RDONLY);
  long n = fd >= 0 ? sys::read((int)fd, line, sizeof(line) - 1) : 0;
  if (fd >= 0) sys::close((int)fd);
  const char *word = "msr.allow_writes=off";
  size_t len = sys::strlen(word);
  for (long i = 0; i + (long)len <= n; i++) {
    size_t k = 0;
    while (k < len && line[i + k] == word[k]) k++;
    if (k == len) return true;
  }
  return false;
}

void msr_write_filter() {
  bool off = writes_off();
  long fd = sys::open("/dev/cpu/0/msr", sys::O_RDWR);
  TAP_EXPECT_TRUE(fd >= 0);
  unsigned long long v = ~0ull;
  TAP_EXPECT_EQ(seek(fd, MSR_PKRS), MSR_PKRS);
  unsigned int regs[8] = {0xffffffffu, MSR_PKRS, 0xffffffffu, 0, 0, 0, 0, 0};
  if (off) {
    // Refused before the size or the data is looked at.
    TAP_EXPECT_EQ(sys::write((int)fd, &v, 8), -EPERM);
    TAP_EXPECT_EQ(sys::write((int)fd, &v, 4), -EPERM);
    TAP_EXPECT_EQ(call(NR_IOCTL, fd, (long)MSR_WRITE_REGS, (long)regs), -EPERM);
  } else {
    // Allowed: the size check, then the register's own fault.
    TAP_EXPECT_EQ(sys::write((int)fd, &v, 4), -EINVAL);
    TAP_EXPECT_EQ(sys::write((int)fd, &v, 8), -EIO);
    TAP_EXPECT_EQ(call(NR_IOCTL, fd, (long)MSR_WRITE_REGS, (long)regs), -EIO);
  }
  sys::close((int)fd);
  // The read-regs ioctl needs a file open for reading.
  fd = sys::open("/dev/cpu/0/msr", sys::O_WRONLY);
  regs[1] = 0x1b;
  TAP_EXPECT_EQ(call(NR_IOCTL, fd, (long)MSR_READ_REGS, (long)regs), -EBADF);
  sys::close((int)fd);
}

void cpuid_read() {
  long fd = sys::open("/dev/cpu/0/cpuid", sys::O_RDONLY);
  TAP_EXPECT_TRUE(fd >= 0);
  unsigned int got[8], want[4];
  TAP_EXPECT_EQ(sys::read((int)fd, got, 16), 16);
  host_cpuid(0, 0, want);
  for (int i = 0; i < 4; i++) TAP_EXPECT_EQ(got[i], want[i]);
  TAP_EXPECT_EQ(tell(fd), 1);
  // Leaf in the low half, sub-leaf in the high half; each unit moves on one leaf.
  TAP_EXPECT_EQ(seek(fd, 0x100000004ull), 0x100000004ll);
  TAP_EXPECT_EQ(sys::read((int)fd, got, 32), 32);
  host_cpuid(4, 1, want);
  for (int i = 0; i < 4; i++) TAP_EXPECT_EQ(got[i], want[i]);
  host_cpuid(5, 1, want);
  for (int i = 0; i < 4; i++) TAP_EXPECT_EQ(got[4 + i], want[i]);
  TAP_EXPECT_EQ(tell(fd), 0x100000006ll);
  TAP_EXPECT_EQ(sys::read((int)fd, got, 12), -EINVAL);
  sys::close((int)fd);
}

void unprivileged_open() {
  long pid = sys::fork();
  if (pid == 0) {
    if (call(NR_SETUID32, 1000) != 0) sys::exit(10);
    // The MSR device needs CAP_SYS_RAWIO; the CPUID device needs none.
    if (sys::open("/dev/cpu/0/msr", sys::O_RDONLY) != -EPERM) sys::exit(11);
    if (sys::open("/dev/cpu/0/cpuid", sys::O_RDONLY) < 0) sys::exit(12);
    sys::exit(0);
  }
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
}

// The device exists only while the loader runs.  Too much data is refused
// before any of it is read; a blob without a newer patch for this processor
// is accepted and changes nothing.
void microcode_device() {
  long fd = sys::open("/dev/cpu/microcode", sys::O_WRONLY);
  if (fd < 0) {
    TAP_EXPECT_TRUE(fd == -6 || fd == -19);
    return;
  }
  static unsigned int patch[512];
  TAP_EXPECT_EQ(sys::write((int)fd, patch, 256u << 20), -EINVAL);
  TAP_EXPECT_EQ(sys::write((int)fd, patch, 0), 0);
  sys::close((int)fd);
  long pid = sys::fork();
  if (pid == 0) {
    if (call(NR_SETUID32, 1000) != 0) sys::exit(10);
    sys::exit(sys::open("/dev/cpu/microcode", sys::O_WRONLY) == -EPERM ? 0 : 11);
  }
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
}

// QEMU's qemu32 model has the store-bypass and Spectre v2 errata but no
// control for either, so both read as enabled and cannot be changed.
void speculation_prctl() {
  constexpr long PR_GET_SPECULATION_CTRL = 52, PR_SET_SPECULATION_CTRL = 53, ENXIO = 6, ENODEV = 19;
  TAP_EXPECT_EQ(sys::prctl(PR_GET_SPECULATION_CTRL, 0), 2);
  TAP_EXPECT_EQ(sys::prctl(PR_SET_SPECULATION_CTRL, 0, 4), -ENXIO);
  TAP_EXPECT_EQ(sys::prctl(PR_GET_SPECULATION_CTRL, 1), 2);
  TAP_EXPECT_EQ(sys::prctl(PR_SET_SPECULATION_CTRL, 1, 2), 0);
  TAP_EXPECT_EQ(sys::prctl(PR_SET_SPECULATION_CTRL, 1, 4), -EPERM);
  TAP_EXPECT_EQ(sys::prctl(PR_GET_SPECULATION_CTRL, 7), -ENODEV);
  TAP_EXPECT_EQ(sys::prctl(PR_GET_SPECULATION_CTRL, 0, 1), -EINVAL);
}

// The saved boot parameter block in sysfs: its protocol version and the
// whole 4096-byte block with the set-up header's magic in place.
void boot_params_files() {
  sys::mount_fresh("sysfs", "/sys", 0555);
  static char text[64];
  TAP_EXPECT_TRUE(text::slurp("/sys/kernel/boot_params/version", text, sizeof(text)) > 0);
  TAP_EXPECT_TRUE(text::starts(text, "0x02"));
  static char block[8192];
  long fd = sys::open("/sys/kernel/boot_params/data", sys::O_RDONLY);
  TAP_EXPECT_TRUE(fd >= 0);
  if (fd < 0) return;
  long total = 0, n;
  while ((n = sys::read((int)fd, block + total, sizeof(block) - (size_t)total)) > 0) total += n;
  sys::close((int)fd);
  TAP_EXPECT_EQ(total, 4096);
  TAP_EXPECT_TRUE(block[0x202] == 'H' && block[0x203] == 'd' && block[0x204] == 'r' && block[0x205] == 'S');
}

const tap::test_case cases[] = {
    {"msr_read", msr_read},
    {"msr_write_filter", msr_write_filter},
    {"cpuid_read", cpuid_read},
    {"unprivileged_open", unprivileged_open},
    {"microcode_device", microcode_device},
    {"speculation_prctl", speculation_prctl},
    {"boot_params_files", boot_params_files},
};

} // namespace

extern "C" int main() {
  tap::before_each = make_nodes;
  tap::run("cpudev", cases, sizeof(cases) / sizeof(cases[0]));
}
