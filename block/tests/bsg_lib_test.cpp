// The bsg job library with a transport built for the tests: jobs that
// complete with their data and reply, a reply cut to the caller's buffer,
// a failed job answering with its error alone, a job the driver refuses,
// a time-out, and the queue removed with jobs in flight; and the node's
// edge cases on a job queue: one open device per queue, header checks,
// bidirectional headers, headers queued at the head or the tail,
// the raw-I/O capability, the command-queue ioctls, and registration of
// queues without the multi-queue layer or without SCSI commands.
#include "nolvo/bsg.h"
#include "nolvo/bsg_lib.h"
#include "nolvo/blk_scsi_ioctl.h"
#include "nolvo/capability.h"
#include "nolvo/completion.h"
#include "nolvo/cred.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/jiffies.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/memblock.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/scatterlist.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../../mm/memory/tests/fault_space.h"

namespace {

enum class mode { complete, fail, hold, refuse, bidi };

// The test transport: what its job function does and what it saw.
struct transport {
  mode how;
  unsigned int calls, timeouts;
  u32 cmd_len;
  u8 cmd0;
  u32 out_bytes;
  int out_segs;
  unsigned int reply_len;  // the reply it writes
  unsigned int timeout_ticks;
  struct bsg_job *held[4];
  unsigned int nheld;
  u32 driver_word;         // written into the driver's own data
  int received_delta;      // bidi: bytes received beyond the incoming payload (negative: short)
  bool out_seen;           // bidi: the outgoing data was the pattern
  u32 in_bytes;
  u32 order[4];            // request lengths in the order the jobs came
  unsigned int norder;
};
struct transport tp;

int job_fn(struct bsg_job *job) {
  tp.calls++;
  if (tp.norder < 4) tp.order[tp.norder++] = job->cmd_copy_len;
  tp.cmd_len = job->cmd_copy_len;
  tp.cmd0 = job->cmd_copy_len ? ((u8 *)job->cmd_copy)[0] : 0;
  tp.out_bytes = job->out_payload.bytes;
  tp.out_segs = job->out_payload.seg_count;
  tp.timeout_ticks = job->timeout_ticks;
  *(u32 *)job->driver_data = tp.driver_word;
  switch (tp.how) {
    case mode::complete: {
      // The data is filled with its offsets' low bytes, the reply with 0xa0 + i.
      static u8 pattern[8192];
      for (unsigned int i = 0; i < sizeof(pattern); i++) pattern[i] = (u8)i;
      if (job->out_payload.seg_count)
        sg_copy_from_buffer(job->out_payload.segs, (unsigned int)job->out_payload.seg_count, pattern,
                            job->out_payload.bytes);
      for (unsigned int i = 0; i < BSG_REPLY_BYTES; i++) ((u8 *)job->reply_buf)[i] = (u8)(0xa0 + i);
      job->reply_bytes = tp.reply_len;
      bsg_job_done(job, 0, job->out_payload.bytes);
      return 0;
    }
    case mode::fail:
      *(s32 *)job->reply_buf = -EIO;
      memset((u8 *)job->reply_buf + 4, 0x55, BSG_REPLY_BYTES - 4);
      bsg_job_done(job, -EIO, 0);
      return 0;
    case mode::hold:
      if (tp.nheld < 4) tp.held[tp.nheld++] = job;
      return 0;
    case mode::refuse: return -EBUSY;
    case mode::bidi: {
      static u8 seen[4096], reply[4096];
      size_t n = sg_copy_to_buffer(job->out_payload.segs, (unsigned int)job->out_payload.seg_count, seen, sizeof(seen));
      tp.out_seen = n == sizeof(seen);
      for (unsigned int i = 0; i < n; i++) tp.out_seen = tp.out_seen && seen[i] == (u8)(i * 3);
      tp.in_bytes = job->in_payload.bytes;
      for (unsigned int i = 0; i < sizeof(reply); i++) reply[i] = (u8)(i * 5);
      sg_copy_from_buffer(job->in_payload.segs, (unsigned int)job->in_payload.seg_count, reply, sizeof(reply));
      bsg_job_done(job, 0, (unsigned int)((int)job->in_payload.bytes + tp.received_delta));
      return 0;
    }
  }
  return 0;
}

int timeout_fn(struct request *rq) {
  tp.timeouts++;
  struct bsg_job *job = bsg_job_of(rq);
  for (unsigned int i = 0; i < tp.nheld; i++)
    if (tp.held[i] == job) tp.held[i] = tp.held[--tp.nheld];
  bsg_job_done(job, -ETIMEDOUT, 0);
  return BLK_EH_DONE;
}

struct rig {
  struct device *dev = nullptr;
  struct request_queue *q = nullptr;
  bool ok() const { return dev && q && !IS_ERR(q); }
  rig(struct ktest *t, const char *name, mode how) {
    tp = {};
    tp.how = how;
    tp.reply_len = 40;
    dev = root_device_register(name);
    if (IS_ERR(dev)) {
      dev = nullptr;
      KT_FAIL(t, "no device");
      return;
    }
    q = bsg_setup_queue(dev, name, job_fn, timeout_fn, 8);
    if (IS_ERR(q)) KT_FAIL(t, "bsg_setup_queue: %ld", PTR_ERR(q));
  }
  ~rig() {
    if (q && !IS_ERR(q)) bsg_remove_queue(q);
    if (dev) root_device_unregister(dev);
  }
};

unsigned int dev_refs(struct device *dev) { return refcount_read(&dev->kobj.refcount); }

// A kernel request on the job queue, run to its end; its job is left for inspection until put.
struct request *run_kernel_request(struct request_queue *q, void *buf, unsigned int len, unsigned int timeout) {
  struct request *rq = blk_get_request(q, REQ_OP_SCSI_IN, 0);
  if (IS_ERR(rq)) return rq;
  if (len && blk_rq_map_kern(q, rq, buf, len, GFP_KERNEL)) {
    blk_put_request(rq);
    return (struct request *)ERR_PTR(-EINVAL);
  }
  if (timeout) rq->timeout = timeout;
  blk_execute_rq(q, nullptr, rq, false);
  return rq;
}

// A completed job: its data reached the buffer, the driver's data follows the job, references went back.
void t_completion(struct ktest *t) {
  rig r(t, "bsgt-done", mode::complete);
  KT_ASSERT_TRUE(t, r.ok());
  unsigned int refs = dev_refs(r.dev);
  tp.driver_word = 0x600dcafe;
  static u8 buf[8192];
  memset(buf, 0xee, sizeof(buf));
  struct request *rq = run_kernel_request(r.q, buf, sizeof(buf), 0);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  struct bsg_job *job = bsg_job_of(rq);
  KT_EXPECT_EQ(t, tp.calls, 1u);
  KT_EXPECT_EQ(t, tp.out_bytes, 8192u);
  KT_EXPECT_GE(t, tp.out_segs, 1);
  KT_EXPECT_EQ(t, tp.timeout_ticks, (unsigned int)BLK_DEFAULT_SG_TIMEOUT);
  KT_EXPECT_EQ(t, job->status, 0);
  KT_EXPECT_EQ(t, job->in_received, 8192u);
  KT_EXPECT_TRUE(t, job->driver_data == (void *)(job + 1));
  KT_EXPECT_EQ(t, *(u32 *)job->driver_data, 0x600dcafeu);
  bool same = true;
  for (unsigned int i = 0; i < sizeof(buf); i++) same = same && buf[i] == (u8)i;
  KT_EXPECT_TRUE(t, same);
  KT_EXPECT_EQ(t, refcount_read(&job->refs), 0u);
  KT_EXPECT_TRUE(t, job->out_payload.segs == nullptr);
  KT_EXPECT_EQ(t, dev_refs(r.dev), refs);
  blk_put_request(rq);
  // The next start of the slot finds a fresh job with its reply buffer.
  rq = blk_get_request(r.q, REQ_OP_SCSI_IN, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  job = bsg_job_of(rq);
  KT_EXPECT_EQ(t, job->reply_bytes, (u32)BSG_REPLY_BYTES);
  KT_EXPECT_TRUE(t, job->reply_buf != nullptr);
  KT_EXPECT_EQ(t, job->status, 0);
  // A reference is taken only while the count is live.
  KT_EXPECT_FALSE(t, bsg_job_get(job));
  blk_put_request(rq);
}

// The driver refuses a job: the request fails, the job's error is the
// driver's answer, and the device and list references go back.
void t_refused(struct ktest *t) {
  rig r(t, "bsgt-ref", mode::refuse);
  KT_ASSERT_TRUE(t, r.ok());
  unsigned int refs = dev_refs(r.dev);
  static u8 buf[4096];
  struct request *rq = run_kernel_request(r.q, buf, sizeof(buf), 0);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  KT_EXPECT_EQ(t, tp.calls, 1u);
  KT_EXPECT_EQ(t, bsg_job_of(rq)->status, -EBUSY);
  KT_EXPECT_TRUE(t, bsg_job_of(rq)->out_payload.segs == nullptr);
  KT_EXPECT_EQ(t, dev_refs(r.dev), refs);
  blk_put_request(rq);
}

// A held job times out: the transport's time-out function ends it.
void t_timeout(struct ktest *t) {
  rig r(t, "bsgt-tmo", mode::hold);
  KT_ASSERT_TRUE(t, r.ok());
  unsigned int refs = dev_refs(r.dev);
  struct request *rq = run_kernel_request(r.q, nullptr, 0, 3);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  KT_EXPECT_EQ(t, tp.timeouts, 1u);
  KT_EXPECT_EQ(t, tp.timeout_ticks, 3u);
  KT_EXPECT_EQ(t, bsg_job_of(rq)->status, -ETIMEDOUT);
  KT_EXPECT_EQ(t, tp.nheld, 0u);
  KT_EXPECT_EQ(t, dev_refs(r.dev), refs);
  blk_put_request(rq);
}

struct removal {
  struct request_queue *q;
  struct completion done;
  unsigned int ended;
};
struct removal rm;

void ended(struct request *rq, blk_status_t status) {
  rm.ended++;
  blk_mq_free_request(rq);
}

int remove_thread(void *arg) {
  bsg_remove_queue(rm.q);
  complete(&rm.done);
  return 0;
}

// The queue is removed while two jobs are in flight: removal waits for them,
// they end normally, and the node is gone.
void t_remove_in_flight(struct ktest *t) {
  tp = {};
  tp.how = mode::hold;
  struct device *dev = root_device_register("bsgt-rm");
  KT_ASSERT_TRUE(t, !IS_ERR(dev));
  unsigned int refs = dev_refs(dev);
  struct request_queue *q = bsg_setup_queue(dev, "bsgt-rm", job_fn, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(q));
  int minor = q->bsg_dev.minor;
  rm = {};
  rm.q = q;
  init_completion(&rm.done);
  for (int i = 0; i < 2; i++) {
    struct request *rq = blk_get_request(q, REQ_OP_SCSI_IN, 0);
    KT_ASSERT_TRUE(t, !IS_ERR(rq));
    blk_execute_rq_nowait(q, nullptr, rq, false, ended);
  }
  for (int i = 0; i < 200 && tp.nheld < 2; i++) schedule_timeout_uninterruptible(1);
  KT_ASSERT_EQ(t, tp.nheld, 2u);
  struct task_struct *k = kthread_run(remove_thread, nullptr, "bsgt-remove");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  schedule_timeout_uninterruptible(5);
  KT_EXPECT_FALSE(t, completion_done(&rm.done));
  KT_EXPECT_EQ(t, rm.ended, 0u);
  // Opening the node now finds nothing.
  static struct inode ino;
  static struct file f;
  ino.i_rdev = MKDEV(bsg_node_major(), (unsigned int)minor);
  KT_EXPECT_EQ(t, bsg_node_fops.open(&ino, &f), -ENODEV);
  for (unsigned int i = 0; i < 2; i++) bsg_job_done(tp.held[i], 0, 0);
  wait_for_completion(&rm.done);
  KT_EXPECT_EQ(t, rm.ended, 2u);
  KT_EXPECT_EQ(t, dev_refs(dev), refs);
  root_device_unregister(dev);
}

// ---- the node, through the file operations -------------------------------------------------------------

struct node_file {
  struct inode ino;
  struct file f;
};

int node_open(struct request_queue *q, node_file *nf, unsigned int fmode) {
  memset(nf, 0, sizeof(*nf));
  nf->ino.i_rdev = MKDEV(bsg_node_major(), (unsigned int)q->bsg_dev.minor);
  nf->f.f_mode = fmode;
  return bsg_node_fops.open(&nf->ino, &nf->f);
}

void node_close(node_file *nf) { bsg_node_fops.release(&nf->ino, &nf->f); }

long node_ioctl(node_file *nf, unsigned int cmd, unsigned long arg) { return bsg_node_fops.ioctl(&nf->f, cmd, arg); }

// Two opens share one open device; the queue reference goes at the last release.
void t_node_shared(struct ktest *t) {
  rig r(t, "bsgt-open", mode::complete);
  KT_ASSERT_TRUE(t, r.ok());
  KT_EXPECT_STREQ(t, dev_name(r.q->bsg_dev.class_dev), "bsgt-open");
  KT_EXPECT_TRUE(t, r.q->bsg_dev.class_dev->parent == r.dev);
  static node_file a, b;
  unsigned int qrefs = refcount_read(&r.q->kobj.refcount);
  KT_ASSERT_EQ(t, node_open(r.q, &a, FM_READ), 0);
  KT_ASSERT_EQ(t, node_open(r.q, &b, FM_READ | FM_WRITE), 0);
  KT_EXPECT_TRUE(t, a.f.private_data == b.f.private_data);
  KT_EXPECT_EQ(t, refcount_read(&r.q->kobj.refcount), qrefs + 1);
  node_close(&a);
  KT_EXPECT_EQ(t, refcount_read(&r.q->kobj.refcount), qrefs + 1);
  node_close(&b);
  KT_EXPECT_EQ(t, refcount_read(&r.q->kobj.refcount), qrefs);
}

// The command-queue cap and the ioctls the node answers itself.
void t_node_ioctls(struct ktest *t) {
  rig r(t, "bsgt-ioc", mode::complete);
  KT_ASSERT_TRUE(t, r.ok());
  static node_file a;
  KT_ASSERT_EQ(t, node_open(r.q, &a, FM_READ), 0);
  {
    ktest_user_window w(t, 0x37100000);
    if (w) {
      unsigned long u = w.user(0);
      KT_EXPECT_EQ(t, node_ioctl(&a, SG_GET_COMMAND_Q, u), 0);
      KT_EXPECT_EQ(t, w.obj<int>(0), 64);
      struct {
        int v;
        long want;
      } sets[] = {{0, -EINVAL}, {-3, -EINVAL}, {5, 0}};
      for (auto &c : sets) {
        w.obj<int>(0) = c.v;
        KT_EXPECT_EQ(t, node_ioctl(&a, SG_SET_COMMAND_Q, u), c.want);
      }
      w.obj<int>(0) = 0;
      KT_EXPECT_EQ(t, node_ioctl(&a, SG_GET_COMMAND_Q, u), 0);
      KT_EXPECT_EQ(t, w.obj<int>(0), 5);
      KT_EXPECT_EQ(t, node_ioctl(&a, SG_SET_COMMAND_Q, w.user(4096)), -EFAULT);
      KT_EXPECT_EQ(t, node_ioctl(&a, SG_GET_VERSION_NUM, u), 0);
      KT_EXPECT_EQ(t, w.obj<int>(0), 30527);
      KT_EXPECT_EQ(t, node_ioctl(&a, 0x1 /* SCSI_IOCTL_SEND_COMMAND */, u), -EINVAL);
      KT_EXPECT_EQ(t, node_ioctl(&a, 0x5309 /* CDROMEJECT: not passed on */, u), -ENOTTY);
    }
  }
  node_close(&a);
}

// A transport header in the window: request bytes at 256, response buffer at 512.
struct sg_io_v4 &transport_header(ktest_user_window &w, unsigned int resp_cap) {
  auto &h = w.obj<sg_io_v4>(0);
  memset(&h, 0, sizeof(h));
  h.magic = 'Q';
  h.proto = BSG_PROTOCOL_SCSI;
  h.subproto = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
  w.obj<u8>(256) = 0x42;
  h.req_buf = w.user(256);
  h.req_len = 12;
  h.resp_buf = w.user(512);
  h.resp_cap = resp_cap;
  memset(&w.obj<u8>(512), 0x11, 128);
  return h;
}

// Version-4 headers on a job queue: the reply copied and cut to the
// caller's buffer, a failed job's error alone, and the refused headers.
void t_v4_headers(struct ktest *t) {
  rig r(t, "bsgt-v4", mode::complete);
  KT_ASSERT_TRUE(t, r.ok());
  ktest_user_window w(t, 0x37200000);
  KT_ASSERT_TRUE(t, w);
  void __user *u = (void __user *)w.user(0);
  const unsigned int mode_rw = FM_READ | FM_WRITE;
  struct {
    unsigned int reply_len, resp_cap, written;
  } replies[] = {{40, 96, 40}, {40, 8, 8}, {0, 96, 0}, {96, 200, 96}};
  for (auto &c : replies) {
    tp.reply_len = c.reply_len;
    auto &h = transport_header(w, c.resp_cap);
    KT_EXPECT_EQ(t, bsg_v4_run(r.q, mode_rw, u), 0);
    KT_EXPECT_EQ(t, h.resp_written, c.written);
    KT_EXPECT_EQ(t, h.info_flags, 0u);
    KT_EXPECT_EQ(t, w.obj<u8>(512), c.written ? 0xa0 : 0x11);
    if (c.written) KT_EXPECT_EQ(t, w.obj<u8>(512 + c.written - 1), (u8)(0xa0 + c.written - 1));
    KT_EXPECT_EQ(t, w.obj<u8>(512 + c.written), 0x11);  // nothing past the copy
  }
  KT_EXPECT_EQ(t, tp.cmd_len, 12u);
  KT_EXPECT_EQ(t, tp.cmd0, 0x42);
  // A job failing with -5: the ioctl answers -5 and only the reply's first word is copied.
  tp.how = mode::fail;
  transport_header(w, 96);
  KT_EXPECT_EQ(t, bsg_v4_run(r.q, mode_rw, u), -EIO);
  KT_EXPECT_EQ(t, w.obj<s32>(512), -EIO);
  KT_EXPECT_EQ(t, w.obj<u8>(516), 0x11);
  tp.how = mode::complete;
  // Refused headers.
  struct {
    s32 magic;
    u32 proto, subproto;
    long want;
  } bad[] = {{'S', 0, 2, -EINVAL}, {'Q', 0, 0, -EINVAL}, {'Q', 1, 2, -EINVAL}, {'Q', 0, 1, -EINVAL}};
  unsigned int calls = tp.calls;
  for (auto &c : bad) {
    auto &h = transport_header(w, 96);
    h.magic = c.magic;
    h.proto = c.proto;
    h.subproto = c.subproto;
    KT_EXPECT_EQ(t, bsg_v4_run(r.q, mode_rw, u), c.want);
  }
  // Addresses beyond 32 bits are no user addresses.
  auto &h = transport_header(w, 96);
  h.req_buf |= 1ull << 32;
  KT_EXPECT_EQ(t, bsg_v4_run(r.q, mode_rw, u), -EFAULT);
  // Request bytes no allocation can hold.
  transport_header(w, 96);
  h.req_len = 0x80000000u;
  KT_EXPECT_EQ(t, bsg_v4_run(r.q, mode_rw, u), -ENOMEM);
  KT_EXPECT_EQ(t, bsg_v4_run(r.q, mode_rw, (void __user *)w.user(4096 - 80)), -EFAULT);
  // Without the raw-I/O capability.
  struct cred *c = prepare_creds();
  KT_ASSERT_TRUE(t, c != nullptr);
  c->caps_effective &= ~(1ull << CAP_SYS_RAWIO);
  const struct cred *old = override_creds(c);
  transport_header(w, 96);
  long ret = bsg_v4_run(r.q, mode_rw, u);
  revert_creds(old);
  cred_put(c);
  KT_EXPECT_EQ(t, ret, -EPERM);
  KT_EXPECT_EQ(t, tp.calls, calls);
}

// A bidirectional job through a version-4 header in a user address space:
// the outgoing data reaches the driver, the incoming data the caller, and
// the incoming residual is the payload less what the driver received (0
// when it claims more).
void t_v4_bidirectional(struct ktest *t) {
  rig r(t, "bsgt-bidi", mode::bidi);
  KT_ASSERT_TRUE(t, r.ok());
  unsigned int refs = dev_refs(r.dev);
  fault_space::case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  fault_space::layout_install(mm);
  constexpr unsigned long U = 0x10000000UL, OUT = U, IN = U + 8192, HDR = U + 16384;
  struct {
    int delta;
    s32 residual;
  } cases[] = {{-100, 100}, {0, 0}, {10, 0}};
  auto body = [&] {
    KT_ASSERT_EQ(t, (long)vm_mmap(nullptr, U, 5 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
                 (long)U);
    static u8 out[4096], in[4096];
    for (unsigned int i = 0; i < sizeof(out); i++) out[i] = (u8)(i * 3);
    KT_ASSERT_TRUE(t, fault_space::user_write(OUT, out, sizeof(out)));
    for (auto &c : cases) {
      tp.received_delta = c.delta;
      KT_ASSERT_TRUE(t, fault_space::user_fill(IN, 0, 4096));
      struct sg_io_v4 h = {};
      h.magic = 'Q';
      h.subproto = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
      h.req_buf = HDR + 256;
      h.req_len = 4;
      h.out_buf = OUT;
      h.out_len = 4096;
      h.in_buf = IN;
      h.in_len = 4096;
      KT_ASSERT_TRUE(t, fault_space::user_write(HDR, &h, sizeof(h)));
      KT_EXPECT_EQ(t, bsg_v4_run(r.q, FM_READ | FM_WRITE, (void __user *)HDR), 0);
      KT_ASSERT_TRUE(t, fault_space::user_read(HDR, &h, sizeof(h)));
      KT_EXPECT_TRUE(t, tp.out_seen);
      KT_EXPECT_EQ(t, tp.in_bytes, 4096u);
      KT_EXPECT_EQ(t, h.in_residual, c.residual);
      KT_EXPECT_EQ(t, h.out_residual, 0);
      KT_ASSERT_TRUE(t, fault_space::user_read(IN, in, sizeof(in)));
      bool same = true;
      for (unsigned int i = 0; i < sizeof(in); i++) same = same && in[i] == (u8)(i * 5);
      KT_EXPECT_TRUE(t, same);
    }
  };
  fault_space::run_in(mm, body);
  KT_EXPECT_EQ(t, dev_refs(r.dev), refs);
}

struct order_run {
  struct request_queue *q;
  struct completion ended;
};
struct order_run orun;

void order_ended(struct request *rq, blk_status_t status) {
  blk_mq_free_request(rq);
  complete(&orun.ended);
}

int restart_thread(void *arg) {
  schedule_timeout_uninterruptible(5);
  blk_mq_start_stopped_hw_queues(orun.q, true);
  return 0;
}

// A header goes to the head of the queue, or with v4_flags 0x10 to its
// tail: behind a request already waiting on the stopped queue, it is
// taken first or second.
void t_v4_queue_order(struct ktest *t) {
  rig r(t, "bsgt-order", mode::complete);
  KT_ASSERT_TRUE(t, r.ok());
  ktest_user_window w(t, 0x37500000);
  KT_ASSERT_TRUE(t, w);
  for (int pass = 0; pass < 2; pass++) {
    const bool tail = pass == 1;
    tp.norder = 0;
    orun.q = r.q;
    init_completion(&orun.ended);
    blk_mq_stop_hw_queues(r.q);
    struct request *k = blk_get_request(r.q, REQ_OP_SCSI_IN, 0);
    KT_ASSERT_TRUE(t, !IS_ERR(k));
    blk_execute_rq_nowait(r.q, nullptr, k, false, order_ended);
    struct task_struct *restart = kthread_run(restart_thread, nullptr, "bsgt-restart");
    KT_ASSERT_TRUE(t, !IS_ERR(restart));
    auto &h = transport_header(w, 96);
    if (tail) h.v4_flags = BSG_FLAG_Q_AT_TAIL;
    KT_EXPECT_EQ(t, bsg_v4_run(r.q, FM_READ, (void __user *)w.user(0)), 0);
    wait_for_completion(&orun.ended);
    KT_ASSERT_EQ(t, tp.norder, 2u);
    // The kernel request carries no request bytes, the header 12.
    KT_EXPECT_EQ(t, tp.order[0], tail ? 0u : 12u);
    KT_EXPECT_EQ(t, tp.order[1], tail ? 12u : 0u);
  }
}

// Registration: a queue without the multi-queue layer gets no node, one
// without SCSI commands no SCSI node.
void t_registration(struct ktest *t) {
  struct request_queue *q = blk_alloc_queue(NUMA_NO_NODE);
  KT_ASSERT_TRUE(t, q != nullptr);
  KT_EXPECT_EQ(t, bsg_queue_register(q, nullptr, "bsgt-bio", nullptr), 0);
  KT_EXPECT_TRUE(t, q->bsg_dev.class_dev == nullptr);
  bsg_unregister_queue(q);
  blk_cleanup_queue(q);
  rig r(t, "bsgt-reg", mode::complete);
  KT_ASSERT_TRUE(t, r.ok());
  ktest_capture_buffer<512> cap;
  cap.start();
  int a = bsg_scsi_register_queue(r.q, r.dev);
  int b = bsg_scsi_register_queue(r.q, r.dev);
  cap.stop();
  KT_EXPECT_EQ(t, a, -EINVAL);
  KT_EXPECT_EQ(t, b, -EINVAL);
  KT_EXPECT_LE(t, cap.count("Attempt to register a non-SCSI queue"), 1u);
  // Unregistering twice is harmless; the queue's header runs then find no node.
  bsg_unregister_queue(r.q);
  bsg_unregister_queue(r.q);
  ktest_user_window w(t, 0x37300000);
  KT_ASSERT_TRUE(t, w);
  transport_header(w, 96);
  KT_EXPECT_EQ(t, bsg_v4_run(r.q, FM_READ, (void __user *)w.user(0)), -ENXIO);
}

const struct ktest_case bsg_lib_cases[] = {
    KTEST_CASE(t_completion),  KTEST_CASE(t_refused),    KTEST_CASE(t_timeout),      KTEST_CASE(t_remove_in_flight),
    KTEST_CASE(t_node_shared), KTEST_CASE(t_node_ioctls), KTEST_CASE(t_v4_headers), KTEST_CASE(t_v4_bidirectional), KTEST_CASE(t_v4_queue_order),
    KTEST_CASE(t_registration),
};

} // namespace

KTEST_SUITE(bsg_lib, bsg_lib_cases);
