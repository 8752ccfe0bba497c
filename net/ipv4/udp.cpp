// UDP and UDP-Lite as IPv4 transports: their protocol descriptors, socket
// types and receive handlers, the start-up of their tables and memory
// limits, and the /proc/net "udp" and "udplite" tables.
#include "net/udp.h"
#include "net/sock.h"
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/string.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/user_namespace.h"
#include "af_inet_internal.h"

unsigned long nr_free_buffer_pages(void);

long sysctl_udp_mem[3];

namespace {

atomic_long_t udp_memory_allocated;

void udp_lib_close(struct sock *sk, long timeout) { sk_common_release(sk); }

int udplite_init_sock(struct sock *sk) {
  udp_init_sock(sk);
  udp_sk(sk)->coverage_flags = UDPLITE_BIT;
  return 0;
}

const struct inet_protocol_handler udp_protocol = {udp4_receive, udp4_error, INET_PROTO_NO_POLICY | INET_PROTO_NETNS_OK};
const struct inet_protocol_handler udplite_protocol = {udplite4_receive, udplite4_error,
                                                       INET_PROTO_NO_POLICY | INET_PROTO_NETNS_OK};

struct inet_socket_type_entry udp_socket_type = {
    {}, SOCK_DGRAM, IPPROTO_UDP_NUM, &udp_prot, &inet_dgram_ops, INET_PROTOSW_PERMANENT};
struct inet_socket_type_entry udplite_socket_type = {
    {}, SOCK_DGRAM, IPPROTO_UDPLITE_NUM, &udplite_prot, &inet_dgram_ops, INET_PROTOSW_PERMANENT};

void fill_common(struct proto *p, const char *name, struct udp_table *table) {
  strcpy(p->name, name);
  p->close = udp_lib_close;
  p->connect = ip4_datagram_connect;
  p->disconnect = udp_disconnect;
  p->ioctl = udp_ioctl;
  p->destroy = udp_destroy;
  p->setsockopt = udp_setsockopt;
  p->getsockopt = udp_getsockopt;
  p->sendmsg = udp_sendmsg;
  p->recvmsg = udp4_recvmsg;
  p->sendpage = udp_send_page;
  p->hash = udp_lib_hash;
  p->unhash = udp_lib_unhash;
  p->rehash = udp4_rehash;
  p->get_port = udp4_get_port;
  p->memory_allocated = &udp_memory_allocated;
  p->sysctl_mem = sysctl_udp_mem;
  p->obj_size = sizeof(struct udp_sock);
  p->h = table;
}

// ---- /proc/net/udp and udplite ------------------------------------------------------------------------------


const struct udp_proc_source udp4_source = {AF_INET, &udp_table};
const struct udp_proc_source udplite4_source = {AF_INET, &udplite_table};
constexpr unsigned int NO_SLOT = 65536;

const struct udp_proc_source *source_of(struct seq_file *seq) {
  auto *st = (struct udp_iter_private *)seq->private_data;
  if (st->bpf_source) return st->bpf_source;
  return (const struct udp_proc_source *)PDE_DATA(file_inode(seq->file));
}

bool wanted(struct seq_file *seq, struct sock *sk, const struct udp_proc_source *src) {
  return sock_net(sk) == seq_file_net(seq) && (!src->family || sk->common.family == src->family);
}

struct sock *first_from(struct seq_file *seq, unsigned int start) {
  auto *st = (struct udp_iter_private *)seq->private_data;
  const struct udp_proc_source *src = source_of(seq);
  struct udp_table *t = src->table;
  for (st->slot_index = start; st->slot_index <= t->slot_mask; st->slot_index++) {
    struct udp_hash_slot *slot = &t->port_slots[st->slot_index];
    if (hlist_empty(&slot->head)) continue;
    local_bh_disable();
    for (struct hlist_node *n = slot->head.first; n; n = n->next) {
      struct sock *sk = container_of(n, struct sock, common.hash_link);
      if (wanted(seq, sk, src)) return sk;
    }
    local_bh_enable();
  }
  st->slot_index = NO_SLOT;
  return nullptr;
}

struct sock *next_of(struct seq_file *seq, struct sock *sk) {
  auto *st = (struct udp_iter_private *)seq->private_data;
  const struct udp_proc_source *src = source_of(seq);
  for (struct hlist_node *n = sk->common.hash_link.next; n; n = n->next) {
    struct sock *o = container_of(n, struct sock, common.hash_link);
    if (wanted(seq, o, src)) return o;
  }
  local_bh_enable();
  return first_from(seq, st->slot_index + 1);
}

struct sock *socket_at(struct seq_file *seq, loff_t pos) {
  struct sock *sk = first_from(seq, 0);
  while (sk && pos) {
    sk = next_of(seq, sk);
    pos--;
  }
  return sk;
}

void udp4_format_sock(struct sock *sp, struct seq_file *f, int bucket) {
  struct inet_sock *inet = inet_sk(sp);
  u32 uid = from_kuid_munged(f->file->f_cred->userns, sock_i_uid(sp));
  seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u", bucket,
             (u32)inet_rcv_saddr(sp), (unsigned int)__builtin_bswap16(inet->sport), (u32)inet_daddr(sp),
             (unsigned int)__builtin_bswap16(inet_dport(sp)), (unsigned int)sp->common.state,
             (u32)sk_wmem_alloc_get(sp), (u32)(sk_rmem_alloc_get(sp) - udp_sk(sp)->release_backlog), 0u, 0ul, 0u,
             uid, 0, sock_i_ino(sp), (int)refcount_read(&sp->common.refcnt), sp, (u32)atomic_read(&sp->drops));
}

} // namespace

void *udp_seq_start(struct seq_file *seq, loff_t *pos) {
  ((struct udp_iter_private *)seq->private_data)->slot_index = NO_SLOT;
  return *pos ? (void *)socket_at(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  struct sock *sk = v == SEQ_START_TOKEN ? socket_at(seq, 0) : next_of(seq, (struct sock *)v);
  ++*pos;
  return sk;
}

void udp_seq_stop(struct seq_file *seq, void *v) {
  auto *st = (struct udp_iter_private *)seq->private_data;
  if (st->slot_index <= source_of(seq)->table->slot_mask) local_bh_enable();
  st->slot_index = NO_SLOT;
}

namespace {

int udp4_seq_show(struct seq_file *seq, void *v) {
  seq_setwidth(seq, 127);
  if (v == SEQ_START_TOKEN)
    seq_puts(seq,
             "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops");
  else
    udp4_format_sock((struct sock *)v, seq, (int)((struct udp_iter_private *)seq->private_data)->slot_index);
  seq_pad(seq, '\n');
  return 0;
}

int udp4_proc_init_net(struct net_namespace *net) {
  if (!proc_create_net_data("udp", 0444, net->proc_net, &udp_seq_ops, sizeof(struct udp_iter_private),
                            (void *)&udp4_source))
    return -ENOMEM;
  return 0;
}
void udp4_proc_exit_net(struct net_namespace *net) { remove_proc_entry("udp", net->proc_net); }

int udplite4_proc_init_net(struct net_namespace *net) {
  if (!proc_create_net_data("udplite", 0444, net->proc_net, &udp_seq_ops, sizeof(struct udp_iter_private),
                            (void *)&udplite4_source))
    return -ENOMEM;
  return 0;
}
void udplite4_proc_exit_net(struct net_namespace *net) { remove_proc_entry("udplite", net->proc_net); }

struct pernet_ops_record udp4_proc_ops = {{}, udp4_proc_init_net, nullptr, udp4_proc_exit_net, nullptr, nullptr, 0};
struct pernet_ops_record udplite4_proc_ops = {
    {}, udplite4_proc_init_net, nullptr, udplite4_proc_exit_net, nullptr, nullptr, 0};

int udp_net_settings_init(struct net_namespace *net) {
  net->ipv4.sysctl_udp_rmem_min = 4096;
  net->ipv4.sysctl_udp_wmem_min = 4096;
  net->ipv4.sysctl_udp_l3mdev_accept = 0;
  return 0;
}
struct pernet_ops_record udp_settings_ops = {{}, udp_net_settings_init, nullptr, nullptr, nullptr, nullptr, 0};

// ---- the BPF iterator "udp" --------------------------------------------------------------------------------

// Runs the iterator's program on one socket (null: the final call).
int udp_iter_run(struct seq_file *seq, struct sock *sk, u32 uid, int bucket, bool in_stop) {
  u64 ctx[4] = {0, bpf_iter_slot(sk), uid, (u64)(u32)bucket};
  return bpf_iter_seq_run(seq, ctx, in_stop);
}

int bpf_udp_seq_show(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) return SEQ_SKIP;
  auto *sk = (struct sock *)v;
  auto *st = (struct udp_iter_private *)seq->private_data;
  u32 uid = from_kuid_munged(seq->file->f_cred->userns, sock_i_uid(sk));
  return udp_iter_run(seq, sk, uid, (int)st->slot_index, false);
}

void bpf_udp_seq_stop(struct seq_file *seq, void *v) {
  if (!v) (void)udp_iter_run(seq, nullptr, 0, 0, true);
  udp_seq_stop(seq, v);
}

const struct seq_ops bpf_udp_seq_ops = {udp_seq_start, bpf_udp_seq_stop, udp_seq_next, bpf_udp_seq_show};

int bpf_udp_seq_init(void *priv_data, struct bpf_iter_aux_info *) {
  auto *st = (struct udp_iter_private *)priv_data;
  auto *src = (struct udp_proc_source *)kmalloc(sizeof(struct udp_proc_source), GFP_USER);
  if (!src) return -ENOMEM;
  src->family = 0;
  src->table = &udp_table;
  seq_net_private_init(&st->p);
  st->bpf_source = src;
  st->slot_index = NO_SLOT;
  return 0;
}

void bpf_udp_seq_fini(void *priv_data) {
  auto *st = (struct udp_iter_private *)priv_data;
  seq_net_private_fini(&st->p);
  kfree(st->bpf_source);
  st->bpf_source = nullptr;
}

const struct bpf_iter_seq_info udp_iter_seq_info = {&bpf_udp_seq_ops, bpf_udp_seq_init, bpf_udp_seq_fini,
                                                    sizeof(struct udp_iter_private)};

// The context: the metadata, the socket (may be null), the owner's uid and the bucket.
const struct bpf_iter_target_info udp_iter_target = {
    .target = "udp",
    .attach_target = nullptr,
    .detach_target = nullptr,
    .show_fdinfo = nullptr,
    .fill_link_info = nullptr,
    .ctx_arg_info_size = 1,
    .ctx_arg_info = {{8, REG_BTF_ID_OR_NULL, 0}},
    .seq_info = &udp_iter_seq_info,
};

} // namespace

const struct seq_ops udp_seq_ops = {udp_seq_start, udp_seq_stop, udp_seq_next, udp4_seq_show};

struct proto udp_prot;
struct proto udplite_prot;

void udp_mem_limits_init(unsigned long free_buffer_pages, long *mem) {
  long limit = (long)(free_buffer_pages / 8);
  if (limit < 128) limit = 128;
  mem[0] = limit / 4 * 3;
  mem[1] = limit;
  mem[2] = mem[0] * 2;
}

// The UDP descriptor, registered with the other transports' records before the family.
int __init udp_proto_init(void) {
  fill_common(&udp_prot, "UDP", &udp_table);
  udp_prot.pre_connect = udp_pre_connect;
  udp_prot.init = udp_init_sock;
  udp_prot.release_cb = ip4_datagram_release_cb;
  udp_prot.sysctl_rmem_offset = __builtin_offsetof(struct net_namespace, ipv4.sysctl_udp_rmem_min);
  udp_prot.sysctl_wmem_offset = __builtin_offsetof(struct net_namespace, ipv4.sysctl_udp_wmem_min);
  udp_prot.diag_destroy = udp_abort;
  return proto_register(&udp_prot, 1);
}

// Protocol 17's receive and error handlers, after ICMP's.
void __init udp_add_protocol(void) {
  if (inet_add_protocol(&udp_protocol, IPPROTO_UDP_NUM) < 0) pr_crit("IPv4: %s: Cannot add UDP protocol\n", "inet_init");
}

// The datagram socket type's UDP entry.
void __init udp_register_type(void) { inet_register_protosw(&udp_socket_type); }

// The table, the memory limits and the per-namespace settings, after ARP and the MIBs.
void __init udp_start(void) {
  udp_table_setup(&udp_table, "UDP");
  udp_mem_limits_init(nr_free_buffer_pages(), sysctl_udp_mem);
  if (register_pernet_subsys(&udp_settings_ops)) panic("UDP: failed to init sysctl parameters.\n");
  if (bpf_iter_register_target(&udp_iter_target)) pr_warn("UDP: Warning: could not register bpf iterator udp\n");
}

void __init udplite4_register(void) {
  udp_table_setup(&udplite_table, "UDP-Lite");
  fill_common(&udplite_prot, "UDP-Lite", &udplite_table);
  udplite_prot.init = udplite_init_sock;
  if (proto_register(&udplite_prot, 1)) goto out_register_err;
  if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE_NUM) < 0) goto out_unregister_proto;
  inet_register_protosw(&udplite_socket_type);
  if (register_pernet_subsys(&udplite4_proc_ops)) pr_err("UDPLite: %s: Cannot register /proc!\n", "udplite4_register");
  return;
out_unregister_proto:
  proto_unregister(&udplite_prot);
out_register_err:
  pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", "udplite4_register");
}

int __init udp_proc_register(void) { return register_pernet_subsys(&udp4_proc_ops); }
void __init udp_proc_unregister(void) { unregister_pernet_subsys(&udp4_proc_ops); }
