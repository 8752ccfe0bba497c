// The "net/core" settings: the core's global tunables (the values belong to
// the code that uses them; this file only exposes them) and the
// per-namespace listen backlog limit "somaxconn".
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/qdisc.h"
#include "net/sock.h"
#include "nolvo/bpf_core.h"
#include "nolvo/busy_poll.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/mutex.h"
#include "nolvo/random.h"
#include "nolvo/ratelimit.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"

// Builds two tables of "net/core" files and registers them at boot: one of global values for the
// initial namespace, and one holding somaxconn, which the per-namespace hooks register for each
// network namespace. Plain values go straight through the generic proc handlers. Settings that
// need a permission check, a recomputation or a text form have small handlers here, several of
// which pass the generic handler a stack copy of the table entry aimed at a local value. The
// scaling key and the choice of namespace to inherit device settings from are also served here.
extern int sysctl_tstamp_allow_data;

// "busy_poll": how long select, poll and epoll spin on a network queue.
unsigned int sysctl_net_busy_poll = 0;

namespace {

// Settings no other code reads yet: stored for the code that will.
int sysctl_net_warnings;
// 0 is the default, 1 stands for "initns" and 2 for "none"; the boot option and the file of the
// same name both set it, the file within 0 to 2.
int sysctl_fb_tunnels_only_for_init_net;

// The 52-byte receive-side-scaling key, drawn once from the random pool.
u8 netdev_rss_key[52];

// "fb_tunnels=initns" or "fb_tunnels=none".
int __init fb_tunnels_setup(char *str) {
  if (!str) return 0;
  // Only the prefix is compared, so "initns" followed by more text matches too. An unknown word
  // leaves the setting at 0 yet still counts as handled, because 1 is returned.
  if (!strncmp(str, "initns", 6)) sysctl_fb_tunnels_only_for_init_net = 1;
  else if (!strncmp(str, "none", 4)) sysctl_fb_tunnels_only_for_init_net = 2;
  return 1;
}
__setup("fb_tunnels=", fb_tunnels_setup);

} // namespace

int sysctl_devconf_inherit_init_net;
// "max_skb_frags": the page fragments TCP puts in one buffer.
int sysctl_max_skb_frags = 17;

// Null tells the caller there is no namespace to copy from. Mode 0 depends on the caller: init_net
// when zero_copies is set, otherwise null. Mode 2 has no case of its own and lands in the default,
// so it gives null whatever zero_copies says.
struct net_namespace *devconf_inherit_source(bool zero_copies) {
  switch (READ_ONCE(sysctl_devconf_inherit_init_net)) {
  case 0: return zero_copies ? &init_net : nullptr;
  case 1: return &init_net;
  case 3: return current_net();
  default: return nullptr;
  }
}

// The key is drawn on the first call and kept, so later callers get the same bytes. At most 52
// bytes are written: a len of 40 gets the first 40, while a len of 64 gets 52 and leaves the last
// 12 bytes of the buffer untouched.
void netdev_rss_key_fill(void *buffer, size_t len) {
  static bool made;
  if (!made) {
    get_random_bytes(netdev_rss_key, sizeof(netdev_rss_key));
    made = true;
  }
  memcpy(buffer, netdev_rss_key, len < sizeof(netdev_rss_key) ? len : sizeof(netdev_rss_key));
}

namespace {

// Limits for the tables below, which hold their addresses, so they must outlive every read or
// write of a setting. The int handlers read them as int; the long handler needs a long, hence the
// separate long_one.
int min_sndbuf = 4480, min_rcvbuf = 2240, zero = 0, one = 1, two = 2, three = 3, max_frags = 17;
long long_one = 1;
DEFINE_MUTEX(dev_weight_setting_mutex);

// Serves the weight and both bias entries. The mutex spans the store and dev_weights_update, so
// two writers cannot interleave one's new value with the other's recomputation. Reads and failed
// writes skip the update.
int weight_setting(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  mutex_lock(&dev_weight_setting_mutex);
  int ret = proc_dointvec(entry, write, buffer, lenp, ppos);
  if (!ret && write) dev_weights_update();
  mutex_unlock(&dev_weight_setting_mutex);
  return ret;
}

// The on/off switch of high-order page fragments: 0 or 1.
int high_order_setting(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  // The table entry has no data pointer, so the handler works on this local int through a copy of
  // the entry. The real flag changes only after a write has parsed and passed the 0 to 1 range.
  int value = READ_ONCE(net_high_order_alloc_disable) ? 1 : 0;
  struct sysctl_table copy = *entry;
  copy.data = &value;
  copy.maxlen = sizeof(value);
  copy.extra1 = &zero;
  copy.extra2 = &one;
  int ret = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
  if (write && !ret) WRITE_ONCE(net_high_order_alloc_disable, value != 0);
  return ret;
}

int rss_key_setting(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  // Exact fit for the key as text: 52 bytes give 104 hex digits, 51 colons and a terminating zero,
  // 156 in all. A longer key needs a larger buffer here.
  char text[156];
  u8 key[52];
  netdev_rss_key_fill(key, sizeof(key));
  static const char hex[] = "0123456789abcdef";
  char *p = text;
  for (unsigned int i = 0; i < sizeof(key); i++) {
    if (i) *p++ = ':';
    *p++ = hex[key[i] >> 4];
    *p++ = hex[key[i] & 15];
  }
  *p = 0;
  // The table row has a maxlen of 0 and points at the raw key, so both are replaced by the text
  // and its size. The string handler therefore never touches the key itself.
  struct sysctl_table fake = *entry;
  fake.data = text;
  fake.maxlen = sizeof(text);
  return proc_dostring(&fake, write, buffer, lenp, ppos);
}

// Anyone may read, but a write needs CAP_SYS_ADMIN. The new value is parsed into a local and
// stored only once every check has passed, so a refused write leaves the old setting in place.
int jit_enable_setting(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  int value = *(int *)entry->data;
  struct sysctl_table copy = *entry;
  copy.data = &value;
  int ret = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
  if (write && !ret) {
    // The table's range lets 2 through to this point, where it is refused with -EPERM; 0 and 1 are
    // the values a write can store.
    if (value > 1) return -EPERM;
    *(int *)entry->data = value;
  }
  return ret;
}

// Reads need the capability as well as writes, on top of the 0600 file mode.
int admin_int_setting(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  return proc_dointvec_minmax(entry, write, buffer, lenp, ppos);
}

// Same gate for values of long size; the table entry must then have a maxlen of sizeof(long) and
// limits that are longs.
int admin_long_setting(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  return proc_doulongvec_minmax(entry, write, buffer, lenp, ppos);
}

int default_qdisc_setting(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  char name[16];
  // Fetched before the string handler runs, so a read prints the current name. On a write the
  // handler overwrites this local copy, and qdisc_default_set then decides whether to accept it;
  // its error goes back to the writer.
  qdisc_default_name_get(name, sizeof(name));
  struct sysctl_table fake = *entry;
  fake.data = name;
  fake.maxlen = sizeof(name);
  int ret = proc_dostring(&fake, write, buffer, lenp, ppos);
  if (write && !ret) ret = qdisc_default_set(name);
  return ret;
}

// Each row gives the file name, data, size, mode and handler, and ends with the lower and upper
// limit; a null limit leaves that side open. Rows with null data rely on a handler that supplies
// its own. message_cost is given in seconds and stored in jiffies. The empty row ends the table
// and must stay last.
struct sysctl_table net_core_table[] = {
    {"wmem_max", &sysctl_wmem_max, 4, 0644, nullptr, proc_dointvec_minmax, nullptr, &min_sndbuf, nullptr},
    {"rmem_max", &sysctl_rmem_max, 4, 0644, nullptr, proc_dointvec_minmax, nullptr, &min_rcvbuf, nullptr},
    {"wmem_default", &sysctl_wmem_default, 4, 0644, nullptr, proc_dointvec_minmax, nullptr, &min_sndbuf, nullptr},
    {"rmem_default", &sysctl_rmem_default, 4, 0644, nullptr, proc_dointvec_minmax, nullptr, &min_rcvbuf, nullptr},
    {"dev_weight", &weight_p, 4, 0644, nullptr, weight_setting, nullptr, nullptr, nullptr},
    {"dev_weight_rx_bias", &dev_weight_rx_bias, 4, 0644, nullptr, weight_setting, nullptr, nullptr, nullptr},
    {"dev_weight_tx_bias", &dev_weight_tx_bias, 4, 0644, nullptr, weight_setting, nullptr, nullptr, nullptr},
    {"netdev_max_backlog", &netdev_max_backlog, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"netdev_rss_key", netdev_rss_key, 0, 0444, nullptr, rss_key_setting, nullptr, nullptr, nullptr},
    {"bpf_jit_enable", &bpf_jit_enable, 4, 0644, nullptr, jit_enable_setting, nullptr, &zero, &two},
    {"bpf_jit_harden", &bpf_jit_harden, 4, 0600, nullptr, admin_int_setting, nullptr, &zero, &two},
    {"bpf_jit_kallsyms", &bpf_jit_kallsyms, 4, 0600, nullptr, admin_int_setting, nullptr, &zero, &one},
    {"bpf_jit_limit", &bpf_jit_limit, sizeof(long), 0600, nullptr, admin_long_setting, nullptr, &long_one,
     &bpf_jit_limit_max},
    {"netdev_tstamp_prequeue", &netdev_tstamp_prequeue, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"message_cost", &net_ratelimit_state.interval, 4, 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"message_burst", &net_ratelimit_state.burst, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"optmem_max", &sysctl_optmem_max, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tstamp_allow_data", &sysctl_tstamp_allow_data, 4, 0644, nullptr, proc_dointvec_minmax, nullptr, &zero, &one},
    {"busy_poll", &sysctl_net_busy_poll, 4, 0644, nullptr, proc_dointvec_minmax, nullptr, &zero, nullptr},
    {"busy_read", &sysctl_net_busy_read, 4, 0644, nullptr, proc_dointvec_minmax, nullptr, &zero, nullptr},
    {"default_qdisc", nullptr, 16, 0644, nullptr, default_qdisc_setting, nullptr, nullptr, nullptr},
    {"netdev_budget", &netdev_budget, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"warnings", &sysctl_net_warnings, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_skb_frags", &sysctl_max_skb_frags, 4, 0644, nullptr, proc_dointvec_minmax, nullptr, &one, &max_frags},
    {"netdev_budget_usecs", &netdev_budget_usecs, 4, 0644, nullptr, proc_dointvec_minmax, nullptr, &zero, nullptr},
    {"fb_tunnels_only_for_init_net", &sysctl_fb_tunnels_only_for_init_net, 4, 0644, nullptr, proc_dointvec_minmax,
     nullptr, &zero, &two},
    {"devconf_inherit_init_net", &sysctl_devconf_inherit_init_net, 4, 0644, nullptr, proc_dointvec_minmax, nullptr,
     &zero, &three},
    {"high_order_alloc_disable", nullptr, 4, 0644, nullptr, high_order_setting, nullptr, nullptr, nullptr},
    {"gro_normal_batch", &gro_normal_batch, 4, 0644, nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {},
};

// Used as it stands by the initial namespace and as a template by the others. somaxconn must stay
// in row 0, because sysctl_core_net_init patches tbl[0].
struct sysctl_table netns_core_table[] = {
    {"somaxconn", &init_net.sysctl_somaxconn, 4, 0644, nullptr, proc_dointvec_minmax, nullptr, &zero, nullptr},
    {},
};

// What a namespace registered: its header and, outside the initial namespace, its copy of the table.
struct core_net_state {
  struct sysctl_table_header *header;
  struct sysctl_table *copy;
};
// Filled in through the .id pointer when sysctl_core_ops is registered; core_state works only
// after that.
unsigned int core_net_id;

struct core_net_state *core_state(struct net_namespace *net) {
  return (struct core_net_state *)net->gen->ptr[core_net_id];
}

// Other namespaces need their own table because the data pointer differs for each. Clearing the
// first name turns that row into the end marker, so the table registers with no files in it.
int sysctl_core_net_init(struct net_namespace *net) {
  struct core_net_state *st = core_state(net);
  struct sysctl_table *tbl = netns_core_table;
  if (net != &init_net) {
    tbl = (struct sysctl_table *)kmemdup(netns_core_table, sizeof(netns_core_table), GFP_KERNEL);
    if (!tbl) return -ENOMEM;
    tbl[0].data = &net->sysctl_somaxconn;
    // Only namespaces of the initial user namespace show the file.
    if (net->user_ns != &init_user_ns) tbl[0].name = nullptr;
    st->copy = tbl;
  }
  st->header = register_net_sysctl(net, "net/core", tbl);
  if (!st->header) {
    // In the initial namespace tbl is the static table and was never stored in copy, so it is not
    // freed here.
    kfree(st->copy);
    st->copy = nullptr;
    return -ENOMEM;
  }
  return 0;
}

void sysctl_core_net_exit(struct net_namespace *net) {
  struct core_net_state *st = core_state(net);
  // Unregister first: the registered header still refers to the copied table until then.
  unregister_net_sysctl_table(st->header);
  kfree(st->copy);
}

struct pernet_ops_record sysctl_core_ops = {
    .list = {},
    .init = sysctl_core_net_init,
    .exit_early = nullptr,
    .exit = sysctl_core_net_exit,
    .exit_many = nullptr,
    .id = &core_net_id,
    .size = sizeof(struct core_net_state),
};

// The global table goes to init_net alone, so other namespaces do not get those files. Registering
// the ops then runs the init hook for the namespaces that already exist, and later for each new
// one.
int __init sysctl_core_init(void) {
  register_net_sysctl(&init_net, "net/core", net_core_table);
  return register_pernet_subsys(&sysctl_core_ops);
}

} // namespace

fs_initcall(sysctl_core_init);
