// An XDP program that drops IPv4 ICMP frames and passes every other one.
// Built for the BPF target without any headers.
#define SEC(name) __attribute__((section(name), used))

struct xdp_md {
  unsigned int data;
  unsigned int data_end;
  unsigned int data_meta;
  unsigned int ingress_ifindex;
  unsigned int rx_queue_index;
  unsigned int egress_ifindex;
};

enum { XDP_DROP = 1, XDP_PASS = 2 };

SEC("xdp") int drop_icmp(struct xdp_md *ctx) {
  const unsigned char *data = (const unsigned char *)(unsigned long)ctx->data;
  const unsigned char *end = (const unsigned char *)(unsigned long)ctx->data_end;
  if (data + 34 > end) return XDP_PASS;
  if (data[12] != 0x08 || data[13] != 0x00) return XDP_PASS;  // not IPv4
  if (data[23] != 1) return XDP_PASS;                          // not ICMP
  return XDP_DROP;
}

char _license[] SEC("license") = "GPL";
