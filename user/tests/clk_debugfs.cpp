// The clock tree's debugfs views from user space: on QEMU's machines no
// clock is registered, so the summaries hold only their three heading lines
// and the dumps an empty object; the Atom power controller's views are
// absent too.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long ENOENT = 2;
const char *root = "/sys/kernel/debug";

void mount_debugfs() {
  sys::mount_fresh("sysfs", "/sys", 0555);
  sys::mount_fresh("debugfs", root, 0755);
}

// The file's text (at most 4095 bytes), or the open's error as a negative length.
long read_text(const char *path, char *buf, long size) {
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return fd;
  long total = 0;
  for (;;) {
    long n = sys::read((int)fd, buf + total, (size_t)(size - 1 - total));
    if (n <= 0) break;
    total += n;
  }
  buf[total] = 0;
  sys::close((int)fd);
  return total;
}

const char heading[] =
    "                                 enable  prepare  protect                                duty\n"
    "   clock                          count    count    count        rate   accuracy phase  cycle\n"
    "---------------------------------------------------------------------------------------------\n";

void summaries() {
  mount_debugfs();
  char path[96], buf[4096];
  const char *names[] = {"clk_summary", "clk_orphan_summary"};
  for (const char *name : names) {
    tap::format(path, sizeof(path), "%s/clk/%s", root, name);
    TAP_EXPECT_EQ(read_text(path, buf, sizeof(buf)), (long)sizeof(heading) - 1);
    TAP_EXPECT_EQ(sys::strcmp(buf, heading), 0);
  }
}

void dumps() {
  mount_debugfs();
  char path[96], buf[256];
  const char *names[] = {"clk_dump", "clk_orphan_dump"};
  for (const char *name : names) {
    tap::format(path, sizeof(path), "%s/clk/%s", root, name);
    TAP_EXPECT_EQ(read_text(path, buf, sizeof(buf)), 3);
    TAP_EXPECT_EQ(sys::strcmp(buf, "{}\n"), 0);
  }
}

void no_controller() {
  mount_debugfs();
  char path[96], buf[64];
  tap::format(path, sizeof(path), "%s/pmc_atom/dev_state", root);
  TAP_EXPECT_EQ(read_text(path, buf, sizeof(buf)), -ENOENT);
  tap::format(path, sizeof(path), "%s/clk/pmc_plt_clk_0/clk_rate", root);
  TAP_EXPECT_EQ(read_text(path, buf, sizeof(buf)), -ENOENT);
}

const tap::test_case cases[] = {
    {"summaries", summaries},
    {"dumps", dumps},
    {"no_controller", no_controller},
};

}  // namespace

extern "C" int main() { tap::run("clk_debugfs", cases, sizeof(cases) / sizeof(cases[0])); }
