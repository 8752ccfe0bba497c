// Control-group programs for the BPF filesystem and control-group boot
// test, built for the BPF target without any headers; one object per
// program (PROG selects it): a device program that refuses /dev/zero, a
// sysctl program that refuses every write, a hash map with a type
// description whose pin reads as text, and a socket-creation program that
// refuses every socket.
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
