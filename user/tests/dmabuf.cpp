// Shared DMA buffers and sync files from user space, on descriptors the
// test exporter (/dev/dmabuf_test, booted with dmabuf_test.enable=1)
// hands out: seeking, the sync ioctl's flags, names and fdinfo, poll of
// buffers with exclusive and shared fences (woken by another process),
// a writer's begin waiting for the fences, and sync-file poll, merge and
// info.
#include "../lib/misc_node.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_MKNOD = 14, NR_LSEEK = 19, NR_IOCTL = 54, NR_POLL = 168, NR_MOUNT = 21, NR_READLINK = 85 };
constexpr long EFAULT = 14, EINVAL = 22, ENOENT = 2, ENOTTY = 25;
constexpr short POLLIN = 1, POLLOUT = 4;

struct pollfd {
  int fd;
  short events, revents;
};

struct test_request {
  int fd, fd2;
  unsigned int flags;
  int result;
  unsigned long long size;
};
static_assert(sizeof(test_request) == 24);
constexpr unsigned long CREATE_BUFFER = 0xc0184401, CREATE_FENCE = 0xc0184402, SIGNAL = 0xc0184403,
                        ATTACH_FENCE = 0xc0184404;

constexpr unsigned long DMA_BUF_IOCTL_SYNC = 0x40086200, DMA_BUF_SET_NAME = 0x40086201;
constexpr unsigned long SYNC_IOC_MERGE = 0xc0303e03, SYNC_IOC_FILE_INFO = 0xc0383e04;

struct merge_request {
  char name[32];
  int other_fd, result_fd;
  unsigned int flags, pad;
};
static_assert(sizeof(merge_request) == 48);
struct fence_status {
  char timeline[32], driver[32];
  int status;
  unsigned int flags;
  unsigned long long signal_time_ns;
};
static_assert(sizeof(fence_status) == 80);
struct file_status {
  char name[32];
  int status;
  unsigned int flags, fence_count, pad;
  unsigned long long fence_array_addr;
};
static_assert(sizeof(file_status) == 56);

long ioctl(long fd, unsigned long cmd, const void *arg) { return sys::call(NR_IOCTL, fd, (long)cmd, (long)arg); }

bool same_prefix(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

bool contains(const char *text, const char *part) {
  size_t n = sys::strlen(part);
  for (; *text; text++)
    if (same_prefix(text, part, n)) return true;
  return false;
}

// /proc mounted and the exporter's node made from its /proc/misc line.
long exporter() {
  long fd = sys::open("/dev/dmabuf_test", sys::O_RDWR);
  if (fd >= 0) return fd;
  if (misc::make_node("dmabuf_test", "/dev/dmabuf_test") == misc::NOT_LISTED) return -1;
  return sys::open("/dev/dmabuf_test", sys::O_RDWR);
}

long request(long dev, unsigned long cmd, int fd = -1, int fd2 = 0, unsigned int flags = 0,
             unsigned long long size = 0) {
  test_request r = {fd, fd2, flags, -1, size};
  long ret = ioctl(dev, cmd, &r);
  // Only the creating requests give a descriptor back.
  return ret || (cmd != CREATE_BUFFER && cmd != CREATE_FENCE) ? ret : r.result;
}

long buffer(long dev, unsigned long long size) { return request(dev, CREATE_BUFFER, -1, 0, 0, size); }
long fence(long dev) { return request(dev, CREATE_FENCE); }
long signal(long dev, long sync_fd, int error = 0) { return request(dev, SIGNAL, (int)sync_fd, error); }
long attach(long dev, long buf, long sync_fd, bool exclusive) {
  return request(dev, ATTACH_FENCE, (int)buf, (int)sync_fd, exclusive ? 1 : 0);
}

long sync(long fd, unsigned long long flags) { return ioctl(fd, DMA_BUF_IOCTL_SYNC, &flags); }

// The events poll reports at once for `events`.
short poll_now(long fd, short events) {
  pollfd p = {(int)fd, events, 0};
  long r = sys::call(NR_POLL, (long)&p, 1, 0);
  return r == 1 ? p.revents : (short)(r < 0 ? r : 0);
}

// In a child: signals the fence, then exits.  The parent's blocking call
// returns only once it has run.
long signal_from_child(long dev, long sync_fd) {
  long pid = sys::fork();
  if (pid == 0) sys::exit(signal(dev, sync_fd) == 0 ? 0 : 1);
  return pid;
}

bool child_ok(long pid) {
  int status = -1;
  return sys::wait4(pid, &status, 0) == pid && status == 0;
}

void seek_and_sync() {
  long dev = exporter();
  if (!TAP_EXPECT_TRUE(dev >= 0)) return;
  long fd = buffer(dev, 12288);
  if (!TAP_EXPECT_TRUE(fd >= 0)) return;
  TAP_EXPECT_EQ(buffer(dev, 0), -EINVAL);
  static const struct {
    long off, whence, result;
  } seeks[] = {{0, 2, 12288}, {0, 0, 0}, {4096, 0, -EINVAL}, {0, 1, -EINVAL}, {-1, 2, -EINVAL}};
  for (const auto &c : seeks) TAP_EXPECT_EQ(sys::call(NR_LSEEK, fd, c.off, c.whence), c.result);
  static const struct {
    unsigned long long flags;
    long result;
  } syncs[] = {{4, -EINVAL}, {0, -EINVAL}, {8, -EINVAL}, {1ull << 40, -EINVAL}, {1, 0}, {2, 0}, {3, 0}, {7, 0}, {6, 0}};
  for (const auto &c : syncs) TAP_EXPECT_EQ(sync(fd, c.flags), c.result);
  TAP_EXPECT_EQ(ioctl(fd, DMA_BUF_IOCTL_SYNC, (const void *)0xc0000000), -EFAULT);
  TAP_EXPECT_EQ(ioctl(fd, 0x4242, nullptr), -ENOTTY);
  // The exporter's device answers only its own requests.
  TAP_EXPECT_EQ(request(dev, SIGNAL, (int)fd), -EINVAL);
  TAP_EXPECT_EQ(ioctl(dev, 0x1234, nullptr), -ENOTTY);
}

void names_and_fdinfo() {
  long dev = exporter();
  long fd = buffer(dev, 4096);
  if (!TAP_EXPECT_TRUE(fd >= 0)) return;
  TAP_EXPECT_EQ(ioctl(fd, DMA_BUF_SET_NAME, "frame0"), 0);
  TAP_EXPECT_EQ(ioctl(fd, DMA_BUF_SET_NAME, "0123456789012345678901234567890123"), -EINVAL);
  TAP_EXPECT_EQ(ioctl(fd, DMA_BUF_SET_NAME, (const void *)0xc0000000), -EFAULT);
  char path[32] = "/proc/self/fdinfo/";
  char *end = path + 18;
  if (fd >= 10) *end++ = (char)('0' + fd / 10);
  *end++ = (char)('0' + fd % 10);
  *end = 0;
  static char text[512];
  long f = sys::open(path, sys::O_RDONLY);
  long n = f >= 0 ? sys::read((int)f, text, sizeof(text) - 1) : -1;
  sys::close((int)f);
  if (!TAP_EXPECT_TRUE(n > 0)) return;
  text[n] = 0;
  TAP_EXPECT_TRUE(contains(text, "size:\t4096\n"));
  TAP_EXPECT_TRUE(contains(text, "count:\t"));
  TAP_EXPECT_TRUE(contains(text, "exp_name:\tdmabuf_test\n"));
  TAP_EXPECT_TRUE(contains(text, "name:\tframe0\n"));
  // The descriptor's link names the file and the buffer's name.
  char *p = path + 11;  // after "/proc/self/"
  for (const char *q = "fd/"; *q;) *p++ = *q++;
  if (fd >= 10) *p++ = (char)('0' + fd / 10);
  *p++ = (char)('0' + fd % 10);
  *p = 0;
  char target[64] = {};
  TAP_EXPECT_EQ(sys::call(NR_READLINK, (long)path, (long)target, sizeof(target) - 1), 14);
  TAP_EXPECT_EQ(sys::strcmp(target, "/dmabuf:frame0"), 0);
}

void buffer_poll() {
  long dev = exporter();
  long buf = buffer(dev, 4096);
  if (!TAP_EXPECT_TRUE(buf >= 0)) return;
  // No fences: readable and writable at once.
  TAP_EXPECT_EQ(poll_now(buf, POLLIN | POLLOUT), POLLIN | POLLOUT);
  // A pending reader (shared fence): readable, not writable.
  long reader = fence(dev);
  TAP_EXPECT_EQ(attach(dev, buf, reader, false), 0);
  TAP_EXPECT_EQ(poll_now(buf, POLLIN | POLLOUT), POLLIN);
  TAP_EXPECT_EQ(signal(dev, reader), 0);
  TAP_EXPECT_EQ(poll_now(buf, POLLOUT), POLLOUT);
  // A pending writer (exclusive fence): neither, until it signals in another process.
  long writer = fence(dev);
  TAP_EXPECT_EQ(attach(dev, buf, writer, true), 0);
  TAP_EXPECT_EQ(poll_now(buf, POLLIN | POLLOUT), 0);
  long pid = signal_from_child(dev, writer);
  pollfd p = {(int)buf, POLLIN, 0};
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&p, 1, -1), 1);
  TAP_EXPECT_EQ(p.revents, POLLIN);
  TAP_EXPECT_TRUE(child_ok(pid));
  TAP_EXPECT_EQ(signal(dev, writer), -EINVAL);  // once only
  // Beginning a write waits for the fences, here one signalled by a child.
  long late = fence(dev);
  TAP_EXPECT_EQ(attach(dev, buf, late, false), 0);
  pid = signal_from_child(dev, late);
  TAP_EXPECT_EQ(sync(buf, 2), 0);
  TAP_EXPECT_TRUE(child_ok(pid));
  TAP_EXPECT_EQ(poll_now(buf, POLLIN | POLLOUT), POLLIN | POLLOUT);
  // Closing a buffer while a poll's callback waits on a pending fence.
  long stuck = fence(dev);
  TAP_EXPECT_EQ(attach(dev, buf, stuck, true), 0);
  TAP_EXPECT_EQ(poll_now(buf, POLLIN), 0);
  TAP_EXPECT_EQ(sys::close((int)buf), 0);
  TAP_EXPECT_EQ(signal(dev, stuck), 0);
  TAP_EXPECT_EQ(attach(dev, buf, stuck, true), -9);
}

file_status info(long fd, unsigned int room, fence_status *array, long *ret) {
  file_status st = {};
  st.fence_count = room;
  st.fence_array_addr = (unsigned long)array;
  *ret = ioctl(fd, SYNC_IOC_FILE_INFO, &st);
  return st;
}

long merge(long a, long b, const char *name, unsigned int pad = 0, unsigned int flags = 0) {
  merge_request m = {};
  for (int i = 0; name[i] && i < 31; i++) m.name[i] = name[i];
  m.other_fd = (int)b;
  m.result_fd = -1;
  m.pad = pad;
  m.flags = flags;
  long r = ioctl(a, SYNC_IOC_MERGE, &m);
  return r ? r : m.result_fd;
}

void sync_files() {
  long dev = exporter();
  long a = fence(dev), b = fence(dev);
  if (!TAP_EXPECT_TRUE(a >= 0 && b >= 0)) return;
  TAP_EXPECT_EQ(poll_now(a, POLLIN), 0);
  // Refusals: pad, flags, a descriptor that is no sync file, a bad record.
  TAP_EXPECT_EQ(merge(a, b, "x", 1), -EINVAL);
  TAP_EXPECT_EQ(merge(a, b, "x", 0, 1), -EINVAL);
  TAP_EXPECT_EQ(merge(a, dev, "x"), -ENOENT);
  TAP_EXPECT_EQ(ioctl(a, SYNC_IOC_MERGE, (const void *)0xc0000000), -EFAULT);
  long ab = merge(a, b, "pair");
  if (!TAP_EXPECT_TRUE(ab >= 0)) return;
  long self = merge(ab, ab, "self");
  TAP_EXPECT_TRUE(self >= 0);
  // Count 0: the count and status, the array untouched (a bad address is not used).
  long ret;
  file_status st = info(self, 0, (fence_status *)0xc0000000, &ret);
  TAP_EXPECT_EQ(ret, 0);
  TAP_EXPECT_EQ(st.fence_count, 2);
  TAP_EXPECT_EQ(st.status, 0);
  TAP_EXPECT_EQ(sys::strcmp(st.name, "self"), 0);
  fence_status fences[3];
  TAP_EXPECT_EQ((info(self, 1, fences, &ret), ret), -EINVAL);
  // Signalled in another process: the merged file polls readable.
  long pid = signal_from_child(dev, a);
  TAP_EXPECT_TRUE(child_ok(pid));
  TAP_EXPECT_EQ(poll_now(self, POLLIN), 0);
  TAP_EXPECT_EQ(signal(dev, b, -5), 0);
  pollfd p = {(int)self, POLLIN, 0};
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&p, 1, -1), 1);
  st = info(self, 3, fences, &ret);
  TAP_EXPECT_EQ(ret, 0);
  TAP_EXPECT_EQ(st.fence_count, 2);
  TAP_EXPECT_EQ(st.status, -5);
  TAP_EXPECT_EQ(fences[0].status, 1);
  TAP_EXPECT_EQ(fences[1].status, -5);
  TAP_EXPECT_EQ(sys::strcmp(fences[0].driver, "dmabuf_test"), 0);
  TAP_EXPECT_EQ(sys::strcmp(fences[1].timeline, "dmabuf_test-timeline"), 0);
  TAP_EXPECT_TRUE(fences[0].signal_time_ns != 0);
  // Merging signalled files keeps the first one's fence.
  long done = merge(a, b, "done");
  st = info(done, 0, nullptr, &ret);
  TAP_EXPECT_EQ(st.fence_count, 1);
  TAP_EXPECT_EQ(st.status, 1);
  TAP_EXPECT_EQ(ioctl(a, 0x1234, nullptr), -ENOTTY);
}

const tap::test_case cases[] = {
    {"seek_and_sync", seek_and_sync},
    {"names_and_fdinfo", names_and_fdinfo},
    {"buffer_poll", buffer_poll},
    {"sync_files", sync_files},
};

}  // namespace

extern "C" int main() { tap::run("dmabuf", cases, sizeof(cases) / sizeof(cases[0])); }
