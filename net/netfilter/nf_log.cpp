// Netfilter packet loggers: the registry of back ends by family and type,
// the per-namespace bindings, the log entry points, the line buffer, and
// the /proc/net/netfilter/nf_log and net/netfilter/nf_log views.
#include "net/nf_log.h"

#include "net/net_namespace.h"
#include "nolvo/bottom_half.h"
#include "nolvo/ctype.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"

// Passes packets to replaceable logging back ends. One table holds the back ends by family and
// type, and each namespace's netns_nf holds at most one bound logger per family, set by
// nf_log_set(), nf_log_bind_pf() or a write to the family's sysctl file. Changes to both are made
// under nf_log_mutex, while nf_log_packet() and nf_log_trace() read them under RCU. Separately,
// one log line can be built with nf_log_buf_open(), nf_log_buf_add() and nf_log_buf_close(), in
// that order. The per-namespace views need the proc directory that nf_net_init() creates.
int sysctl_nf_log_all_netns;
EXPORT_SYMBOL(sysctl_nf_log_all_netns);

namespace {

constexpr int NFLOGGER_NAME_LEN = 64;
constexpr unsigned int S_SIZE = 1024 - sizeof(unsigned int);

const struct nf_logger *loggers[NFPROTO_NUMPROTO][NF_LOG_TYPE_MAX];
DEFINE_MUTEX(nf_log_mutex);

// Takes the first match in ascending order of type; callers hold nf_log_mutex. Case is ignored,
// and only as many characters as the registered name has are compared, so name may be longer.
const struct nf_logger *by_name(int pf, const char *name) {
  for (int t = 0; t < NF_LOG_TYPE_MAX; t++) {
    const struct nf_logger *l = loggers[pf][t];
    if (l && !strncasecmp(name, l->name, strlen(l->name))) return l;
  }
  return nullptr;
}

// One packet to logger l (none: nothing), its prefix formatted from fmt.
void log_to(const struct nf_logger *l, struct net_namespace *net, u8 pf, unsigned int hooknum,
            const struct skbuff *skb, const struct net_device *in, const struct net_device *out,
            const struct nf_loginfo *li, const char *fmt, va_list args) {
  if (!l) return;
  char prefix[128];
  // Text past 127 characters is cut off. The prefix lives on this stack and is gone once logfn has
  // returned.
  vsnprintf(prefix, sizeof(prefix), fmt, args);
  l->logfn(net, pf, hooknum, skb, in, out, li, prefix);
}

} // namespace

int nf_log_register(u8 pf, struct nf_logger *logger) {
  if (pf >= NFPROTO_NUMPROTO) return -EINVAL;
  int ret = 0;
  mutex_lock(&nf_log_mutex);
  if (pf == NFPROTO_UNSPEC) {
    // NFPROTO_UNSPEC claims the type in every family. All slots are checked before the first is
    // written, so a single taken one fails the call and changes nothing.
    for (int i = 0; i < NFPROTO_NUMPROTO; i++)
      if (loggers[i][logger->type]) ret = -EEXIST;
    if (!ret)
      for (int i = 0; i < NFPROTO_NUMPROTO; i++) rcu_assign_pointer(loggers[i][logger->type], logger);
  } else if (loggers[pf][logger->type]) {
    ret = -EEXIST;
  } else {
    rcu_assign_pointer(loggers[pf][logger->type], logger);
  }
  mutex_unlock(&nf_log_mutex);
  return ret;
}
EXPORT_SYMBOL(nf_log_register);

void nf_log_unregister(struct nf_logger *logger) {
  mutex_lock(&nf_log_mutex);
  for (int i = 0; i < NFPROTO_NUMPROTO; i++)
    if (loggers[i][logger->type] == logger) RCU_INIT_POINTER(loggers[i][logger->type], nullptr);
  mutex_unlock(&nf_log_mutex);
  // Waits for readers that found the logger in the table. Bindings in nf_loggers are not cleared
  // here; nf_log_unset() does that.
  synchronize_rcu();
}
EXPORT_SYMBOL(nf_log_unregister);

int nf_log_set(struct net_namespace *net, u8 pf, const struct nf_logger *logger) {
  if (pf == NFPROTO_UNSPEC || pf >= NFPROTO_NUMPROTO) return -EOPNOTSUPP;
  struct netns_nf *nf = net_nf(net);
  mutex_lock(&nf_log_mutex);
  // The first logger bound stays: a later call leaves it alone and still returns 0, whereas
  // nf_log_bind_pf() replaces it.
  if (!nf->nf_loggers[pf]) rcu_assign_pointer(nf->nf_loggers[pf], logger);
  mutex_unlock(&nf_log_mutex);
  return 0;
}
EXPORT_SYMBOL(nf_log_set);

void nf_log_unset(struct net_namespace *net, const struct nf_logger *logger) {
  struct netns_nf *nf = net_nf(net);
  mutex_lock(&nf_log_mutex);
  for (int i = 0; i < NFPROTO_NUMPROTO; i++)
    if (nf->nf_loggers[i] == logger) RCU_INIT_POINTER(nf->nf_loggers[i], nullptr);
  mutex_unlock(&nf_log_mutex);
}
EXPORT_SYMBOL(nf_log_unset);

int nf_log_bind_pf(struct net_namespace *net, u8 pf, const struct nf_logger *logger) {
  if (pf >= NFPROTO_NUMPROTO) return -EINVAL;
  mutex_lock(&nf_log_mutex);
  // A logger of that name has to be registered for the family. Check and binding share one locked
  // section, so it cannot be unregistered in between.
  if (!by_name(pf, logger->name)) {
    mutex_unlock(&nf_log_mutex);
    return -ENOENT;
  }
  rcu_assign_pointer(net_nf(net)->nf_loggers[pf], logger);
  mutex_unlock(&nf_log_mutex);
  return 0;
}
EXPORT_SYMBOL(nf_log_bind_pf);

void nf_log_unbind_pf(struct net_namespace *net, u8 pf) {
  if (pf >= NFPROTO_NUMPROTO) return;
  mutex_lock(&nf_log_mutex);
  RCU_INIT_POINTER(net_nf(net)->nf_loggers[pf], nullptr);
  mutex_unlock(&nf_log_mutex);
}
EXPORT_SYMBOL(nf_log_unbind_pf);

void nf_logger_request_module(int pf, u8 type) {
  // pf and type index the table directly, so the caller must pass values in range;
  // nf_logger_find_get() checks them first.
  if (!loggers[pf][type]) request_module("nf-logger-%u-%u", (unsigned int)pf, (unsigned int)type);
}
EXPORT_SYMBOL(nf_logger_request_module);

int nf_logger_find_get(int pf, u8 type) {
  if (pf == NFPROTO_INET) {
    // Both the IPv4 and the IPv6 logger are needed; if the second is missing, the reference on the
    // first is given back.
    int ret = nf_logger_find_get(NFPROTO_IPV4, type);
    if (ret < 0) return ret;
    ret = nf_logger_find_get(NFPROTO_IPV6, type);
    if (ret < 0) nf_logger_put(NFPROTO_IPV4, type);
    return ret;
  }
  if (pf < 0 || pf >= NFPROTO_NUMPROTO || type >= NF_LOG_TYPE_MAX) return -ENOENT;
  // Loading a module may sleep, so it comes before the RCU section. Its outcome is not tested
  // here; the lookup below decides.
  nf_logger_request_module(pf, type);
  int ret = -ENOENT;
  rcu_read_lock();
  const struct nf_logger *l = rcu_dereference(loggers[pf][type]);
  // The read section keeps the logger valid until its module is pinned. A module that is being
  // unloaded cannot be pinned and counts as not found.
  if (l && try_module_get(l->me)) ret = 0;
  rcu_read_unlock();
  return ret;
}
EXPORT_SYMBOL(nf_logger_find_get);

void nf_logger_put(int pf, u8 type) {
  if (pf == NFPROTO_INET) {
    nf_logger_put(NFPROTO_IPV4, type);
    nf_logger_put(NFPROTO_IPV6, type);
    return;
  }
  if (pf < 0 || pf >= NFPROTO_NUMPROTO || type >= NF_LOG_TYPE_MAX) return;
  const struct nf_logger *l = loggers[pf][type];
  if (WARN_ON(!l)) return;
  module_put(l->me);
}
EXPORT_SYMBOL(nf_logger_put);

void nf_log_packet(struct net_namespace *net, u8 pf, unsigned int hooknum, const struct skbuff *skb,
                   const struct net_device *in, const struct net_device *out, const struct nf_loginfo *li,
                   const char *fmt, ...) {
  if (pf >= NFPROTO_NUMPROTO) return;
  rcu_read_lock();
  // A type in range picks the logger registered for it; without li, or with a type out of range,
  // the namespace's bound logger is used. An empty slot logs nothing.
  const struct nf_logger *l = li && li->type < NF_LOG_TYPE_MAX ? rcu_dereference(loggers[pf][li->type])
                                                               : rcu_dereference(net_nf(net)->nf_loggers[pf]);
  va_list args;
  va_start(args, fmt);
  log_to(l, net, pf, hooknum, skb, in, out, li, fmt, args);
  va_end(args);
  rcu_read_unlock();
}
EXPORT_SYMBOL(nf_log_packet);

void nf_log_trace(struct net_namespace *net, u8 pf, unsigned int hooknum, const struct skbuff *skb,
                  const struct net_device *in, const struct net_device *out, const struct nf_loginfo *li,
                  const char *fmt, ...) {
  if (pf >= NFPROTO_NUMPROTO) return;
  rcu_read_lock();
  // Uses the bound logger whatever type li names.
  const struct nf_logger *l = rcu_dereference(net_nf(net)->nf_loggers[pf]);
  va_list args;
  va_start(args, fmt);
  log_to(l, net, pf, hooknum, skb, in, out, li, fmt, args);
  va_end(args);
  rcu_read_unlock();
}
EXPORT_SYMBOL(nf_log_trace);

// ---- the line buffer ------------------------------------------------------------------------------------

struct nf_log_buf {
  unsigned int count;
  char buf[S_SIZE];
};
static_assert(sizeof(struct nf_log_buf) == 1024);

namespace {
struct nf_log_buf emergency;
bool emergency_busy;
} // namespace

struct nf_log_buf *nf_log_buf_open(void) {
  struct nf_log_buf *m = (struct nf_log_buf *)kmalloc(sizeof(*m), GFP_ATOMIC);
  if (!m) {
    // Bottom halves go off before the wait: a softirq that needed the buffer would otherwise spin
    // forever on the owner it interrupted on this CPU. They stay off until nf_log_buf_close(), so
    // an opened buffer must always be closed.
    local_bh_disable();
    while (__atomic_exchange_n(&emergency_busy, true, __ATOMIC_ACQUIRE)) cpu_relax();
    m = &emergency;
  }
  m->count = 0;
  return m;
}
EXPORT_SYMBOL(nf_log_buf_open);

int nf_log_buf_add(struct nf_log_buf *m, const char *f, ...) {
  if (m->count < S_SIZE - 1) {
    va_list args;
    va_start(args, f);
    int len = vsnprintf(m->buf + m->count, S_SIZE - m->count, f, args);
    va_end(args);
    // len is the length before truncation. With S_SIZE 1020, adding 10 characters at count 1000
    // gives 1010 and succeeds; adding 30 gives 1030 and does not fit.
    if (likely(m->count + (unsigned int)len < S_SIZE - 1)) {
      m->count += (unsigned int)len;
      return 0;
    }
  }
  // Keeps the truncated text and marks the buffer full, so later adds fail too. Index 1019 is the
  // last one, where nf_log_buf_close() puts the terminator.
  m->count = S_SIZE - 1;
  printk_once(KERN_ERR "netfilter please increase S_SIZE\n");
  return -1;
}
EXPORT_SYMBOL(nf_log_buf_add);

void nf_log_buf_close(struct nf_log_buf *m) {
  m->buf[m->count] = 0;
  printk("%s\n", m->buf);
  if (m == &emergency) {
    // The buffer is given up before bottom halves come back on, since a softirq may run at once
    // and ask for it.
    __atomic_store_n(&emergency_busy, false, __ATOMIC_RELEASE);
    local_bh_enable();
  } else {
    kfree(m);
  }
}
EXPORT_SYMBOL(nf_log_buf_close);

// ---- /proc and sysctl ---------------------------------------------------------------------------------------

namespace {

int nf_log_proc_show(struct seq_file *s, void *) {
  struct net_namespace *net = seq_file_single_net(s);
  // Held over the whole listing, so that no logger is unregistered while its name is printed.
  // Family 2 with nothing bound or registered shows as " 2 NONE ()".
  mutex_lock(&nf_log_mutex);
  for (long long i = 0; i < NFPROTO_NUMPROTO; i++) {
    const struct nf_logger *bound = net_nf(net)->nf_loggers[i];
    if (bound)
      seq_printf(s, "%2lld %s (", i, bound->name);
    else
      seq_printf(s, "%2lld NONE (", i);
    bool first = true;
    for (int t = 0; t < NF_LOG_TYPE_MAX; t++) {
      const struct nf_logger *l = loggers[i][t];
      if (!l) continue;
      seq_printf(s, "%s%s", first ? "" : ",", l->name);
      first = false;
    }
    seq_puts(s, ")\n");
  }
  mutex_unlock(&nf_log_mutex);
  return 0;
}

char nf_log_sysctl_fnames[NFPROTO_NUMPROTO][3];
// The initial namespace uses this table itself, the others a copy. The additional entry is the
// empty terminator.
struct sysctl_table nf_log_init_entries[NFPROTO_NUMPROTO + 1];
struct sysctl_table nf_log_all_netns_table[2];
struct sysctl_table_header *nf_log_all_netns_header;

// extra1 holds the family and extra2 the namespace, as set by nf_log_net_init(). proc_dostring()
// gets a copy of the entry that points to the buffer on this stack, so the registered entry stays
// unchanged.
int nf_log_proc_dostring(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct net_namespace *net = (struct net_namespace *)entry->extra2;
  int pf = (int)(unsigned long)entry->extra1;
  char buf[NFLOGGER_NAME_LEN];
  struct sysctl_table tmp = *entry;
  tmp.data = buf;
  tmp.maxlen = sizeof(buf);
  if (write) {
    memset(buf, 0, sizeof(buf));
    int r = proc_dostring(&tmp, write, buffer, lenp, ppos);
    if (r) return r;
    if (!strcmp(buf, "NONE")) {
      nf_log_unbind_pf(net, (u8)pf);
      return 0;
    }
    mutex_lock(&nf_log_mutex);
    const struct nf_logger *l = by_name(pf, buf);
    if (!l) {
      mutex_unlock(&nf_log_mutex);
      return -ENOENT;
    }
    rcu_assign_pointer(net_nf(net)->nf_loggers[pf], l);
    mutex_unlock(&nf_log_mutex);
    return 0;
  }
  mutex_lock(&nf_log_mutex);
  const struct nf_logger *l = net_nf(net)->nf_loggers[pf];
  // The name is copied under the mutex, so the logger itself is no longer needed when the text is
  // output after the unlock.
  strscpy(buf, l ? l->name : "NONE", sizeof(buf));
  mutex_unlock(&nf_log_mutex);
  return proc_dostring(&tmp, write, buffer, lenp, ppos);
}

int nf_log_net_init(struct net_namespace *net) {
  struct netns_nf *nf = net_nf(net);
  if (!proc_create_net_single("nf_log", 0444, nf->proc_netfilter, nf_log_proc_show, nullptr)) return -ENOMEM;
  struct sysctl_table *table = nf_log_init_entries;
  if (net != &init_net) {
    table = (struct sysctl_table *)kmemdup(nf_log_init_entries, sizeof(nf_log_init_entries), GFP_KERNEL);
    if (!table) goto out_proc;
  }
  for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
    table[i].extra1 = (void *)(unsigned long)i;
    table[i].extra2 = net;
  }
  nf->nf_log_entries = table;
  nf->nf_log_dir_header = register_net_sysctl(net, "net/netfilter/nf_log", table);
  if (!nf->nf_log_dir_header) goto out_table;
  return 0;
// The labels undo the steps in reverse. The initial namespace's table is static and must not be
// freed.
out_table:
  if (net != &init_net) kfree(table);
out_proc:
  remove_proc_entry("nf_log", nf->proc_netfilter);
  return -ENOMEM;
}

void nf_log_net_exit(struct net_namespace *net) {
  struct netns_nf *nf = net_nf(net);
  // Comes before the kfree(), since the registered sysctl directory uses the table.
  unregister_net_sysctl_table(nf->nf_log_dir_header);
  if (net != &init_net) kfree(nf->nf_log_entries);
  remove_proc_entry("nf_log", nf->proc_netfilter);
  for (int i = 0; i < NFPROTO_NUMPROTO; i++) RCU_INIT_POINTER(nf->nf_loggers[i], nullptr);
}

unsigned int nf_log_net_id;
// The size is 0 because the state is kept in the netns_nf that net_nf() returns.
struct pernet_ops_record nf_log_net_ops = {
    .list = {},
    .init = nf_log_net_init,
    .exit_early = nullptr,
    .exit = nf_log_net_exit,
    .exit_many = nullptr,
    .id = &nf_log_net_id,
    .size = 0,
};

int __init netfilter_log_init(void) {
  for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
    snprintf(nf_log_sysctl_fnames[i], 3, "%d", i);
    nf_log_init_entries[i] = {nf_log_sysctl_fnames[i], nullptr, NFLOGGER_NAME_LEN, 0644, nullptr,
                              nf_log_proc_dostring, nullptr, nullptr, nullptr};
  }
  nf_log_init_entries[NFPROTO_NUMPROTO] = {};
  nf_log_all_netns_table[0] = {"nf_log_all_netns", &sysctl_nf_log_all_netns, sizeof(int), 0644, nullptr,
                               proc_dointvec, nullptr, nullptr, nullptr};
  nf_log_all_netns_table[1] = {};
  // The entries must be filled in before this, because registration runs nf_log_net_init() for
  // existing namespaces, which registers or copies them.
  int err = register_pernet_subsys(&nf_log_net_ops);
  if (err) return err;
  nf_log_all_netns_header = register_net_sysctl(&init_net, "net/netfilter", nf_log_all_netns_table);
  if (!nf_log_all_netns_header) {
    unregister_pernet_subsys(&nf_log_net_ops);
    return -ENOMEM;
  }
  return 0;
}

} // namespace

device_initcall(netfilter_log_init);
