// Tests of sync files through the ioctl call: merges (with itself, with a
// later point of a context, of signalled fences only) and their refusals,
// the info request with and without the array, names, poll and the fence
// of a descriptor.
#include "nolvo/sync_file.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/poll.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../../../fs/tests/call_scene.h"
#include "test_fence.h"

using call_scene::scene;
using file_fixture::syscall;
using test_fence::make;
using test_fence::make_signalled;

namespace {

constexpr unsigned long NR_IOCTL = 54, NR_CLOSE = 6;

// A sync file for the fence installed at a new descriptor (the file keeps its own reference).
int install(struct dma_fence *fence) {
  struct sync_file *sf = sync_file_create(fence);
  if (!sf) return -ENOMEM;
  int fd = get_unused_fd_flags(0);
  if (fd < 0) return fd;
  fd_install((unsigned int)fd, sf->file);
  return fd;
}

// Merges the files at a and b: the new descriptor or the error.
long merge(scene &s, int a, int b, const char *name, u32 pad = 0, u32 flags = 0) {
  struct sync_merge_request req = {};
  strlcpy(req.name, name, sizeof(req.name));
  req.other_fd = b;
  req.result_fd = -1;
  req.pad = pad;
  req.flags = flags;
  unsigned long u = s.copy(&req, sizeof(req));
  long r = syscall(NR_IOCTL, (unsigned long)a, SYNC_IOC_MERGE, u);
  return r ? r : s.at<struct sync_merge_request>(u).result_fd;
}

struct info_result {
  long ret;
  struct sync_file_status st;
  struct sync_fence_status fences[4];
};

info_result info(scene &s, int fd, u32 room, u64 addr_override = 0) {
  info_result out = {};
  unsigned long arr = s.area(sizeof(out.fences));
  struct sync_file_status st = {};
  st.fence_count = room;
  st.fence_array_addr = addr_override ? addr_override : arr;
  unsigned long u = s.copy(&st, sizeof(st));
  out.ret = syscall(NR_IOCTL, (unsigned long)fd, SYNC_IOC_FILE_INFO, u);
  out.st = s.at<struct sync_file_status>(u);
  memcpy(out.fences, &s.at<struct sync_fence_status>(arr), sizeof(out.fences));
  return out;
}

}  // namespace

static void t_merge(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  u64 ctx = dma_fence_context_alloc(2);
  struct dma_fence *a1 = make(ctx, 1), *b5 = make(ctx + 1, 5), *b7 = make(ctx + 1, 7);
  int fa = install(a1), fb5 = install(b5), fb7 = install(b7);
  KT_ASSERT_TRUE(t, fa >= 0 && fb5 >= 0 && fb7 >= 0);

  long ab = merge(s, fa, fb5, "a-and-b");
  KT_ASSERT_GE(t, ab, 0);
  info_result r = info(s, (int)ab, 4);
  KT_ASSERT_EQ(t, r.ret, 0l);
  KT_EXPECT_EQ(t, r.st.fence_count, 2u);
  KT_EXPECT_STREQ(t, r.st.name, "a-and-b");
  KT_EXPECT_EQ(t, r.st.status, 0);
  KT_EXPECT_STREQ(t, r.fences[0].timeline, "ktest-timeline");
  KT_EXPECT_STREQ(t, r.fences[0].driver, "ktest");

  // With itself: the same fences, one per context.
  long self = merge(s, (int)ab, (int)ab, "self");
  KT_ASSERT_GE(t, self, 0);
  struct dma_fence *f = sync_file_get_fence((int)self);
  struct dma_fence_array *array = to_dma_fence_array(f);
  KT_ASSERT_TRUE(t, array);
  KT_EXPECT_EQ(t, array->member_count, 2u);
  KT_EXPECT_TRUE(t, array->fences[0] == a1 && array->fences[1] == b5);
  dma_fence_put(f);

  // The later point of a context wins, whichever side it is on.
  long later = merge(s, fb7, (int)ab, "later");
  f = sync_file_get_fence((int)later);
  array = to_dma_fence_array(f);
  KT_ASSERT_TRUE(t, array && array->member_count == 2);
  KT_EXPECT_TRUE(t, array->fences[0] == a1 && array->fences[1] == b7);
  dma_fence_put(f);

  // Signalled fences are left out; with all of them signalled, A's first stays.
  dma_fence_signal(a1);
  long one = merge(s, (int)ab, fb7, "one");
  f = sync_file_get_fence((int)one);
  KT_EXPECT_TRUE(t, f == b7);
  dma_fence_put(f);
  dma_fence_signal(b5);
  dma_fence_signal(b7);
  long none = merge(s, fb7, (int)ab, "none");
  f = sync_file_get_fence((int)none);
  KT_EXPECT_TRUE(t, f == b7);
  dma_fence_put(f);
  r = info(s, (int)ab, 2);
  KT_EXPECT_EQ(t, r.st.status, 1);
  KT_EXPECT_EQ(t, r.fences[1].status, 1);
  KT_EXPECT_NE(t, r.fences[1].signal_time_ns, 0ull);

  // Refusals: (other descriptor, pad, flags) -> error
  static const struct {
    int other;  // -1: a file that is no sync file; -2: no descriptor
    u32 pad, flags;
    long error;
  } refusals[] = {
      {0, 1, 0, -EINVAL}, {0, 0, 2, -EINVAL}, {-1, 0, 0, -ENOENT}, {-2, 0, 0, -ENOENT},
  };
  long plain = syscall(5 /* open */, s.str("/"), 0, 0);
  for (const auto &c : refusals) {
    int other = c.other == -1 ? (int)plain : c.other == -2 ? 900 : fb7;
    KT_EXPECT_EQ(t, merge(s, fa, other, "x", c.pad, c.flags), c.error);
  }
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, (unsigned long)fa, SYNC_IOC_MERGE, call_scene::UEND), (long)-EFAULT);
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, (unsigned long)fa, 0x1234), (long)-ENOTTY);
  KT_EXPECT_TRUE(t, sync_file_get_fence((int)plain) == nullptr);
  dma_fence_put(a1);
  dma_fence_put(b5);
  dma_fence_put(b7);
}

static void t_info_and_poll(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  u64 ctx = dma_fence_context_alloc(1);
  struct dma_fence *f = make(ctx, 9);
  int fd = install(f);
  KT_ASSERT_GE(t, fd, 0);
  // Count 0: the count and status only; the array address is not used.
  info_result r = info(s, fd, 0, call_scene::UEND);
  KT_EXPECT_EQ(t, r.ret, 0l);
  KT_EXPECT_EQ(t, r.st.fence_count, 1u);
  KT_EXPECT_EQ(t, r.st.status, 0);
  char name[32];
  snprintf(name, sizeof(name), "ktest-ktest-timeline%llu-9", (unsigned long long)ctx);
  KT_EXPECT_STREQ(t, r.st.name, name);
  // A faulting array, an address past 32 bits.
  KT_EXPECT_EQ(t, info(s, fd, 1, call_scene::UEND).ret, (long)-EFAULT);
  KT_EXPECT_EQ(t, info(s, fd, 1, 0x100000000ull | call_scene::UADDR).ret, (long)-EFAULT);

  struct file *file = call_scene::file_at(fd);
  KT_ASSERT_TRUE(t, file);
  KT_EXPECT_EQ(t, file->f_op->poll(file, nullptr), 0u);
  dma_fence_set_error(f, -EIO);
  dma_fence_signal(f);
  KT_EXPECT_EQ(t, file->f_op->poll(file, nullptr), (unsigned int)POLLIN);
  r = info(s, fd, 1);
  KT_EXPECT_EQ(t, r.st.status, -EIO);
  KT_EXPECT_EQ(t, r.fences[0].status, -EIO);
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, (unsigned long)fd), 0l);
  dma_fence_put(f);
}

static const struct ktest_case sync_file_cases[] = {
    KTEST_CASE(t_merge),
    KTEST_CASE(t_info_and_poll),
};
KTEST_SUITE(sync_file, sync_file_cases);
