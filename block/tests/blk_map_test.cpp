// Pass-through requests over caller buffers on the test disk (which reads
// and writes pass-through data at sector 0): a misaligned user read copied
// through pages of our own and back, an aligned user write mapped in
// place, the segment cap of copies, unmapping without the caller's address
// space, kernel buffers mapped or copied, and appending within limits.
#include "nolvo/blk_mq.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/mm_util.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "../../mm/memory/tests/fault_space.h"
#include "test_mq_disk.h"
#include "test_ramdisk.h"

using namespace fault_space;

namespace {

// Fixed user address at which the cases map their buffers. It is page-aligned, so a buffer
// starting at U can be mapped in place, while U + 4 or U + 8 gives a misaligned one.
constexpr unsigned long U = 0x10000000UL;

// Returns the mapped address, or a negative error as a long, so callers compare the result with
// (long)U. It maps into the address space of the running task and is therefore called only from
// bodies handed to run_in.
long map_user(unsigned long addr, unsigned long len) {
  return (long)vm_mmap(nullptr, addr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
}

// The i * 7 term alone repeats every 256 bytes, which would make all 512-byte sectors look alike.
// Adding i >> 9 shifts each sector by one: with seed 3, byte 0 is 3 and byte 512 is 3 + 3584 + 1,
// which is 4 modulo 256. A swapped or repeated sector within 64 KiB therefore shows up.
void fill_pattern(unsigned char *p, unsigned int len, unsigned char seed) {
  for (unsigned int i = 0; i < len; i++) p[i] = (unsigned char)(seed + i * 7 + (i >> 9));
}

// Indexes count from p, so p must point at the byte where the pattern began, and the seed must be
// the one used for filling.
bool check_pattern(const unsigned char *p, unsigned int len, unsigned char seed) {
  for (unsigned int i = 0; i < len; i++)
    if (p[i] != (unsigned char)(seed + i * 7 + (i >> 9))) return false;
  return true;
}

// A 64 KiB read into a buffer that is only 4-byte aligned: copied through
// pages of our own, then back into the user's buffer at unmap.
void t_misaligned_user_read(struct ktest *t) {
  static struct test_mq_disk md;
  // What the user's buffer holds after the unmap, read back.
  constexpr size_t back_size = 65536;
  // Allocated outside the body and freed after run_in, as 64 KiB is too much for a kernel stack.
  auto *back = (unsigned char *)kvmalloc(back_size, GFP_KERNEL);
  KT_ASSERT_TRUE(t, back != nullptr);
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mpr", 256, shape), 0);
  fill_pattern(md.data, 65536, 3);
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto body = [&] {
    // 65536 bytes starting at U + 4 end four bytes into the 17th page, so 16 pages would not hold
    // the buffer.
    KT_ASSERT_EQ(t, map_user(U, 17 * PAGE_SIZE), (long)U);
    struct request_queue *q = md.disk.queue;
    struct request *rq = blk_get_request(q, REQ_OP_DRV_IN, 0);
    KT_ASSERT_TRUE(t, !IS_ERR(rq));
    KT_ASSERT_EQ(t, blk_rq_map_user(q, rq, nullptr, (void *)(U + 4), 65536, GFP_KERNEL), 0);
    // Kept aside because the unmap takes the first bio of the mapping, and rq->bio is not relied
    // on once the request has run.
    struct bio *bio = rq->bio;
    KT_EXPECT_TRUE(t, bio->owner_data != nullptr);  // a copy
    KT_EXPECT_EQ(t, rq->data_len, 65536u);
    blk_execute_rq(q, &md.disk, rq, false);
    // For a copied read this is the step that fills the user's buffer, so it has to run in the
    // owner's address space and before the check below.
    KT_EXPECT_EQ(t, blk_rq_unmap_user(bio), 0);
    KT_EXPECT_TRUE(t, user_read(U + 4, back, back_size));
    KT_EXPECT_TRUE(t, check_pattern(back, back_size, 3));
    blk_put_request(rq);
  };
  run_in(mm, body);
  kvfree(back);
  test_mq_disk_exit(&md);
}

// An aligned user write is mapped page by page, no copy.
void t_aligned_user_write(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mpw", 256, shape), 0);
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto body = [&] {
    KT_ASSERT_EQ(t, map_user(U, 2 * PAGE_SIZE), (long)U);
    // Static to keep 8 KiB off the kernel stack.
    static unsigned char src[8192];
    fill_pattern(src, sizeof(src), 11);
    KT_ASSERT_TRUE(t, user_write(U, src, sizeof(src)));
    struct request_queue *q = md.disk.queue;
    struct request *rq = blk_get_request(q, REQ_OP_DRV_OUT, 0);
    KT_ASSERT_TRUE(t, !IS_ERR(rq));
    KT_ASSERT_EQ(t, blk_rq_map_user(q, rq, nullptr, (void *)U, sizeof(src), GFP_KERNEL), 0);
    struct bio *bio = rq->bio;
    KT_EXPECT_TRUE(t, bio->owner_data == nullptr);  // mapped in place
    KT_EXPECT_EQ(t, bio->cursor.bytes_left, 8192u);
    struct page *user_page = bio->vecs[0].bv_page;
    // The bio must carry the very page that backs U in this address space, which proves that
    // nothing was copied.
    KT_EXPECT_TRUE(t, user_page == page_of(mm, U));
    // Taken while the mapping still holds its reference, so the count after the unmap must be
    // exactly one lower.
    int refs = page_ref_count(user_page);
    blk_execute_rq(q, &md.disk, rq, false);
    KT_EXPECT_TRUE(t, check_pattern(md.data, sizeof(src), 11));
    KT_EXPECT_EQ(t, blk_rq_unmap_user(bio), 0);
    KT_EXPECT_EQ(t, page_ref_count(user_page), refs - 1);  // the mapping's reference went
    blk_put_request(rq);
  };
  run_in(mm, body);
  test_mq_disk_exit(&md);
}

// A copy carries at most 1024 user segments.
void t_copy_segment_cap(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mps", 256, shape), 0);
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto body = [&] {
    KT_ASSERT_EQ(t, map_user(U, 2 * PAGE_SIZE), (long)U);
    static struct iovec iov[1025];
    // The 1025 pieces of 4 bytes adjoin each other from U + 4 and end at U + 4104, inside the two
    // mapped pages. Their misalignment forces a copy, and as they leave no gaps the result can be
    // read back as one block.
    for (unsigned int i = 0; i < 1025; i++) iov[i] = {(void *)(U + 4 + i * 4), 4};
    struct request_queue *q = md.disk.queue;
    struct request *rq = blk_get_request(q, REQ_OP_DRV_IN, 0);
    KT_ASSERT_TRUE(t, !IS_ERR(rq));
    struct iov_iter iter;
    iov_iter_init(&iter, READ, iov, 1025, 1025 * 4);
    // One segment over the cap. The refusal leaves no bio on the request, which is why the same
    // request can be used for the next two attempts.
    KT_EXPECT_EQ(t, blk_rq_map_user_iov(q, rq, nullptr, &iter, GFP_KERNEL), -ENOMEM);
    KT_EXPECT_TRUE(t, rq->bio == nullptr);
    // Only user memory is mapped this way.
    static unsigned char kbuf[512];
    struct kvec kv = {kbuf, sizeof(kbuf)};
    struct iov_iter kiter;
    iov_iter_kvec(&kiter, READ, &kv, 1, sizeof(kbuf));
    KT_EXPECT_EQ(t, blk_rq_map_user_iov(q, rq, nullptr, &kiter, GFP_KERNEL), -EINVAL);
    // The iterator is set up afresh with 1024 segments, exactly the cap, and this must succeed.
    iov_iter_init(&iter, READ, iov, 1024, 1024 * 4);
    KT_ASSERT_EQ(t, blk_rq_map_user_iov(q, rq, nullptr, &iter, GFP_KERNEL), 0);
    struct bio *bio = rq->bio;
    // Filling the disk after the mapping is early enough, because a read takes its data from the
    // disk only when the request runs.
    fill_pattern(md.data, 4096, 5);
    blk_execute_rq(q, &md.disk, rq, false);
    KT_EXPECT_EQ(t, blk_rq_unmap_user(bio), 0);
    static unsigned char back[4096];
    KT_EXPECT_TRUE(t, user_read(U + 4, back, sizeof(back)));
    KT_EXPECT_TRUE(t, check_pattern(back, sizeof(back), 5));
    blk_put_request(rq);
  };
  run_in(mm, body);
  test_mq_disk_exit(&md);
}

// A driver's reserve pages take the data of a copy; they stay the
// driver's at unmap.
void t_copy_into_page_set(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mpp", 256, shape), 0);
  fill_pattern(md.data, 8192, 21);
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  static struct page *reserve[2];
  for (auto &p : reserve) {
    p = alloc_page(GFP_KERNEL);
    KT_ASSERT_TRUE(t, p != nullptr);
  }
  auto body = [&] {
    KT_ASSERT_EQ(t, map_user(U, 2 * PAGE_SIZE), (long)U);
    struct rq_page_set set = {reserve, 0, 2, 0, 0, 0};
    struct request_queue *q = md.disk.queue;
    struct request *rq = blk_get_request(q, REQ_OP_DRV_IN, 0);
    KT_ASSERT_TRUE(t, !IS_ERR(rq));
    // U is aligned and could be mapped in place; passing the page set is what makes this a copy.
    // The 8192 bytes use up both reserve pages, so the set's offset ends at 8192.
    KT_ASSERT_EQ(t, blk_rq_map_user(q, rq, &set, (void *)U, 8192, GFP_KERNEL), 0);
    struct bio *bio = rq->bio;
    KT_EXPECT_TRUE(t, bio->vecs[0].bv_page == reserve[0]);
    KT_EXPECT_EQ(t, set.offset, 8192u);
    int refs = page_ref_count(reserve[1]);
    blk_execute_rq(q, &md.disk, rq, false);
    KT_EXPECT_EQ(t, blk_rq_unmap_user(bio), 0);
    // Unlike a user page mapped in place, a reserve page loses no reference at unmap.
    KT_EXPECT_EQ(t, page_ref_count(reserve[1]), refs);
    static unsigned char back[8192];
    KT_EXPECT_TRUE(t, user_read(U, back, sizeof(back)));
    KT_EXPECT_TRUE(t, check_pattern(back, sizeof(back), 21));
    // The set is used up.
    KT_EXPECT_EQ(t, blk_rq_map_user(q, rq, &set, (void *)U, 512, GFP_KERNEL), -ENOMEM);
    blk_put_request(rq);
  };
  run_in(mm, body);
  // The pages still belong to the test here, so it frees them itself, once no bio uses them.
  for (auto *p : reserve) __free_page(p);
  test_mq_disk_exit(&md);
}

// Carries the bio to the thread and the result back. ret may be read only after done has
// completed.
struct unmap_job {
  struct bio *bio;
  int ret;
  struct completion done;
};

int unmap_in_thread(void *data) {
  auto *j = (struct unmap_job *)data;
  j->ret = blk_rq_unmap_user(j->bio);
  complete(&j->done);
  return 0;
}

// Unmapping a copied read where there is no user address space (a worker
// thread): nothing is copied, -EINTR, and the copy is released.
void t_unmap_without_address_space(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mpu", 256, shape), 0);
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  static struct unmap_job job;
  auto body = [&] {
    KT_ASSERT_EQ(t, map_user(U, PAGE_SIZE), (long)U);
    struct request_queue *q = md.disk.queue;
    struct request *rq = blk_get_request(q, REQ_OP_DRV_IN, 0);
    KT_ASSERT_TRUE(t, !IS_ERR(rq));
    KT_ASSERT_EQ(t, blk_rq_map_user(q, rq, nullptr, (void *)(U + 8), 512, GFP_KERNEL), 0);
    job.bio = rq->bio;
    blk_execute_rq(q, &md.disk, rq, false);
    // Only the request is given back; the bio stays mapped and passes to the thread through
    // job.bio.
    blk_put_request(rq);
  };
  run_in(mm, body);
  init_completion(&job.done);
  // 1 is neither success nor an error code, so the -EINTR expected below can only have come from
  // the thread.
  job.ret = 1;
  struct task_struct *k = kthread_run(unmap_in_thread, &job, "unmap-test");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  wait_for_completion(&job.done);
  KT_EXPECT_EQ(t, job.ret, -EINTR);
  test_mq_disk_exit(&md);
}

struct end_record {
  int calls;
  blk_status_t status;
};

// Leaves the request alone, so the submitter must still put it after looking at the record.
void record_end(struct request *rq, blk_status_t status) {
  auto *e = (struct end_record *)rq->end_io_data;
  e->calls++;
  e->status = status;
}

// Kernel buffers: on the stack always copied, misaligned ones copied,
// aligned ones mapped in place; length and size checks.
void t_kernel_buffers(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mpk", 256, shape), 0);
  struct request_queue *q = md.disk.queue;
  fill_pattern(md.data, 4096, 9);
  // The alignment rules out a misaligned address as the reason for the copy, leaving only the fact
  // that the buffer is on the stack.
  alignas(512) unsigned char on_stack[1024];
  memset(on_stack, 0, sizeof(on_stack));
  struct request *rq = blk_get_request(q, REQ_OP_DRV_IN, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  KT_ASSERT_EQ(t, blk_rq_map_kern(q, rq, on_stack, sizeof(on_stack), GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, rq->bio->vecs[0].bv_page != virt_to_page(on_stack));
  blk_execute_rq(q, &md.disk, rq, false);
  KT_EXPECT_TRUE(t, check_pattern(on_stack, sizeof(on_stack), 9));  // copied back at completion
  blk_put_request(rq);

  unsigned char *heap = (unsigned char *)kmalloc(8192, GFP_KERNEL);
  KT_ASSERT_TRUE(t, heap != nullptr);
  rq = blk_get_request(q, REQ_OP_DRV_OUT, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  // Seed 13 differs from the 9 already on the disk, so old contents cannot pass for the written
  // data.
  fill_pattern(heap, 4096, 13);
  KT_ASSERT_EQ(t, blk_rq_map_kern(q, rq, heap, 4096, GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, rq->bio->vecs[0].bv_page == virt_to_page(heap));
  static struct end_record e;
  e = {};
  // Set before submission, since the completion may run before blk_execute_rq_nowait returns.
  rq->end_io_data = &e;
  blk_execute_rq_nowait(q, &md.disk, rq, true, record_end);
  KT_EXPECT_TRUE(t, test_mq_wait_for([] { return e.calls == 1; }));
  KT_EXPECT_EQ(t, e.status, BLK_STS_OK);
  KT_EXPECT_TRUE(t, check_pattern(md.data, 4096, 13));
  blk_put_request(rq);

  rq = blk_get_request(q, REQ_OP_DRV_OUT, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  // Four bytes into the buffer is misaligned, so the data travels in another page than heap's.
  KT_ASSERT_EQ(t, blk_rq_map_kern(q, rq, heap + 4, 512, GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, rq->bio->vecs[0].bv_page != virt_to_page(heap));
  blk_execute_rq(q, &md.disk, rq, false);
  KT_EXPECT_TRUE(t, memcmp(md.data, heap + 4, 512) == 0);
  blk_put_request(rq);

  rq = blk_get_request(q, REQ_OP_DRV_OUT, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  KT_EXPECT_EQ(t, blk_rq_map_kern(q, rq, heap, 0, GFP_KERNEL), -EINVAL);
  KT_EXPECT_EQ(t, blk_rq_map_kern(q, rq, nullptr, 512, GFP_KERNEL), -EINVAL);
  // One sector more than the hardware limit allows. Like the zero length and the null buffer
  // before it, this must leave the request without a bio.
  KT_EXPECT_EQ(t, blk_rq_map_kern(q, rq, heap, (q->limits.hw_sectors_cap + 1) << SECTOR_SHIFT, GFP_KERNEL),
                -EINVAL);
  KT_EXPECT_TRUE(t, rq->bio == nullptr);
  blk_put_request(rq);
  kfree(heap);
  test_mq_disk_exit(&md);
}

// A bio that would take the request past its segment limit is refused and
// the request stays as it was.
void t_append_within_limits(struct ktest *t) {
  static struct test_mq_disk md;
  mq_disk_shape shape;
  KT_ASSERT_EQ(t, test_mq_disk_init(&md, "mpa", 256, shape), 0);
  struct request_queue *q = md.disk.queue;
  // With a limit of one segment, the single page of the first bio already fills the request.
  blk_queue_max_segments(q, 1);
  struct request *rq = blk_get_request(q, REQ_OP_DRV_OUT, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  struct bio *a = test_mq_bio(&md, REQ_OP_DRV_OUT, 0, 1);
  struct bio *b = test_mq_bio(&md, REQ_OP_DRV_OUT, 0, 1);
  KT_ASSERT_TRUE(t, a && b);
  // The append takes the address of the bio pointer and could replace the bio, so the test passes
  // a separate variable and checks that a refusal leaves it pointing at b.
  struct bio *slot = a;
  KT_ASSERT_EQ(t, blk_rq_append_bio(rq, &slot), 0);
  KT_EXPECT_EQ(t, rq->nr_phys_segments, 1u);
  slot = b;
  KT_EXPECT_EQ(t, blk_rq_append_bio(rq, &slot), -EINVAL);
  KT_EXPECT_TRUE(t, slot == b);
  KT_EXPECT_TRUE(t, rq->bio == a && rq->bio_tail == a);
  KT_EXPECT_EQ(t, rq->data_len, 4096u);
  KT_EXPECT_EQ(t, rq->nr_phys_segments, 1u);
  // The request must still run with a alone after the refusal.
  blk_execute_rq(q, &md.disk, rq, false);
  blk_put_request(rq);
  test_bio_free(a);
  // b never became part of the request, so it is freed separately like a.
  test_bio_free(b);
  test_mq_disk_exit(&md);
}

// Each case sets up and tears down a disk of its own, so none depends on what an earlier one left
// behind.
const struct ktest_case blk_map_cases[] = {
    KTEST_CASE(t_misaligned_user_read), KTEST_CASE(t_aligned_user_write), KTEST_CASE(t_copy_segment_cap),
    KTEST_CASE(t_copy_into_page_set),  KTEST_CASE(t_unmap_without_address_space), KTEST_CASE(t_kernel_buffers),
    KTEST_CASE(t_append_within_limits),
};

} // namespace

KTEST_SUITE(blk_map, blk_map_cases);
