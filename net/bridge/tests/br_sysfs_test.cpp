// The bridge's and ports' sysfs files through their show and store
// operations: value rules of the bridge files, a write restarted while the
// routing-netlink lock is taken elsewhere, whole-record brforward reads,
// port flag files with their consequences, backup_port, and the brif link
// following a port's new name.
#include "br_fixture.h"
#include "net/rtnetlink.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

namespace {

using br_test::rig;

ssize_t store(struct rig *r, const char *name, const char *text) {
  struct device_attribute_file *a = br_sysfs_bridge_attr(name);
  if (!a || !a->store) return -ENOENT;
  return a->store(&r->br_dev->dev_node, a, text, strlen(text));
}

// The file's text without its newline, into out.
void show(struct rig *r, const char *name, char *page, char *out, size_t size) {
  out[0] = 0;
  struct device_attribute_file *a = br_sysfs_bridge_attr(name);
  if (!a || !a->show) return;
  ssize_t n = a->show(&r->br_dev->dev_node, a, page);
  if (n <= 0) return;
  if (page[n - 1] == '\n') n--;
  size_t len = (size_t)n < size - 1 ? (size_t)n : size - 1;
  memcpy(out, page, len);
  out[len] = 0;
}

struct write_case {
  const char *file;
  const char *text;
  ssize_t result;     // 0: the whole length
  const char *shown;  // afterwards
};
const write_case WRITES[] = {
    {"group_fwd_mask", "0x4000", 0, "0x4000"},
    {"group_fwd_mask", "4", -EINVAL, "0x4000"},
    {"forward_delay", "abc", -EINVAL, "1500"},
    {"forward_delay", "0x3e8\n", 0, "1000"},
    {"forward_delay", "01750", 0, "1000"},
    {"hello_time", "99999", -ERANGE, "200"},
    {"priority", "0x12345", 0, "9029"},
    {"group_addr", "01:80:c2:00:00:03", -EINVAL, "01:80:c2:00:00:00"},
    {"group_addr", "01:80:c2:00:00:10", -EINVAL, "01:80:c2:00:00:00"},
    {"group_addr", "01:80:c2:00:00", -EINVAL, "01:80:c2:00:00:00"},
    {"group_addr", "01:80:C2:00:00:0E\n", 0, "01:80:c2:00:00:0e"},
    {"hash_elasticity", "7", 0, "16"},
    {"hash_max", "512", 0, "512"},
    {"multicast_query_use_ifaddr", "5", 0, "1"},
    {"no_linklocal_learn", "1", 0, "1"},
    {"nf_call_arptables", "1", 0, "1"},
    {"offload_cache_size", "64", 0, "64"},
    {"vlan_protocol", "0x88a8", 0, "0x88a8"},
    {"default_pvid", "5", 0, "5"},
    {"default_pvid", "4095", -EINVAL, "5"},
    {"bridge_id", "1", -ENOENT, "2345.020000000b01"},
};

void t_bridge_files(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brsf0", 2, false));
  char *page = (char *)__get_free_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  // brforward: whole records only; the two ports' local entries in VLANs
  // 0 and 1.
  struct sysfs_bin_attribute *bf = br_sysfs_brforward_attr();
  struct kobject *kobj = &r.br_dev->dev_node.kobj;
  KT_EXPECT_EQ(t, bf->read(nullptr, kobj, bf, page, 8, 64), (ssize_t)-EINVAL);
  KT_EXPECT_EQ(t, bf->read(nullptr, kobj, bf, page, 0, 4096), (ssize_t)64);
  KT_EXPECT_EQ(t, bf->read(nullptr, kobj, bf, page, 16, 4096), (ssize_t)48);
  KT_EXPECT_EQ(t, bf->read(nullptr, kobj, bf, page, 16, 40), (ssize_t)32);
  KT_EXPECT_EQ(t, bf->read(nullptr, kobj, bf, page, 64, 4096), (ssize_t)0);
  KT_EXPECT_EQ(t, bf->read(nullptr, kobj, bf, page, 0, 15), (ssize_t)0);
  char text[64];
  for (const write_case &c : WRITES) {
    ssize_t want = c.result ? c.result : (ssize_t)strlen(c.text);
    if (!KT_EXPECT_EQ(t, store(&r, c.file, c.text), want)) KT_FAIL(t, "%s <- %s", c.file, c.text);
    show(&r, c.file, page, text, sizeof(text));
    if (!KT_EXPECT_STREQ(t, text, c.shown)) KT_FAIL(t, "%s after %s", c.file, c.text);
  }
  KT_EXPECT_TRUE(t, r.br->options & BROPT_GROUP_ADDR_SET);
  // hash_elasticity's warning names the bridge once, at the start of its line.
  {
    ktest_capture_buffer<1024> cap;
    cap.start();
    KT_EXPECT_EQ(t, store(&r, "hash_elasticity", "3"), (ssize_t)1);
    cap.stop();
    const char *line = strstr(cap.buf, "brsf0: the hash_elasticity option has been deprecated and is always 16\n");
    KT_EXPECT_TRUE(t, line && (line == cap.buf || line[-1] == '\n'));
  }
  // With the routing-netlink lock taken the write asks for a restart.
  rtnl_lock();
  KT_EXPECT_EQ(t, store(&r, "forward_delay", "1200"), (ssize_t)-ERESTARTNOINTR);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, test_task_thread_flag(current_task, TIF_SIGPENDING));
  clear_task_thread_flag(current_task, TIF_SIGPENDING);
  show(&r, "forward_delay", page, text, sizeof(text));
  KT_EXPECT_STREQ(t, text, "1000");

  free_page((unsigned long)page);
  br_test::rig_destroy(&r);
}

void t_port_files(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brsf1", 2, true));
  struct br_port *p = br_test::rig_port(&r, 0), *q = br_test::rig_port(&r, 1);
  char *page = (char *)__get_free_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  struct brport_attribute *backup = br_sysfs_port_attr("backup_port");
  struct brport_attribute *mask = br_sysfs_port_attr("group_fwd_mask");
  struct brport_attribute *offload = br_sysfs_port_attr("offload");
  struct brport_attribute *suppress = br_sysfs_port_attr("neigh_suppress");
  struct brport_attribute *port_no = br_sysfs_port_attr("port_no");
  struct brport_attribute *flush = br_sysfs_port_attr("flush");
  KT_ASSERT_TRUE(t, backup && mask && offload && suppress && port_no && flush);
  // No backup port reads as nothing; a name sets it, a newline is dropped,
  // an unknown name is -ENOENT, empty clears it.
  KT_EXPECT_EQ(t, br_sysfs_port_show(p, backup, page), (ssize_t)0);
  char name[24];
  strscpy(name, q->dev->name, sizeof(name));
  size_t n = strlen(name);
  name[n] = '\n';
  name[n + 1] = 0;
  KT_EXPECT_EQ(t, br_sysfs_port_store(p, backup, name, n + 1), (ssize_t)(n + 1));
  KT_EXPECT_TRUE(t, p->backup_port == q);
  KT_EXPECT_EQ(t, br_sysfs_port_show(p, backup, page), (ssize_t)(n + 1));
  KT_EXPECT_EQ(t, br_sysfs_port_store(p, backup, "nosuchdev", 9), (ssize_t)-ENOENT);
  KT_EXPECT_EQ(t, br_sysfs_port_store(p, backup, "\n", 1), (ssize_t)1);
  KT_EXPECT_TRUE(t, p->backup_port == nullptr);
  // group_fwd_mask refuses bit 1.
  KT_EXPECT_EQ(t, br_sysfs_port_store(p, mask, "2", 1), (ssize_t)-EINVAL);
  KT_EXPECT_EQ(t, br_sysfs_port_store(p, mask, "0x8", 3), (ssize_t)3);
  KT_EXPECT_EQ(t, p->group_fwd_mask, 0x8);
  // Flag files carry their consequences: the flow cache and the bridge's
  // neighbour-suppression option.
  KT_EXPECT_TRUE(t, p->flow_cache_enabled);
  KT_EXPECT_EQ(t, br_sysfs_port_store(p, offload, "0", 1), (ssize_t)1);
  KT_EXPECT_FALSE(t, p->flags & BR_PORT_OFFLOAD);
  KT_EXPECT_FALSE(t, p->flow_cache_enabled);
  KT_EXPECT_EQ(t, br_sysfs_port_store(p, suppress, "1", 1), (ssize_t)1);
  KT_EXPECT_TRUE(t, r.br->options & BROPT_NEIGH_SUPPRESS);
  KT_EXPECT_EQ(t, br_sysfs_port_store(p, suppress, "x", 1), (ssize_t)-EINVAL);
  // Read-only and write-only files.
  KT_EXPECT_EQ(t, br_sysfs_port_store(p, port_no, "3", 1), (ssize_t)-EINVAL);
  KT_EXPECT_EQ(t, br_sysfs_port_show(p, flush, page), (ssize_t)-EINVAL);
  free_page((unsigned long)page);
  br_test::rig_destroy(&r);
}

void t_port_rename(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brsf2", 1, false));
  struct br_port *p = br_test::rig_port(&r, 0);
  KT_EXPECT_STREQ(t, p->sysfs_name, p->dev->name);
  rtnl_lock();
  dev_close(p->dev);
  int err = device_change_name(p->dev, "brsfport");
  rtnl_unlock();
  KT_ASSERT_EQ(t, err, 0);
  KT_EXPECT_STREQ(t, p->sysfs_name, "brsfport");
  br_test::rig_destroy(&r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_bridge_files),
    KTEST_CASE(t_port_files),
    KTEST_CASE(t_port_rename),
};

} // namespace

KTEST_SUITE(br_sysfs, cases);
