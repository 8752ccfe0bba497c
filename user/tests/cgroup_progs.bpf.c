// Control-group programs for the BPF filesystem and control-group boot
// test, built for the BPF target without any headers; one object per
// program (PROG selects it): a device program that refuses /dev/zero, a
// sysctl program that refuses every write, a hash map with a type
// description whose pin reads as text, and a socket-creation program that
// refuses every socket; a connect program that sends connections for
// 10.9.9.9 to 10.0.2.2, and a socket-operations program that counts the
// TCP events of its group's connections into a map, writes its own
// experimental TCP option into their segments and keeps a value in each
// established connection's socket storage.
#define SEC(name) __attribute__((section(name), used))
#define __uint(name, val) int (*name)[val]
#define __type(name, val) __typeof__(val) *name

char _license[] SEC("license") = "GPL";

#if PROG == 1
struct bpf_cgroup_dev_ctx {
  unsigned int access_type;  // access mask << 16 | device type
  unsigned int major;
  unsigned int minor;
};

SEC("cgroup/dev") int deny_zero(struct bpf_cgroup_dev_ctx *ctx) {
  return !(ctx->major == 1 && ctx->minor == 5 && (ctx->access_type & 0xffff) == 2);
}
#elif PROG == 2
struct bpf_sysctl {
  unsigned int write;
  unsigned int file_pos;
};

SEC("cgroup/sysctl") int no_writes(struct bpf_sysctl *ctx) { return ctx->write ? 0 : 1; }
#elif PROG == 4
SEC("cgroup/sock") int deny(void *ctx) { return 0; }
#elif PROG == 5
struct bpf_sock_addr {
  unsigned int user_family, user_ip4, user_ip6[4], user_port, family, type, protocol;
};

// 10.9.9.9 port 80 becomes 10.0.2.2 port 80 (both in network order).
SEC("cgroup/connect4") int to_gateway(struct bpf_sock_addr *ctx) {
  if (ctx->user_ip4 == 0x0909090a && ctx->user_port == 0x5000) ctx->user_ip4 = 0x0202000a;
  return 1;
}
#elif PROG == 6
struct bpf_sock_ops {
  unsigned int op, args[4], family, remote_ip4, local_ip4, remote_ip6[4], local_ip6[4], remote_port, local_port;
  unsigned int is_fullsock, snd_cwnd, srtt_us, cb_flags, state;
  unsigned int tcp_fields[19];
  unsigned long long bytes_received, bytes_acked;
  void *sk;  // the event's socket, or null
};

// Key 0: active-established events; 1: the TCP state seen then; 2: state
// changes into FIN-WAIT-1; 3: options written; 4: received segments whose
// options the program was shown.
struct {
  __uint(type, 2);  // array
  __uint(max_entries, 5);
  __type(key, unsigned int);
  __type(value, unsigned int);
} events SEC(".maps");

// Socket storage: the TCP state seen at the established event, the event
// (4 active, 5 passive) and how many established events the socket had.
struct conn_value {
  unsigned int state, op, count;
};
struct {
  __uint(type, 24);  // socket storage
  __uint(map_flags, 1);  // no preallocation
  __type(key, int);
  __type(value, struct conn_value);
} store SEC(".maps");

static void *(*map_lookup)(void *map, const void *key) = (void *)1;
static void *(*sk_storage_get)(void *map, void *sk, void *value, unsigned long long flags) = (void *)107;
static long (*cb_flags_set)(void *ctx, int flags) = (void *)59;
static long (*store_hdr_opt)(void *ctx, const void *opt, unsigned int len, unsigned long long flags) = (void *)143;
static long (*reserve_hdr_opt)(void *ctx, unsigned int len, unsigned long long flags) = (void *)144;

static void bump(unsigned int key) {
  unsigned int *v = map_lookup(&events, &key);
  if (v) __sync_fetch_and_add(v, 1);
}

SEC("sockops") int count_events(struct bpf_sock_ops *ctx) {
  unsigned int key = 1;
  unsigned int *v;
  struct conn_value *s;
  // Experimental option kind 254, length 6, magic 0xeb9f, then "Nv".
  unsigned char opt[8] = {254, 6, 0xeb, 0x9f, 'N', 'v', 0, 0};
  switch (ctx->op) {
  case 3:  // active connect: ask for state changes, every received option list and option writing
    cb_flags_set(ctx, 0x4 | 0x10 | 0x40);
    break;
  case 4:  // active side established
    bump(0);
    v = map_lookup(&events, &key);
    if (v) *v = ctx->state;
    // fall through
  case 5:  // either side established: the socket's own value, created on first use
    if (!ctx->sk) break;
    s = sk_storage_get(&store, ctx->sk, 0, 1);
    if (s) {
      s->state = ctx->state;
      s->op = ctx->op;
      s->count++;
    }
    break;
  case 10:  // state change: args[1] is the new state
    if (ctx->args[1] == 4) bump(2);
    break;
  case 13: bump(4); break;
  case 14: reserve_hdr_opt(ctx, 6, 0); break;
  case 15:
    if (store_hdr_opt(ctx, opt, 6, 0) == 0) bump(3);
    break;
  }
  return 1;
}
#else
struct {
  __uint(type, 1);  // hash
  __uint(max_entries, 4);
  __type(key, unsigned int);
  __type(value, unsigned int);
} counts SEC(".maps");

static void *(*map_lookup)(void *map, const void *key) = (void *)1;

SEC("cgroup/sysctl") int count_reads(void *ctx) {
  unsigned int key = 0;
  unsigned int *v = map_lookup(&counts, &key);
  if (v) __sync_fetch_and_add(v, 1);
  return 1;
}
#endif
