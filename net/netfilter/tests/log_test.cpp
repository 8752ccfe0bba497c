// Netfilter loggers: registration for one family and for all, bindings by
// code and through the net/netfilter/nf_log entries (names matched by
// prefix ignoring case, "NONE", unknown names), the log entry points and
// the line buffer's limit.
#include "net/net_namespace.h"
#include "net/netfilter.h"
#include "net/nf_log.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"

namespace {

int calls;
char last_prefix[128];
void logfn(struct net_namespace *, u8, unsigned int, const struct skbuff *, const struct net_device *,
           const struct net_device *, const struct nf_loginfo *, const char *prefix) {
  calls++;
  strscpy(last_prefix, prefix, sizeof(last_prefix));
}

char name_log[] = "nf_test_log";
char name_ulog[] = "nf_test_ulog";
struct nf_logger log_a = {name_log, NF_LOG_TYPE_LOG, logfn, nullptr};
struct nf_logger log_u = {name_ulog, NF_LOG_TYPE_ULOG, logfn, nullptr};

void t_register(struct ktest *t) {
  KT_EXPECT_EQ(t, nf_log_register(13, &log_a), -EINVAL);
  KT_EXPECT_EQ(t, nf_log_register(NFPROTO_IPV4, &log_a), 0);
  KT_EXPECT_EQ(t, nf_log_register(NFPROTO_IPV4, &log_a), -EEXIST);
  // All families: refused while one family has a logger of the type, nothing installed.
  KT_EXPECT_EQ(t, nf_log_register(NFPROTO_UNSPEC, &log_a), -EEXIST);
  KT_EXPECT_EQ(t, nf_logger_find_get(NFPROTO_IPV6, NF_LOG_TYPE_LOG), -ENOENT);
  KT_EXPECT_EQ(t, nf_logger_find_get(NFPROTO_IPV4, NF_LOG_TYPE_LOG), 0);
  nf_logger_put(NFPROTO_IPV4, NF_LOG_TYPE_LOG);
  KT_EXPECT_EQ(t, nf_log_set(&init_net, NFPROTO_UNSPEC, &log_a), -EOPNOTSUPP);
  nf_log_unregister(&log_a);
  KT_EXPECT_EQ(t, nf_log_register(NFPROTO_UNSPEC, &log_u), 0);
  KT_EXPECT_EQ(t, nf_logger_find_get(NFPROTO_INET, NF_LOG_TYPE_ULOG), 0);
  nf_logger_put(NFPROTO_INET, NF_LOG_TYPE_ULOG);
  nf_log_unregister(&log_u);
  KT_EXPECT_EQ(t, nf_logger_find_get(NFPROTO_BRIDGE, NF_LOG_TYPE_ULOG), -ENOENT);
}

// Reads or writes the family's entry of net/netfilter/nf_log.
int entry_io(int pf, bool write, char *buf, size_t len) {
  struct sysctl_table *e = &net_nf(&init_net)->nf_log_entries[pf];
  s64 pos = 0;
  size_t n = write ? strlen(buf) : len;
  int r = e->handler(e, write, buf, &n, &pos);
  if (!write && !r) buf[n] = 0;
  return r;
}

void t_bindings_and_entries(struct ktest *t) {
  KT_ASSERT_EQ(t, nf_log_register(NFPROTO_IPV4, &log_a), 0);
  char buf[80];
  KT_EXPECT_EQ(t, entry_io(NFPROTO_IPV4, false, buf, sizeof(buf)), 0);
  KT_EXPECT_STREQ(t, buf, "NONE\n");
  strscpy(buf, "NF_TEST_LOG_and_more", sizeof(buf));  // longer, any case
  KT_EXPECT_EQ(t, entry_io(NFPROTO_IPV4, true, buf, 0), 0);
  KT_EXPECT_EQ(t, entry_io(NFPROTO_IPV4, false, buf, sizeof(buf)), 0);
  KT_EXPECT_STREQ(t, buf, "nf_test_log\n");
  strscpy(buf, "nosuch", sizeof(buf));
  KT_EXPECT_EQ(t, entry_io(NFPROTO_IPV4, true, buf, 0), -ENOENT);
  strscpy(buf, "nf_test_log", sizeof(buf));
  KT_EXPECT_EQ(t, entry_io(NFPROTO_IPV6, true, buf, 0), -ENOENT);  // not registered for IPv6

  // Logging through the binding and through a type.
  calls = 0;
  nf_log_packet(&init_net, NFPROTO_IPV4, 1, nullptr, nullptr, nullptr, nullptr, "p%d ", 7);
  KT_EXPECT_EQ(t, calls, 1);
  KT_EXPECT_STREQ(t, last_prefix, "p7 ");
  struct nf_loginfo ulog = {};
  ulog.type = NF_LOG_TYPE_ULOG;
  nf_log_packet(&init_net, NFPROTO_IPV4, 1, nullptr, nullptr, nullptr, &ulog, "x");
  KT_EXPECT_EQ(t, calls, 1);  // no user-log logger registered
  nf_log_trace(&init_net, NFPROTO_IPV4, 1, nullptr, nullptr, nullptr, &ulog, "t");
  KT_EXPECT_EQ(t, calls, 2);  // traces always use the binding

  strscpy(buf, "NONE", sizeof(buf));
  KT_EXPECT_EQ(t, entry_io(NFPROTO_IPV4, true, buf, 0), 0);
  KT_EXPECT_EQ(t, entry_io(NFPROTO_IPV4, false, buf, sizeof(buf)), 0);
  KT_EXPECT_STREQ(t, buf, "NONE\n");
  // nf_log_set binds only an unbound family.
  KT_EXPECT_EQ(t, nf_log_set(&init_net, NFPROTO_IPV4, &log_a), 0);
  KT_EXPECT_EQ(t, nf_log_set(&init_net, NFPROTO_IPV4, &log_u), 0);
  KT_EXPECT_TRUE(t, net_nf(&init_net)->nf_loggers[NFPROTO_IPV4] == &log_a);
  KT_EXPECT_EQ(t, nf_log_bind_pf(&init_net, NFPROTO_IPV4, &log_u), -ENOENT);
  KT_EXPECT_EQ(t, nf_log_bind_pf(&init_net, 20, &log_a), -EINVAL);
  nf_log_unset(&init_net, &log_a);
  KT_EXPECT_TRUE(t, net_nf(&init_net)->nf_loggers[NFPROTO_IPV4] == nullptr);
  nf_log_unregister(&log_a);
}

void t_line_buffer(struct ktest *t) {
  struct nf_log_buf *m = nf_log_buf_open();
  KT_ASSERT_TRUE(t, m != nullptr);
  char chunk[101];
  memset(chunk, 'x', 100);
  chunk[100] = 0;
  int ok = 0;
  for (int i = 0; i < 10; i++) ok += nf_log_buf_add(m, "%s", chunk) == 0;
  KT_EXPECT_EQ(t, ok, 10);  // 1000 characters fit
  KT_EXPECT_EQ(t, nf_log_buf_add(m, "%s", chunk), -1);  // 1100 do not
  KT_EXPECT_EQ(t, *(unsigned int *)(void *)m, 1019u);
  KT_EXPECT_EQ(t, nf_log_buf_add(m, "y"), -1);
  nf_log_buf_close(m);
}

const struct ktest_case nf_log_cases[] = {
    KTEST_CASE(t_register),
    KTEST_CASE(t_bindings_and_entries),
    KTEST_CASE(t_line_buffer),
};
KTEST_SUITE(nf_log, nf_log_cases);

} // namespace
