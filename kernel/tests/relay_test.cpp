// Relay channels: refused geometries, padding recorded across a switch
// and skipped by the reader, a refused switch counted once, an oversized
// record reported at close, a reader a ring behind, late file set-up, and
// a channel whose client makes no file.
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/pipe_fs_i.h"
#include "nolvo/splice.h"
#include "nolvo/relay.h"
#include "nolvo/string.h"

namespace {

struct inode files_inode;
struct dentry files_dentry;
int files_made, files_removed;
char last_name[64];

struct dentry *make_file(const char *name, struct dentry *parent, u16 mode, struct relay_buffer *buf, int *global) {
  files_made++;
  strscpy(last_name, name ? name : "", sizeof(last_name));
  files_inode.i_private = buf;
  files_inode.i_size = 0;
  files_dentry.d_inode = &files_inode;
  return &files_dentry;
}
int remove_file(struct dentry *) {
  files_removed++;
  return 0;
}
struct dentry *no_file(const char *, struct dentry *, u16, struct relay_buffer *, int *) { return nullptr; }

const struct relay_callbacks test_cb = {nullptr, nullptr, nullptr, make_file, remove_file};
const struct relay_callbacks no_file_cb = {nullptr, nullptr, nullptr, no_file, nullptr};

int refuse_begin(struct relay_buffer *buf, void *, void *prev, size_t) { return prev == nullptr; }
const struct relay_callbacks refusing_cb = {refuse_begin, nullptr, nullptr, make_file, remove_file};

// Reads through the file operations into a user window.
ssize_t read_file(struct relay_buffer *buf, char __user *to, size_t n) {
  struct file f = {};
  f.private_data = buf;
  f.f_mode = FM_READ;
  loff_t pos = 0;
  return relay_file_operations.read(&f, to, n, &pos);
}

void fill(char *p, char c, size_t n) { memset(p, c, n); }

} // namespace

static void t_relay_open_refusals(struct ktest *t) {
  KT_EXPECT_EQ(t, relay_open("r", nullptr, 64, 0, &test_cb, nullptr), (struct relay_channel *)nullptr);
  KT_EXPECT_EQ(t, relay_open("r", nullptr, 0, 4, &test_cb, nullptr), (struct relay_channel *)nullptr);
  KT_EXPECT_EQ(t, relay_open("r", nullptr, 0x10000, 0x10000, &test_cb, nullptr), (struct relay_channel *)nullptr);
  KT_EXPECT_EQ(t, relay_open(nullptr, nullptr, 64, 4, &no_file_cb, nullptr), (struct relay_channel *)nullptr);
}

static void t_relay_padding_and_read(struct ktest *t) {
  const unsigned long ua = 0x31000000;
  ktest_user_window w(t, ua);
  if (!w) return;
  files_made = files_removed = 0;
  struct relay_channel *chan = relay_open("trace", nullptr, 64, 4, &test_cb, nullptr);
  KT_ASSERT_TRUE(t, chan != nullptr);
  KT_EXPECT_EQ(t, files_made, 1);
  KT_EXPECT_STREQ(t, last_name, "trace0");
  KT_EXPECT_EQ(t, chan->total_size, 4096u);
  struct relay_buffer *buf = chan->buffers[0];
  char rec[65];
  fill(rec, 'a', 40);
  relay_write(chan, rec, 40);
  fill(rec, 'b', 30);
  relay_write(chan, rec, 30);  // does not fit: 24 bytes of padding, then the next sub-buffer
  KT_EXPECT_EQ(t, buf->produced, 1u);
  KT_EXPECT_EQ(t, buf->subbuf_padding[0], 24u);
  KT_EXPECT_EQ(t, buf->write_offset, 30u);
  KT_EXPECT_EQ(t, files_inode.i_size, 40);
  fill(rec, 'c', 64);
  relay_write(chan, rec, 64);  // exactly a sub-buffer: fits
  KT_EXPECT_EQ(t, buf->produced, 2u);
  KT_EXPECT_EQ(t, buf->subbuf_padding[1], 34u);
  relay_write(chan, rec, 65);  // one byte too many: dropped
  KT_EXPECT_EQ(t, chan->oversize_len, 65u);
  relay_flush(chan);  // the 64 bytes become readable
  KT_EXPECT_EQ(t, buf->produced, 3u);
  // The reader gets the data without the padding.
  char *k = &w.obj<char>(0);
  KT_EXPECT_EQ(t, read_file(buf, (char __user *)ua, 1000), 134);
  KT_EXPECT_EQ(t, k[39], 'a');
  KT_EXPECT_EQ(t, k[40], 'b');
  KT_EXPECT_EQ(t, k[69], 'b');
  KT_EXPECT_EQ(t, k[70], 'c');
  KT_EXPECT_EQ(t, k[133], 'c');
  KT_EXPECT_EQ(t, read_file(buf, (char __user *)ua, 1000), 0);
  KT_EXPECT_EQ(t, buf->consumed, 3u);
  KT_EXPECT_EQ(t, read_file(buf, (char __user *)ua, 0), 0);
  static ktest_capture_buffer<1024> cap;
  cap.start();
  relay_close(chan);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("relay: one or more items not logged [item size (65) > sub-buffer size (64)]"));
  KT_EXPECT_EQ(t, files_removed, 1);
}

static void t_relay_mmap_checks(struct ktest *t) {
  struct relay_channel *chan = relay_open("m", nullptr, 1024, 8, &test_cb, nullptr);
  KT_ASSERT_TRUE(t, chan != nullptr);
  struct file f = {};
  struct vm_area_struct area = {};
  area.start = 0x40000000;
  area.end = area.start + 4096;
  KT_EXPECT_EQ(t, relay_file_operations.mmap(&f, &area), -EBADF);  // no buffer
  f.private_data = chan->buffers[0];
  KT_EXPECT_EQ(t, relay_file_operations.mmap(&f, &area), -EINVAL);  // not the whole buffer
  area.end = area.start + 8192;
  KT_EXPECT_EQ(t, relay_file_operations.mmap(&f, &area), 0);
  KT_EXPECT_TRUE(t, area.flags & VM_DONTEXPAND);
  // Faults serve the buffer's pages, and nothing past them.
  struct fault_desc desc = {};
  desc.area = &area;
  desc.file_index = 1;
  KT_ASSERT_EQ(t, area.ops->fault(&desc), 0u);
  KT_EXPECT_EQ(t, desc.page, chan->buffers[0]->backing_pages[1]);
  put_page(desc.page);
  desc.file_index = 2;
  KT_EXPECT_EQ(t, area.ops->fault(&desc), VM_FAULT_BUS_ERROR);
  relay_close(chan);
}

// Splicing lends the pages; the last piece before the padding carries it,
// so giving the slots back consumes the whole sub-buffer.
static void t_relay_splice(struct ktest *t) {
  struct pipe_info *pipe = alloc_pipe_info();
  KT_ASSERT_TRUE(t, pipe != nullptr);
  pipe->readers = 1;
  struct relay_channel *chan = relay_open("s", nullptr, 64, 4, &test_cb, nullptr);
  KT_ASSERT_TRUE(t, chan != nullptr);
  struct relay_buffer *buf = chan->buffers[0];
  struct file f = {};
  f.private_data = buf;
  loff_t pos = 0;
  KT_EXPECT_EQ(t, relay_file_operations.splice_read(&f, &pos, pipe, 100, SPLICE_F_NONBLOCK), -EAGAIN);
  char rec[40];
  fill(rec, 'x', 40);
  relay_write(chan, rec, 40);
  relay_write(chan, rec, 30);  // 24 bytes of padding in sub-buffer 0
  KT_EXPECT_EQ(t, relay_file_operations.splice_read(&f, &pos, pipe, 100, 0), 40);
  KT_EXPECT_EQ(t, pos, 64);  // past the padding
  KT_ASSERT_EQ(t, pipe->head - pipe->tail, 1u);
  struct pipe_slot *slot = pipe_slot_at(pipe, pipe->tail);
  KT_EXPECT_EQ(t, slot->len, 40u);
  KT_EXPECT_EQ(t, slot->private_word, 64ul);
  // The sub-buffer being written gives what was written so far, no more.
  KT_EXPECT_EQ(t, relay_file_operations.splice_read(&f, &pos, pipe, 100, 0), 30);
  KT_EXPECT_EQ(t, pos, 94);
  KT_EXPECT_EQ(t, relay_file_operations.splice_read(&f, &pos, pipe, 100, SPLICE_F_NONBLOCK), -EAGAIN);
  KT_ASSERT_EQ(t, pipe->head - pipe->tail, 2u);
  KT_EXPECT_EQ(t, buf->consumed, 0u);
  pipe_slot_release(pipe, slot);
  pipe->tail++;
  KT_EXPECT_EQ(t, buf->consumed, 1u);
  KT_EXPECT_EQ(t, buf->read_offset, 0u);
  pipe_slot_release(pipe, pipe_slot_at(pipe, pipe->tail));
  pipe->tail++;
  KT_EXPECT_EQ(t, buf->read_offset, 30u);
  free_pipe_info(pipe);
  relay_close(chan);
}

static void t_relay_refused_switch(struct ktest *t) {
  struct relay_channel *chan = relay_open("r", nullptr, 32, 2, &refusing_cb, nullptr);
  KT_ASSERT_TRUE(t, chan != nullptr);
  struct relay_buffer *buf = chan->buffers[0];
  char rec[32] = {};
  relay_write(chan, rec, 20);
  relay_write(chan, rec, 20);  // refused: writing suspended
  KT_EXPECT_EQ(t, buf->produced, 1u);
  KT_EXPECT_EQ(t, buf->write_offset, 33u);
  KT_EXPECT_EQ(t, relay_switch_subbuf(buf, 20), 0u);
  KT_EXPECT_EQ(t, buf->produced, 1u);  // not counted again
  relay_close(chan);
}

static void t_relay_reader_a_ring_behind(struct ktest *t) {
  const unsigned long ua = 0x31000000;
  ktest_user_window w(t, ua);
  if (!w) return;
  // The default begin refuses once the reader is a whole ring behind;
  // a client that always accepts overwrites the oldest data.
  static const struct relay_callbacks overwrite_cb = {
      [](struct relay_buffer *, void *, void *, size_t) { return 1; }, nullptr, nullptr, make_file, remove_file};
  struct relay_channel *chan = relay_open("r", nullptr, 16, 4, &overwrite_cb, nullptr);
  KT_ASSERT_TRUE(t, chan != nullptr);
  struct relay_buffer *buf = chan->buffers[0];
  char rec[16];
  for (char c = 'a'; c <= 'f'; c++) {
    fill(rec, c, 16);
    relay_write(chan, rec, 16);
  }
  relay_flush(chan);
  KT_EXPECT_EQ(t, buf->produced, 6u);
  // Sub-buffers a and b were overwritten; reading starts at the oldest survivor (d).
  KT_EXPECT_EQ(t, read_file(buf, (char __user *)ua, 100), 48);
  KT_EXPECT_EQ(t, w.obj<char>(0), 'd');
  KT_EXPECT_EQ(t, w.obj<char>(47), 'f');
  relay_subbufs_consumed(chan, 0, 10);  // more than a ring: ignored
  relay_subbufs_consumed(chan, 5, 1);   // no such processor
  KT_EXPECT_EQ(t, buf->consumed, 6u);
  relay_close(chan);
}

static void t_relay_late_files(struct ktest *t) {
  files_made = 0;
  struct relay_channel *chan = relay_open(nullptr, nullptr, 64, 2, &test_cb, nullptr);
  KT_ASSERT_TRUE(t, chan != nullptr);
  KT_EXPECT_EQ(t, files_made, 1);  // asked once, only for the global flag
  struct relay_buffer *buf = chan->buffers[0];
  char rec[64] = {};
  relay_write(chan, rec, 50);
  relay_flush(chan);
  KT_EXPECT_EQ(t, buf->unfiled_bytes, 50u);
  KT_EXPECT_EQ(t, relay_late_setup_files(chan, "late", nullptr), 0);
  KT_EXPECT_STREQ(t, last_name, "late0");
  KT_EXPECT_EQ(t, files_inode.i_size, 50);  // starts at what was written before
  KT_EXPECT_EQ(t, relay_late_setup_files(chan, "again", nullptr), -EEXIST);
  KT_EXPECT_EQ(t, relay_late_setup_files(nullptr, "x", nullptr), -EINVAL);
  relay_reset(chan);
  KT_EXPECT_EQ(t, buf->produced, 0u);
  KT_EXPECT_EQ(t, buf->write_offset, 0u);
  relay_close(chan);
}

static const struct ktest_case relay_cases[] = {
    KTEST_CASE(t_relay_open_refusals), KTEST_CASE(t_relay_padding_and_read), KTEST_CASE(t_relay_refused_switch), KTEST_CASE(t_relay_mmap_checks), KTEST_CASE(t_relay_splice),
    KTEST_CASE(t_relay_reader_a_ring_behind), KTEST_CASE(t_relay_late_files),
};
KTEST_SUITE(relay, relay_cases);
