// Loadable modules from user space: the images the loader must refuse,
// loading and removing the project's test modules through init_module,
// finit_module and delete_module, /proc/modules and /sys/module, the
// dynamic-debug control file, and busybox's module tools on the same
// modules under /lib/modules/0.1.0.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

using text::find;
using text::line_with;
using text::slurp;

enum : long { NR_PIPE = 42, NR_DUP2 = 63, NR_INIT_MODULE = 128, NR_DELETE_MODULE = 129, NR_FINIT_MODULE = 350,
              NR_SYSLOG = 103 };
constexpr long ENOENT = 2, EAGAIN = 11, EEXIST = 17, EBUSY = 16, EINVAL = 22, ENOEXEC = 8, ENODEV = 19, E2BIG = 7,
               EPERM = 1, O_NONBLOCK = 0x800;

#define MODDIR "/lib/modules/0.1.0/"

char buf[16384];
char image[65536];

long finit(const char *path, const char *args = "", long flags = 0) {
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return fd;
  long r = sys::call(NR_FINIT_MODULE, fd, (long)args, flags);
  sys::close((int)fd);
  return r;
}

long remove(const char *name) { return sys::call(NR_DELETE_MODULE, (long)name, O_NONBLOCK); }

// The /proc/modules line of a module ("" when it is not listed).
const char *modules_line(const char *name, char *out, size_t size) {
  char needle[80];
  tap::format(needle, sizeof(needle), "%s ", name);
  out[0] = 0;
  if (slurp("/proc/modules", buf, sizeof(buf)) < 0) return out;
  for (const char *p = buf; *p;) {
    if (text::starts(p, needle)) return line_with(p, needle, out, size);
    while (*p && *p != '\n') p++;
    if (*p) p++;
  }
  return out;
}

bool listed(const char *name) {
  char line[256];
  return modules_line(name, line, sizeof(line))[0] != 0;
}

const char *sysfile(const char *path) {
  if (slurp(path, buf, sizeof(buf)) < 0) return "(none)";
  return buf;
}

long write_file(const char *path, const char *data, size_t len) {
  long fd = sys::open(path, sys::O_WRONLY);
  if (fd < 0) return fd;
  long r = sys::write((int)fd, data, len);
  sys::close((int)fd);
  return r;
}

// Runs busybox with the applet's arguments; its output goes to out and its
// exit status is returned (-1 when it did not exit).
int busybox(char *out, size_t size, const char *const *argv) {
  int fds[2];
  if (sys::call(NR_PIPE, (long)fds)) return -1;
  long pid = sys::fork();
  if (pid == 0) {
    sys::call(NR_DUP2, fds[1], 1);
    sys::call(NR_DUP2, fds[1], 2);
    sys::close(fds[0]);
    const char *envp[] = {"PATH=/sbin:/bin", nullptr};
    sys::execve("/bin/busybox", argv, envp);
    sys::exit(127);
  }
  sys::close(fds[1]);
  size_t total = 0;
  long n;
  while ((n = sys::read(fds[0], out + total, size - 1 - total)) > 0) total += (size_t)n;
  out[total] = 0;
  sys::close(fds[0]);
  int status = 0;
  sys::wait4(pid, &status, 0);
  return (status & 0x7f) ? -1 : (status >> 8) & 0xff;
}

// Every broken image is refused with -ENOEXEC and leaves nothing behind.
void t_bad_images() {
  static const char *const bad[] = {"short51", "shdrs_beyond_end", "symbol_section_index", "symbol_name_offset",
                                    "strings_unterminated", "relocation_symbol", "relocation_offset",
                                    "nobits_wraps_size", "alignment_not_power_of_two", "record_size",
                                    "nobits_name_offset", "unallocated_name_offset", "null_section_beyond_end"};
  for (const char *name : bad) {
    char path[96];
    tap::format(path, sizeof(path), "/f/badmod/%s.ko", name);
    long r = finit(path);
    if (!TAP_EXPECT_EQ(r, -ENOEXEC)) sys::print(path), sys::print("\n");
    TAP_EXPECT_TRUE(!listed("plain"));
  }
  // The same through init_module, from memory: 51 bytes are too short.
  long fd = sys::open(MODDIR "plain.ko", sys::O_RDONLY);
  long len = sys::read((int)fd, image, sizeof(image));
  sys::close((int)fd);
  TAP_EXPECT_GT(len, 1000);
  TAP_EXPECT_EQ(sys::call(NR_INIT_MODULE, (long)image, 51, (long)""), -ENOEXEC);
  TAP_EXPECT_EQ(sys::call(NR_INIT_MODULE, (long)image, len, 0x10), -14);  // bad parameter text
  TAP_EXPECT_TRUE(!listed("plain"));
  // A good image from memory loads.
  TAP_EXPECT_EQ(sys::call(NR_INIT_MODULE, (long)image, len, (long)"level=9"), 0);
  TAP_EXPECT_EQ(remove("plain"), 0);
}

void t_load_and_remove() {
  TAP_EXPECT_EQ(finit(MODDIR "plain.ko", "level=7"), 0);
  char line[256];
  modules_line("plain", line, sizeof(line));
  TAP_EXPECT_TRUE(find(line, " 0 - Live 0x00000000") != nullptr);
  TAP_EXPECT_TRUE(text::starts(sysfile("/sys/module/plain/initstate"), "live\n"));
  TAP_EXPECT_TRUE(text::starts(sysfile("/sys/module/plain/version"), "1.2\n"));
  TAP_EXPECT_TRUE(text::starts(sysfile("/sys/module/plain/initsize"), "0\n"));  // freed after init
  TAP_EXPECT_TRUE(text::starts(sysfile("/sys/module/plain/coresize"), "8192\n") ||
                  text::starts(sysfile("/sys/module/plain/coresize"), "12288\n") ||
                  text::starts(sysfile("/sys/module/plain/coresize"), "16384\n"));
  TAP_EXPECT_TRUE(text::starts(sysfile("/sys/module/plain/taint"), "\n"));
  TAP_EXPECT_TRUE(text::starts(sysfile("/sys/module/plain/refcnt"), "0\n"));
  TAP_EXPECT_EQ(finit(MODDIR "plain.ko"), -EEXIST);
  TAP_EXPECT_EQ(remove("plain"), 0);
  TAP_EXPECT_TRUE(!listed("plain"));
  TAP_EXPECT_EQ(sys::open("/sys/module/plain/initstate", sys::O_RDONLY), -ENOENT);
  TAP_EXPECT_EQ(remove("plain"), -ENOENT);
  // Flags: 4 is unknown; 2 loads as 0 does.
  TAP_EXPECT_EQ(finit(MODDIR "plain.ko", "", 4), -EINVAL);
  TAP_EXPECT_EQ(finit(MODDIR "plain.ko", "", 2), 0);
  TAP_EXPECT_EQ(remove("plain"), 0);
  // The loader's parameters of the kernel: the list of refused names can
  // be read by the administrator and never written; "nomodule" has no file.
  long fd = sys::open("/sys/module/kernel/parameters/module_blacklist", sys::O_RDONLY);
  TAP_EXPECT_GE(fd, 0);
  if (fd >= 0) sys::close((int)fd);
  TAP_EXPECT_EQ(sys::open("/sys/module/kernel/parameters/module_blacklist", sys::O_WRONLY), -13);
  TAP_EXPECT_EQ(sys::open("/sys/module/kernel/parameters/nomodule", sys::O_RDONLY), -ENOENT);
}

// A user of an export pins its owner until the user is gone.
void t_dependencies() {
  TAP_EXPECT_EQ(finit(MODDIR "plain_user.ko"), -ENOENT);  // its symbol is unknown
  TAP_EXPECT_TRUE(!listed("plain_user"));
  TAP_EXPECT_EQ(finit(MODDIR "plain.ko"), 0);
  TAP_EXPECT_EQ(finit(MODDIR "plain_user.ko"), 0);
  char line[256];
  modules_line("plain", line, sizeof(line));
  TAP_EXPECT_TRUE(find(line, " 1 plain_user, Live") != nullptr);
  TAP_EXPECT_GE(sys::open("/sys/module/plain/holders/plain_user", sys::O_RDONLY), 0);
  TAP_EXPECT_EQ(remove("plain"), -EAGAIN);
  TAP_EXPECT_TRUE(listed("plain"));
  TAP_EXPECT_EQ(remove("plain_user"), 0);
  TAP_EXPECT_EQ(remove("plain"), 0);
}

// Init results: 1 loads (with a warning), -19 leaves nothing, no exit
// function makes the module permanent.
void t_init_results() {
  TAP_EXPECT_EQ(finit(MODDIR "init_one.ko"), 0);
  TAP_EXPECT_TRUE(text::starts(sysfile("/sys/module/init_one/initstate"), "live\n"));
  TAP_EXPECT_EQ(remove("init_one"), 0);
  TAP_EXPECT_EQ(finit(MODDIR "init_nodev.ko"), -ENODEV);
  TAP_EXPECT_TRUE(!listed("init_nodev"));
  TAP_EXPECT_EQ(sys::open("/sys/module/init_nodev", sys::O_RDONLY), -ENOENT);
  TAP_EXPECT_EQ(finit(MODDIR "no_exit.ko"), 0);
  char line[256];
  modules_line("no_exit", line, sizeof(line));
  TAP_EXPECT_TRUE(find(line, " [permanent], Live") != nullptr);
  TAP_EXPECT_EQ(remove("no_exit"), -EBUSY);
  // An init function that leaves interrupts off is warned about, and they
  // are on again for the rest of the load.
  TAP_EXPECT_EQ(finit(MODDIR "init_irqs_off.ko"), 0);
  long n = sys::call(NR_SYSLOG, 3, (long)buf, sizeof(buf) - 1);
  buf[n > 0 ? n : 0] = 0;
  TAP_EXPECT_TRUE(find(buf, " returned with disabled interrupts") != nullptr);
  // The warning's list of modules: the one still coming, and the last removed.
  TAP_EXPECT_TRUE(find(buf, "Modules linked in: init_irqs_off(+) no_exit [last unloaded: init_one]") != nullptr);
  TAP_EXPECT_TRUE(text::starts(sysfile("/sys/module/init_irqs_off/initstate"), "live\n"));
  TAP_EXPECT_EQ(remove("init_irqs_off"), 0);
  // A warning in a module's own code is reported as one, and the load goes on.
  TAP_EXPECT_EQ(finit(MODDIR "init_warns.ko"), 0);
  n = sys::call(NR_SYSLOG, 3, (long)buf, sizeof(buf) - 1);
  buf[n > 0 ? n : 0] = 0;
  TAP_EXPECT_TRUE(find(buf, "Modules linked in: init_warns(+) no_exit [last unloaded: init_irqs_off]") != nullptr);
  TAP_EXPECT_TRUE(text::starts(sysfile("/sys/module/init_warns/initstate"), "live\n"));
  TAP_EXPECT_EQ(remove("init_warns"), 0);
}

void t_dynamic_debug() {
  TAP_EXPECT_EQ(finit(MODDIR "debug_sites.ko"), 0);
  slurp("/proc/dynamic_debug/control", buf, sizeof(buf));
  TAP_EXPECT_TRUE(text::starts(buf, "# filename:lineno [module]function flags format\n"));
  char line[256];
  line_with(buf, "poked with", line, sizeof(line));
  TAP_EXPECT_TRUE(find(line, " [debug_sites]") != nullptr);
  if (!TAP_EXPECT_TRUE(find(line, " =_ \"debug_sites: poked with %s\\012\"") != nullptr)) sys::print(buf);
  static const char q1[] = "module debug_sites +p";
  TAP_EXPECT_EQ(write_file("/proc/dynamic_debug/control", q1, sizeof(q1) - 1), (long)sizeof(q1) - 1);
  slurp("/proc/dynamic_debug/control", buf, sizeof(buf));
  line_with(buf, "poked with", line, sizeof(line));
  TAP_EXPECT_TRUE(find(line, " =p ") != nullptr);
  static const char q2[] = "func poke_set line 1-1000 -p; format \"^debug_sites: second\" =pfl";
  TAP_EXPECT_EQ(write_file("/proc/dynamic_debug/control", q2, sizeof(q2) - 1), (long)sizeof(q2) - 1);
  slurp("/proc/dynamic_debug/control", buf, sizeof(buf));
  TAP_EXPECT_TRUE(find(line_with(buf, "poked with", line, sizeof(line)), " =_ ") != nullptr);
  TAP_EXPECT_TRUE(find(line_with(buf, "second site", line, sizeof(line)), " =pfl ") != nullptr);
  TAP_EXPECT_TRUE(find(line_with(buf, "init ran", line, sizeof(line)), " =p ") != nullptr);
  // The same control file in debugfs: the same text, and writes to it take.
  sys::mount_fresh("debugfs", "/sys/kernel/debug", 0755);
  static char dbg[16384];
  long got = slurp("/sys/kernel/debug/dynamic_debug/control", dbg, sizeof(dbg));
  if (!TAP_EXPECT_TRUE(got > 0)) dbg[0] = 0;
  TAP_EXPECT_TRUE(text::length(dbg) == text::length(buf) && text::starts(dbg, buf));
  static const char q3[] = "func poke_set +p";
  TAP_EXPECT_EQ(write_file("/sys/kernel/debug/dynamic_debug/control", q3, sizeof(q3) - 1), (long)sizeof(q3) - 1);
  slurp("/proc/dynamic_debug/control", buf, sizeof(buf));
  TAP_EXPECT_TRUE(find(line_with(buf, "poked with", line, sizeof(line)), " =p ") != nullptr);
  static const char none[] = "module nothing +p";
  TAP_EXPECT_EQ(write_file("/proc/dynamic_debug/control", none, sizeof(none) - 1), (long)sizeof(none) - 1);
  static const char noflag[] = "func foo";
  TAP_EXPECT_EQ(write_file("/proc/dynamic_debug/control", noflag, sizeof(noflag) - 1), -EINVAL);
  static const char ten[] = "a 1 b 2 c 3 d 4 e +p";
  TAP_EXPECT_EQ(write_file("/proc/dynamic_debug/control", ten, sizeof(ten) - 1), -EINVAL);
  static char big[4096];
  for (char &c : big) c = ' ';
  TAP_EXPECT_EQ(write_file("/proc/dynamic_debug/control", big, 4096), -E2BIG);
  TAP_EXPECT_EQ(write_file("/proc/dynamic_debug/control", big, 4095), 4095);
  TAP_EXPECT_EQ(remove("debug_sites"), 0);
  slurp("/proc/dynamic_debug/control", buf, sizeof(buf));
  TAP_EXPECT_TRUE(find(buf, "[debug_sites]") == nullptr);
}

// Busybox's tools on the same modules.
void t_busybox_tools() {
  static char out[8192];
  const char *insmod[] = {"insmod", MODDIR "plain.ko", "level=5", nullptr};
  TAP_EXPECT_EQ(busybox(out, sizeof(out), insmod), 0);
  const char *lsmod[] = {"lsmod", nullptr};
  TAP_EXPECT_EQ(busybox(out, sizeof(out), lsmod), 0);
  TAP_EXPECT_TRUE(find(out, "plain") != nullptr);
  const char *rmmod[] = {"rmmod", "plain", nullptr};
  TAP_EXPECT_EQ(busybox(out, sizeof(out), rmmod), 0);
  TAP_EXPECT_TRUE(!listed("plain"));
  const char *depmod[] = {"depmod", nullptr};
  TAP_EXPECT_EQ(busybox(out, sizeof(out), depmod), 0);
  const char *modinfo[] = {"modinfo", MODDIR "plain.ko", nullptr};
  if (!TAP_EXPECT_EQ(busybox(out, sizeof(out), modinfo), 0)) sys::print(out);
  TAP_EXPECT_TRUE(find(out, "1.2") != nullptr);
  // modprobe loads what the module depends on first.
  const char *modprobe[] = {"modprobe", "plain_user", nullptr};
  if (!TAP_EXPECT_EQ(busybox(out, sizeof(out), modprobe), 0)) sys::print(out);
  TAP_EXPECT_TRUE(listed("plain"));
  TAP_EXPECT_TRUE(listed("plain_user"));
  const char *rm2[] = {"rmmod", "plain_user", "plain", nullptr};
  TAP_EXPECT_EQ(busybox(out, sizeof(out), rm2), 0);
  TAP_EXPECT_TRUE(!listed("plain") && !listed("plain_user"));
}

// Last: once switched on it stays on for the rest of the boot.
void t_modules_disabled() {
  TAP_EXPECT_EQ(write_file("/proc/sys/kernel/modules_disabled", "1", 1), 1);
  TAP_EXPECT_EQ(write_file("/proc/sys/kernel/modules_disabled", "0", 1), -EINVAL);
  TAP_EXPECT_EQ(finit(MODDIR "plain.ko"), -EPERM);
  TAP_EXPECT_EQ(remove("no_exit"), -EPERM);
}

// A loaded module's parameters with a permission are files under
// /sys/module/<module>/parameters, read and written through their
// operations, and go away with the module.
void t_module_parameter_files() {
  TAP_EXPECT_EQ(finit(MODDIR "plain.ko", "level=7"), 0);
  TAP_EXPECT_TRUE(text::starts(sysfile("/sys/module/plain/parameters/level"), "7\n"));
  TAP_EXPECT_EQ(write_file("/sys/module/plain/parameters/level", "0x10\n", 5), 5);
  TAP_EXPECT_TRUE(text::starts(sysfile("/sys/module/plain/parameters/level"), "16\n"));
  TAP_EXPECT_EQ(write_file("/sys/module/plain/parameters/level", "junk", 4), -EINVAL);
  TAP_EXPECT_TRUE(text::starts(sysfile("/sys/module/plain/parameters/level"), "16\n"));
  TAP_EXPECT_EQ(remove("plain"), 0);
  TAP_EXPECT_EQ(sys::open("/sys/module/plain/parameters/level", sys::O_RDONLY), -ENOENT);
}

const tap::test_case cases[] = {
    {"bad_images", t_bad_images},       {"load_and_remove", t_load_and_remove}, {"dependencies", t_dependencies},
    {"init_results", t_init_results},   {"dynamic_debug", t_dynamic_debug},     {"busybox_tools", t_busybox_tools},
    {"module_parameter_files", t_module_parameter_files},
    {"modules_disabled", t_modules_disabled},  // leaves loading disabled: last
};

}  // namespace

extern "C" int main() {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  sys::call(sys::NR_MKDIR, (long)"/sys", 0555);
  sys::call(sys::NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
  tap::run("modules", cases, sizeof(cases) / sizeof(cases[0]));
}
