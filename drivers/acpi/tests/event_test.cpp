// ACPI events on pc with both test SSDTs: the "acpi_event" family's message
// as a socket in its group receives it (truncated texts, the low byte of
// the type), the notifier chain and its veto, the table handler's answers,
// and the generic event devices' methods run by their interrupts.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_event.h"
#include "nolvo/errno.h"
#include "nolvo/delay.h"
#include "nolvo/irqdesc.h"
#include "nolvo/file.h"
#include "nolvo/ktest.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/umh.h"
#include "nolvo/platform_device.h"
#include "nolvo/notifier.h"
#include "nolvo/string.h"
#include "net/genetlink.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/socket.h"

namespace {

struct socket *group_socket() {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s)) return nullptr;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  int group = (int)acpi_event_genl_family.mcgrp_offset;
  struct sockopt_value v = {};
  v.kernel = &group;
  v.is_kernel = true;
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a)) ||
      s->ops->setsockopt(s, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, v, sizeof(group))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

int recv_one(struct socket *s, void *buf, size_t len) {
  struct sockaddr_storage name = {};
  struct sock_msg m = {};
  m.name = &name;
  struct kvec v = {buf, len};
  return kernel_recvmsg(s, &m, &v, 1, len, MSG_DONTWAIT);
}

struct acpi_bus_event seen;
int seen_calls;
int veto;
int listener(struct notifier_block *, unsigned long, void *data) {
  seen = *(struct acpi_bus_event *)data;
  seen_calls++;
  return veto ? NOTIFY_BAD : NOTIFY_DONE;
}
struct notifier_block listener_nb = {listener, nullptr, 0};

} // namespace

// One message per event to the group: the generic header (command 1,
// version 1) and attribute 1 of 44 bytes, texts cut and zero-ended.
static void t_netlink_event(struct ktest *t) {
  KT_ASSERT_GE(t, acpi_event_genl_family.id, 16);
  struct socket *s = group_socket();
  KT_ASSERT_TRUE(t, s != nullptr);
  KT_EXPECT_EQ(t, acpi_bus_generate_netlink_event("a_device_class_over_20", "ABCDEFGHIJKLMNOPQRST", (u8)0x1ff,
                                                  0x12345678u),
               0);
  static u8 in[256] __aligned(4);
  int n = recv_one(s, in, sizeof(in));
  KT_ASSERT_EQ(t, n, (int)(NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + 44));
  const struct nlmsg_header *h = (const struct nlmsg_header *)in;
  KT_EXPECT_EQ(t, h->type, (u16)acpi_event_genl_family.id);
  const struct genlmsghdr *g = (const struct genlmsghdr *)(in + NLMSG_HDRLEN);
  KT_EXPECT_EQ(t, g->cmd, 1);
  KT_EXPECT_EQ(t, g->version, 1);
  const struct nlattr *a = (const struct nlattr *)(in + NLMSG_HDRLEN + GENL_HDRLEN);
  KT_EXPECT_EQ(t, a->type, 1);
  KT_EXPECT_EQ(t, a->len, NLA_HDRLEN + 44);
  const struct acpi_genl_event *e = (const struct acpi_genl_event *)nla_data(a);
  KT_EXPECT_STREQ(t, e->device_class, "a_device_class_over");
  KT_EXPECT_STREQ(t, e->bus_id, "ABCDEFGHIJKLMN");
  KT_EXPECT_EQ(t, e->pad, 0);
  KT_EXPECT_EQ(t, e->type, 0xffu);
  KT_EXPECT_EQ(t, e->data, 0x12345678u);
  // The sequence number grows per message.
  u32 seq = h->seq;
  KT_EXPECT_EQ(t, acpi_bus_generate_netlink_event("ac_adapter", "ACPI0003:00", 0x80, 1), 0);
  n = recv_one(s, in, sizeof(in));
  KT_EXPECT_GT(t, n, 0);
  KT_EXPECT_EQ(t, h->seq, seq + 1);
  KT_EXPECT_LT(t, recv_one(s, in, sizeof(in)), 0);
  sock_release(s);
}

// The chain passes the device's class and bus id; a veto gives -EINVAL.
static void t_notifier_chain(struct ktest *t) {
  acpi_handle h;
  struct acpi_device *adev;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.PCI0", &h), AE_OK);
  KT_ASSERT_EQ(t, acpi_bus_get_device(h, &adev), 0);
  KT_ASSERT_EQ(t, register_acpi_notifier(&listener_nb), 0);
  seen_calls = 0;
  veto = 0;
  KT_EXPECT_EQ(t, acpi_notifier_call_chain(adev, 0x81, 7), 0);
  KT_EXPECT_EQ(t, seen_calls, 1);
  KT_EXPECT_STREQ(t, seen.device_class, "pci_bridge");
  KT_EXPECT_STREQ(t, seen.bus_id, "PCI0");
  KT_EXPECT_EQ(t, seen.type * 100 + seen.data, 0x81u * 100 + 7);
  veto = 1;
  KT_EXPECT_EQ(t, acpi_notifier_call_chain(adev, 0x81, 7), -EINVAL);
  KT_EXPECT_EQ(t, unregister_acpi_notifier(&listener_nb), 0);
  KT_EXPECT_EQ(t, acpi_notifier_call_chain(adev, 0x81, 7), 0);
  KT_EXPECT_EQ(t, seen_calls, 2);
}

// Loads, unloads and uninstalls need nothing; unknown events are refused.
static void t_table_handler(struct ktest *t) {
  const struct {
    u32 event;
    acpi_status want;
  } cases[] = {{ACPI_TABLE_EVENT_LOAD, AE_OK}, {ACPI_TABLE_EVENT_UNLOAD, AE_OK},
               {ACPI_TABLE_EVENT_UNINSTALL, AE_OK}, {4, AE_BAD_PARAMETER}};
  for (const auto &c : cases) KT_EXPECT_EQ(t, acpi_sysfs_table_handler(c.event, nullptr, nullptr), c.want);
  struct acpi_table_header *dsdt;
  KT_ASSERT_EQ(t, acpi_get_table("DSDT", 0, &dsdt), AE_OK);
  KT_EXPECT_EQ(t, acpi_sysfs_table_handler(ACPI_TABLE_EVENT_INSTALL, dsdt, nullptr), AE_OK);
  acpi_put_table(dsdt);
  // Table positions end with the array.
  struct acpi_table_header *th;
  u32 i = 0;
  while (acpi_get_table_by_index(i, &th) == AE_OK) {
    acpi_put_table(th);
    i++;
  }
  KT_EXPECT_EQ(t, i, acpi_table_count);
  KT_EXPECT_EQ(t, acpi_get_table_by_index(i, &th), AE_BAD_PARAMETER);
  KT_EXPECT_TRUE(t, th == nullptr);
}

int acpi_gsi_to_irq(u32 gsi, unsigned int *irq);

namespace {
struct acpi_device *adev_at(const char *path) {
  acpi_handle h;
  struct acpi_device *adev;
  if (acpi_get_handle(nullptr, path, &h) || acpi_bus_get_device(h, &adev)) return nullptr;
  return adev;
}

u64 named(const char *path) {
  u64 v = ~0ull;
  acpi_evaluate_integer(nullptr, path, nullptr, &v);
  return v;
}

// Fires the interrupt of a GSI and waits (up to 5 s, a guard only) for
// the named counter to move.
bool fire_and_wait(u32 gsi, const char *counter) {
  unsigned int irq;
  if (acpi_gsi_to_irq(gsi, &irq) < 0) return false;
  u64 before = named(counter);
  unsigned long flags;
  local_irq_save(flags);
  generic_handle_irq(irq);
  local_irq_restore(flags);
  for (int i = 0; i < 500 && named(counter) == before; i++) msleep(10);
  return named(counter) == before + 1;
}
} // namespace

namespace {
int match_fwnode(struct device *dev, const void *data) { return dev->fwnode == data; }
} // namespace

// A generic event device runs _Exx for its GSI when that exists, else
// _EVT, with the GSI as argument; the scan made the platform devices that
// "acpi-ged" binds.
static void t_generic_event_device(struct ktest *t) {
  struct acpi_device *g0 = adev_at("\\_SB.GED0"), *g1 = adev_at("\\_SB.GED1");
  KT_ASSERT_TRUE(t, g0 && g1);
  struct device *d0 = bus_find_device(&platform_bus_type, nullptr, &g0->fwnode, match_fwnode);
  struct device *d1 = bus_find_device(&platform_bus_type, nullptr, &g1->fwnode, match_fwnode);
  KT_ASSERT_TRUE(t, d0 && d1);
  KT_EXPECT_TRUE(t, d0->driver && !strcmp(d0->driver->name, "acpi-ged"));
  KT_EXPECT_TRUE(t, d1->driver != nullptr);
  KT_EXPECT_TRUE(t, fire_and_wait(7, "\\_SB.GED0.ECNT"));
  KT_EXPECT_EQ(t, named("\\_SB.GED0.EARG"), 7u);
  KT_EXPECT_EQ(t, named("\\_SB.GED0.VCNT"), 0u);
  KT_EXPECT_TRUE(t, fire_and_wait(3, "\\_SB.GED1.VCNT"));
  KT_EXPECT_EQ(t, named("\\_SB.GED1.VARG"), 3u);
  put_device(d0);
  put_device(d1);
}

static const struct ktest_case acpi_events_cases[] = {
    KTEST_CASE(t_netlink_event),
    KTEST_CASE(t_notifier_chain),
    KTEST_CASE(t_table_handler),
    KTEST_CASE(t_generic_event_device),
};
KTEST_SUITE_CONFIGURED(acpi_events, acpi_events_cases);
KTEST_CONFIG(acpi_events, "pc", "-acpitable file=@BUILD@/acpi-test-ssdt.aml -acpitable file=@BUILD@/acpi-props-ssdt.aml", "");

namespace {
// The text of a file of the root (empty when it does not exist).
const char *file_text(const char *path) {
  static char text[256];
  text[0] = 0;
  struct file *f = filp_open(path, 0, 0);
  if (IS_ERR(f)) return text;
  loff_t pos = 0;
  ssize_t n = kernel_read(f, text, sizeof(text) - 1, &pos);
  text[n > 0 ? n : 0] = 0;
  fput(f);
  return text;
}

bool wait_for_file(const char *path) {
  for (int i = 0; i < 1000; i++) {  // 10 s, a guard against hanging only
    struct file *f = filp_open(path, 0, 0);
    if (!IS_ERR(f)) {
      fput(f);
      return true;
    }
    msleep(10);
  }
  return false;
}
} // namespace

// A user program in the group (/sbin/acpi-listen of the user-space test
// archive) finds the family through the controller and receives the event.
static void t_user_listener(struct ktest *t) {
  static char *argv[] = {(char *)"/sbin/acpi-listen", nullptr};
  static char *envp[] = {nullptr};
  KT_ASSERT_EQ(t, call_usermodehelper("/sbin/acpi-listen", argv, envp, UMH_WAIT_EXEC), 0);
  KT_ASSERT_TRUE(t, wait_for_file("/acpi-listen.ready"));
  KT_EXPECT_EQ(t, acpi_bus_generate_netlink_event("button/power", "PBTN", 0x80, 1), 0);
  KT_ASSERT_TRUE(t, wait_for_file("/acpi-listen.out"));
  for (int i = 0; i < 100 && !strchr(file_text("/acpi-listen.out"), '\n'); i++) msleep(10);
  KT_EXPECT_STREQ(t, file_text("/acpi-listen.out"), "event button/power PBTN 80 1 68\n");
}

static const struct ktest_case acpi_event_user_cases[] = {
    KTEST_CASE(t_user_listener),
};
KTEST_SUITE_CONFIGURED(acpi_event_user, acpi_event_user_cases);
KTEST_CONFIG(acpi_event_user, "user", "-initrd @BUILD@/user/user-tests.cpio.gz", "");
