// Tests of the message chains and the identifier tables: where a text is
// cut into segments and that it comes back whole, a copy that faults, and
// the identifiers of index and sequence with their wrap-around (the
// "extend" set-up boots with the widened identifiers).
#include "nolvo/kernel.h"
#include "nolvo/ipc.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/string.h"
#include "../util.h"

namespace {

constexpr unsigned long UBASE = 0x50000000;
constexpr unsigned int UPAGES = 4;
constexpr unsigned long OUT = 8192;  // where texts are copied back

int segments_of(const struct ipc_message *msg) {
  int n = 0;
  for (const struct ipc_message_segment *s = msg->next_segment; s; s = s->next_segment) n++;
  return n;
}

void t_chain_boundaries(struct ktest *t) {
  ktest_user_window win(t, UBASE, UPAGES);
  if (!win) return;
  for (unsigned int i = 0; i < OUT; i++) win.obj<u8>(i) = (u8)(i * 7 + 3);
  static const struct {
    size_t len;
    int segments;
    size_t last_segment;
  } rows[] = {
      {0, 0, 0}, {4072, 0, 0}, {4073, 1, 1}, {4072 + 4092, 1, 4092}, {4072 + 4092 + 1, 2, 1},
  };
  for (const auto &row : rows) {
    struct ipc_message *msg = ipc_message_copy_in((const void *)UBASE, row.len);
    KT_ASSERT_TRUE(t, !IS_ERR(msg));
    KT_EXPECT_EQ(t, segments_of(msg), row.segments);
    if (row.segments) {
      const struct ipc_message_segment *s = msg->next_segment;
      while (s->next_segment) s = s->next_segment;
      KT_EXPECT_EQ(t, ((const u8 *)(s + 1))[row.last_segment - 1], (u8)((row.len - 1) * 7 + 3));
    }
    // Copied back out, the text comes back whole.
    for (size_t i = 0; i < OUT; i++) win.obj<u8>(OUT + i) = 0;
    KT_EXPECT_EQ(t, ipc_message_copy_out((void *)(UBASE + OUT), msg, row.len), 0);
    bool same = true;
    for (size_t i = 0; i < row.len; i++) same &= win.obj<u8>(OUT + i) == (u8)(i * 7 + 3);
    KT_EXPECT_TRUE(t, same);
    ipc_message_free(msg);
  }
}

void t_chain_faults(struct ktest *t) {
  ktest_user_window win(t, UBASE, 1);
  if (!win) return;
  // The text runs past the mapped page: the whole chain goes, -EFAULT.
  struct ipc_message *msg = ipc_message_copy_in((const void *)UBASE, 4096 + 10);
  KT_EXPECT_EQ(t, PTR_ERR(msg), -EFAULT);
  msg = ipc_message_copy_in((const void *)UBASE, 5000 - 4096);
  KT_ASSERT_TRUE(t, !IS_ERR(msg));
  KT_EXPECT_EQ(t, ipc_message_copy_out((void *)(UBASE + 4000), msg, 904), -1);
  KT_EXPECT_EQ(t, ipc_message_copy_out((void *)(UBASE + 3000), msg, 904), 0);
  ipc_message_free(msg);
}

struct probe_object {
  struct ipc_perm_header perm;
};

void t_identifiers_wrap(struct ktest *t) {
  static struct ipc_id_table ids;
  static struct probe_object objs[3];
  ipc_table_init(&ids);
  memset(objs, 0, sizeof(objs));
  const u32 seq_limit = 0x7fffffffu >> ipc_id_shift;
  // The first object: index 0, sequence 0.
  KT_EXPECT_EQ(t, ipc_table_insert(&ids, &objs[0].perm, 100), 0);
  KT_EXPECT_EQ(t, objs[0].perm.id, 0);
  ipc_table_remove(&ids, &objs[0].perm);
  KT_EXPECT_EQ(t, ids.highest_index, -1);
  KT_EXPECT_EQ(t, ipc_table_max_index(&ids), -1);
  // The next index keeps the sequence; an index reused after the wrap takes the next.
  KT_EXPECT_EQ(t, ipc_table_insert(&ids, &objs[1].perm, 100), 1);
  KT_EXPECT_EQ(t, objs[1].perm.id, 1);
  ids.last_index = 5;  // as if the allocation had wrapped
  ids.seq_counter = (u16)(seq_limit - 2);
  ids.index_map.next_id = 0;
  KT_EXPECT_EQ(t, ipc_table_insert(&ids, &objs[2].perm, 100), 0);
  KT_EXPECT_EQ(t, objs[2].perm.seq, seq_limit - 1);
  KT_EXPECT_EQ(t, objs[2].perm.id, (int)((seq_limit - 1) << ipc_id_shift));
  KT_EXPECT_EQ(t, PTR_ERR(ipc_lookup_checked(&ids, objs[0].perm.id)), -EINVAL);
  KT_EXPECT_TRUE(t, ipc_lookup_checked(&ids, objs[2].perm.id) == &objs[2].perm);
  KT_EXPECT_TRUE(t, ipc_lookup_index(&ids, objs[0].perm.id) == &objs[2].perm);
  ipc_table_remove(&ids, &objs[2].perm);
  // At the limit the counter starts again at 0.
  ids.last_index = 5;
  ids.index_map.next_id = 0;
  KT_EXPECT_EQ(t, ipc_table_insert(&ids, &objs[0].perm, 100), 0);
  KT_EXPECT_EQ(t, objs[0].perm.seq, 0u);
  KT_EXPECT_EQ(t, objs[0].perm.id, 0);
  KT_EXPECT_EQ(t, ids.highest_index, 1);
  ipc_table_remove(&ids, &objs[1].perm);
  KT_EXPECT_EQ(t, ids.highest_index, 0);
  KT_EXPECT_EQ(t, ipc_table_max_index(&ids), 0);
  // A full table refuses before allocating.
  KT_EXPECT_EQ(t, ipc_table_insert(&ids, &objs[1].perm, 1), -ENOSPC);
  ipc_table_remove(&ids, &objs[0].perm);
  ipc_table_destroy(&ids);
}

void t_identifier_widths(struct ktest *t) {
  if (ipc_id_limit == IPC_ID_LIMIT_EXTENDED) {
    KT_EXPECT_EQ(t, ipc_id_shift, 24);
    KT_EXPECT_EQ(t, ipc_index_cycle, 4096);
    KT_EXPECT_EQ(t, 0x7fffffff >> ipc_id_shift, 127);
  } else {
    KT_EXPECT_EQ(t, ipc_id_limit, IPC_ID_LIMIT_DEFAULT);
    KT_EXPECT_EQ(t, ipc_id_shift, 15);
    KT_EXPECT_EQ(t, ipc_index_cycle, 64);
    KT_EXPECT_EQ(t, 0x7fffffff >> ipc_id_shift, 65535);
  }
}

const struct ktest_case ipc_ids_cases[] = {
    KTEST_CASE(t_chain_boundaries),
    KTEST_CASE(t_chain_faults),
    KTEST_CASE(t_identifiers_wrap),
    KTEST_CASE(t_identifier_widths),
};

} // namespace

KTEST_SUITE(ipc_ids, ipc_ids_cases);
KTEST_CONFIG(ipc_ids, "extend", "", "ipcmni_extend");
