// The test build's ESP kind and key manager, for boot tests that send real
// IPsec traffic: ESP (protocol 50) over the kernel's "rfc4106(gcm(aes))"
// with a 16-byte tag, optionally inside UDP, and a control file through
// which a guest installs states and policies in its own network namespace.
// Present only when booted with "xfrm_test.control=1".
//
// "/proc/net/xfrm_test" takes one command per write:
//   sa SRC DST SPI transport|tunnel REQID KEY [encap SPORT DPORT]
//     KEY: 40 hex digits, the 16-byte AES key then the 4-byte salt;
//   policy in|out|fwd SRC/LEN DST/LEN PROTO transport|tunnel TSRC TDST REQID
// with IPv4 or IPv6 addresses (one family per command; UDP encapsulation
// is IPv4 only)
//   flush
// and reads back one line per state: its SPI, mode, sequence counters,
// usage and error counters.  Keys are never shown.
#include "crypto/aead.h"
#include "net/inet_addr_text.h"
#include "net/net_namespace.h"
#include "net/skbuff.h"
#include "net/xfrm.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/hex.h"
#include "nolvo/init.h"
#include "nolvo/bottom_half.h"
#include "nolvo/kstrtox.h"
#include "nolvo/ktest.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/scatterlist.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

#define MODULE_PARAM_PREFIX "xfrm_test."

namespace {

int control;
module_param(control, int, 0444);

constexpr const char *AEAD_NAME = "rfc4106(gcm(aes))";
constexpr unsigned int KEY_BYTES = 20, ICV_BYTES = 16, ESP_HDR = 8, IV_BYTES = 8, UDP_HDR = 8;

// What the kind keeps per state; the geometry comes first (the MTU
// arithmetic reads it there).
struct esp_data {
  xfrm_esp_geometry geometry;
  struct crypto_aead *aead;
};

struct crypto_aead *state_aead(xfrm_state *x) { return ((esp_data *)x->type_data)->aead; }

int esp_init_state(xfrm_state *x) {
  if (!x->aead || strcmp(x->aead->name, AEAD_NAME) || x->aead->key_len != KEY_BYTES * 8 ||
      x->aead->icv_len != ICV_BYTES * 8)
    return -EINVAL;
  auto *d = (esp_data *)kzalloc(sizeof(esp_data), GFP_KERNEL);
  if (!d) return -ENOMEM;
  struct crypto_aead *aead = crypto_alloc_aead(AEAD_NAME, 0, 0);
  if (IS_ERR(aead)) {
    kfree(d);
    return (int)PTR_ERR(aead);
  }
  int err = crypto_aead_setkey(aead, x->aead->key, KEY_BYTES);
  if (!err) err = crypto_aead_setauthsize(aead, ICV_BYTES);
  if (err) {
    crypto_free_aead(aead);
    kfree(d);
    return err;
  }
  d->geometry.block_size = 4;
  d->geometry.auth_size = ICV_BYTES;
  d->aead = aead;
  x->type_data = d;
  x->props.header_len = (int)(ESP_HDR + IV_BYTES);
  if (x->props.mode == XFRM_MODE_TUNNEL) x->props.header_len += x->props.family == XFRM_AF_INET6 ? 40 : 20;
  if (x->encap) x->props.header_len += UDP_HDR;
  x->props.trailer_len = (int)(3 + 2 + ICV_BYTES);
  return 0;
}

void esp_destructor(xfrm_state *x) {
  auto *d = (esp_data *)x->type_data;
  if (!d) return;
  crypto_free_aead(d->aead);
  kfree(d);
  x->type_data = nullptr;
}

// One synchronous AEAD pass over `len` bytes at `p`: 16 bytes of associated
// data (the ESP header and IV), then `cryptlen` bytes.
int esp_crypt(xfrm_state *x, u8 *p, unsigned int len, unsigned int cryptlen, bool encrypt) {
  struct crypto_aead *aead = state_aead(x);
  struct aead_request *req = aead_request_alloc(aead, GFP_ATOMIC);
  if (!req) return -ENOMEM;
  struct scatterlist sg;
  sg_init_one(&sg, p, len);
  u8 iv[IV_BYTES];
  memcpy(iv, p + ESP_HDR, IV_BYTES);
  aead_request_set_callback(req, 0, nullptr, nullptr);
  aead_request_set_ad(req, ESP_HDR + IV_BYTES);
  aead_request_set_crypt(req, &sg, &sg, cryptlen, iv);
  int err = encrypt ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
  aead_request_free(req);
  if (err == -EINPROGRESS || err == -EBUSY) err = -EIO;  // the software AEAD finishes at once
  return err;
}

int esp_output(xfrm_state *x, struct skbuff *skb) {
  unsigned int plen = skb->len;
  unsigned int padlen = (4 - ((plen + 2) & 3)) & 3, tlen = padlen + 2 + ICV_BYTES;
  if (skb_is_nonlinear(skb) && skb_linearize(skb)) return -ENOMEM;
  if ((skb_cloned(skb) || skb_tailroom(skb) < (int)tlen) &&
      pskb_expand_head(skb, 0, (int)tlen, SKB_ATOMIC))
    return -ENOMEM;
  u8 *tail = skb_put(skb, tlen);
  for (unsigned int i = 0; i < padlen; i++) tail[i] = (u8)(i + 1);
  tail[padlen] = (u8)padlen;
  tail[padlen + 1] = *skb_mac_header(skb);
  u8 *h = skb_transport_header(skb);
  u8 *esp = h;
  if (x->encap) {
    esp = h + UDP_HDR;
    u16 ulen = (u16)((skb->data + skb->len) - h);
    memcpy(h, &x->encap->encap_sport, 2);
    memcpy(h + 2, &x->encap->encap_dport, 2);
    h[4] = (u8)(ulen >> 8), h[5] = (u8)ulen;
    h[6] = h[7] = 0;
    *skb_mac_header(skb) = 17;
  } else {
    *skb_mac_header(skb) = IPPROTO_ESP_XFRM;
  }
  __be32 seq = __builtin_bswap32(XFRM_SKB_CB(skb)->seq.output.low);
  __be32 seq_hi = __builtin_bswap32(XFRM_SKB_CB(skb)->seq.output.hi);
  memcpy(esp, &x->id.spi, 4);
  memcpy(esp + 4, &seq, 4);
  // The IV is the 64-bit sequence number: never repeated under one key.
  memcpy(esp + 8, &seq_hi, 4);
  memcpy(esp + 12, &seq, 4);
  unsigned int total = (unsigned int)((skb->data + skb->len) - esp);
  int err = esp_crypt(x, esp, total, plen + padlen + 2, true);
  if (err) return err;
  skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
  return 0;
}

int esp_input(xfrm_state *x, struct skbuff *skb) {
  unsigned int len = skb->len;
  // IPv6: everything in front of the ESP header stays in front of the payload.
  int hdr_len = x->props.family == XFRM_AF_INET6 ? (int)(skb->data - skb_network_header(skb))
                                                 : (ip_hdr(skb)->ver_ihl & 0xf) * 4;
  if (len < ESP_HDR + IV_BYTES + 2 + ICV_BYTES) return -EINVAL;
  if (skb_is_nonlinear(skb) && skb_linearize(skb)) return -ENOMEM;
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, SKB_ATOMIC)) return -ENOMEM;
  int err = esp_crypt(x, skb->data, len, len - ESP_HDR - IV_BYTES, false);
  if (err) return err == -EBADMSG ? -EBADMSG : err;
  const u8 *end = skb->data + len - ICV_BYTES;
  int next = end[-1];
  unsigned int padlen = end[-2];
  if (padlen + 2 > len - ESP_HDR - IV_BYTES - ICV_BYTES) return -EINVAL;
  if (pskb_trim(skb, len - ICV_BYTES - 2 - padlen)) return -EINVAL;
  __skb_pull(skb, ESP_HDR + IV_BYTES);
  skb_set_transport_header(skb, -hdr_len);
  return next;
}

const xfrm_type test_esp = {"esp-test", nullptr, IPPROTO_ESP_XFRM, XFRM_TYPE_REPLAY_PROT, esp_init_state,
                            esp_destructor, esp_input, esp_output, nullptr, nullptr};
// Over IPv6 the ESP header goes behind the unfragmentable headers.
const xfrm_type test_esp6 = {"esp-test", nullptr, IPPROTO_ESP_XFRM, XFRM_TYPE_REPLAY_PROT, esp_init_state,
                             esp_destructor, esp_input, esp_output, nullptr, xfrm6_find_1stfragopt};

// Receiving: ESP frames go to the IPsec input, plain or out of UDP.
int esp_rcv_cb(struct skbuff *, int) { return 0; }
xfrm4_protocol esp_protocol = {xfrm4_rcv, xfrm_input, esp_rcv_cb, nullptr, nullptr, 0};
xfrm6_protocol esp6_protocol = {xfrm6_rcv, xfrm_input, esp_rcv_cb, nullptr, nullptr, 0};

// The key manager: states come only from the control file, so an acquire
// has nobody to ask.
int km_notify(xfrm_state *, const km_event_info *) { return 0; }
int km_acquire(xfrm_state *, const xfrm_template *, xfrm_policy *) { return -ESRCH; }
xfrm_policy *km_compile(struct sock *, int, u8 *, int, int *dir) {
  *dir = -EINVAL;
  return nullptr;
}
int km_notify_policy(xfrm_policy *, int, const km_event_info *) { return 0; }
bool km_alive(const km_event_info *) { return true; }
xfrm_key_manager test_km = {{}, km_notify, km_acquire, km_compile, nullptr, km_notify_policy, nullptr, nullptr,
                            km_alive};

// ---- the control file ----

// Splits the next blank-separated word off *s.
char *next_word(char **s) {
  char *p = *s;
  while (*p == ' ' || *p == '\t' || *p == '\n') p++;
  if (!*p) return nullptr;
  char *w = p;
  while (*p && *p != ' ' && *p != '\t' && *p != '\n') p++;
  if (*p) *p++ = 0;
  *s = p;
  return w;
}

// An IPv4 or IPv6 address; *family tells which.
int parse_addr(const char *w, xfrm_address *a, u16 *family) {
  memset(a, 0, sizeof(*a));
  const char *end;
  if (!w) return -EINVAL;
  if (strchr(w, ':')) {
    if (in6_pton(w, -1, a->bytes, -1, &end) != 1 || *end) return -EINVAL;
    *family = XFRM_AF_INET6;
    return 0;
  }
  if (in4_pton(w, -1, (u8 *)&a->a4, -1, &end) != 1 || *end) return -EINVAL;
  *family = XFRM_AF_INET;
  return 0;
}

int parse_prefix(char *w, xfrm_address *a, u8 *len, u16 *family) {
  if (!w) return -EINVAL;
  char *slash = strchr(w, '/');
  if (!slash) return -EINVAL;
  *slash = 0;
  unsigned int n;
  if (parse_addr(w, a, family) || kstrtouint(slash + 1, 10, &n) || n > (*family == XFRM_AF_INET6 ? 128u : 32u))
    return -EINVAL;
  *len = (u8)n;
  return 0;
}

int parse_mode(const char *w, u8 *mode) {
  if (!w) return -EINVAL;
  if (!strcmp(w, "transport")) *mode = XFRM_MODE_TRANSPORT;
  else if (!strcmp(w, "tunnel")) *mode = XFRM_MODE_TUNNEL;
  else return -EINVAL;
  return 0;
}

int parse_u32(const char *w, unsigned int base, u32 *v) {
  unsigned int n;
  if (!w || kstrtouint(w, base, &n)) return -EINVAL;
  *v = n;
  return 0;
}

int add_state(struct net_namespace *net, char *s) {
  xfrm_address src, dst;
  u32 spi, reqid;
  u8 mode;
  u16 family, dst_family;
  if (parse_addr(next_word(&s), &src, &family) || parse_addr(next_word(&s), &dst, &dst_family) ||
      family != dst_family || parse_u32(next_word(&s), 16, &spi) || !spi || parse_mode(next_word(&s), &mode) ||
      parse_u32(next_word(&s), 10, &reqid))
    return -EINVAL;
  char *key = next_word(&s);
  if (!key || strlen(key) != KEY_BYTES * 2) return -EINVAL;
  xfrm_encap_template *encap = nullptr;
  if (char *w = next_word(&s)) {
    u32 sport, dport;
    if (strcmp(w, "encap") || parse_u32(next_word(&s), 10, &sport) || parse_u32(next_word(&s), 10, &dport) ||
        sport > 65535 || dport > 65535 || next_word(&s) || family != XFRM_AF_INET)
      return -EINVAL;
    encap = (xfrm_encap_template *)kzalloc(sizeof(*encap), GFP_KERNEL);
    if (!encap) return -ENOMEM;
    encap->encap_type = 2;  // ESP in UDP
    encap->encap_sport = __builtin_bswap16((u16)sport);
    encap->encap_dport = __builtin_bswap16((u16)dport);
  }
  auto *aead = (xfrm_algo_aead *)kzalloc(sizeof(xfrm_algo_aead) + KEY_BYTES, GFP_KERNEL);
  xfrm_state *x = aead ? xfrm_state_alloc(net) : nullptr;
  if (!x) {
    kfree_sensitive(aead);
    kfree(encap);
    return -ENOMEM;
  }
  strscpy(aead->name, AEAD_NAME, sizeof(aead->name));
  aead->key_len = KEY_BYTES * 8;
  aead->icv_len = ICV_BYTES * 8;
  int err = hex2bin(aead->key, key, KEY_BYTES);
  x->aead = aead;
  x->encap = encap;
  x->id.daddr = dst;
  x->id.spi = __builtin_bswap32(spi);
  x->id.proto = IPPROTO_ESP_XFRM;
  x->props.saddr = src;
  x->props.family = family;
  x->props.mode = mode;
  x->props.reqid = reqid;
  x->props.replay_window = 32;
  x->selector.family = family;
  if (mode == XFRM_MODE_TRANSPORT) {
    x->selector.daddr = dst;
    x->selector.saddr = src;
    x->selector.dst_prefix_len = x->selector.src_prefix_len = family == XFRM_AF_INET6 ? 128 : 32;
  }
  if (!err) err = xfrm_init_state(x);
  if (!err) err = xfrm_state_add(x);
  if (err) {
    x->km.kind = XFRM_STATE_DEAD;
    xfrm_state_put(x);  // frees the key with the zeroing free
  }
  return err;
}

int add_policy(struct net_namespace *net, char *s) {
  char *w = next_word(&s);
  int dir;
  if (!w) return -EINVAL;
  if (!strcmp(w, "in")) dir = XFRM_POLICY_IN;
  else if (!strcmp(w, "out")) dir = XFRM_POLICY_OUT;
  else if (!strcmp(w, "fwd")) dir = XFRM_POLICY_FWD;
  else return -EINVAL;
  xfrm_selector sel;
  memset(&sel, 0, sizeof(sel));
  xfrm_address tsrc, tdst;
  u32 proto, reqid;
  u8 mode;
  u16 family, dfamily, tfamily, tdfamily;
  if (parse_prefix(next_word(&s), &sel.saddr, &sel.src_prefix_len, &family) ||
      parse_prefix(next_word(&s), &sel.daddr, &sel.dst_prefix_len, &dfamily) || family != dfamily ||
      parse_u32(next_word(&s), 10, &proto) || proto > 255 || parse_mode(next_word(&s), &mode) ||
      parse_addr(next_word(&s), &tsrc, &tfamily) || parse_addr(next_word(&s), &tdst, &tdfamily) ||
      tfamily != tdfamily || tfamily != family ||
      parse_u32(next_word(&s), 10, &reqid) || next_word(&s))
    return -EINVAL;
  sel.family = family;
  sel.proto = (u8)proto;
  xfrm_policy *p = xfrm_policy_alloc(net, GFP_KERNEL);
  if (!p) return -ENOMEM;
  p->selector = sel;
  p->family = family;
  p->action = XFRM_POLICY_ALLOW;
  p->template_count = 1;
  xfrm_template *t = &p->templates[0];
  memset(t, 0, sizeof(*t));
  t->id.proto = IPPROTO_ESP_XFRM;
  t->id.daddr = tdst;
  t->saddr = tsrc;
  t->outer_family = tfamily;
  t->reqid = reqid;
  t->mode = mode;
  t->any_algorithm = 1;
  int err = xfrm_policy_insert(dir, p, false);
  if (err) {
    p->walk_entry.dead = 1;
    xfrm_policy_destroy(p);
    return err;
  }
  xfrm_pol_put(p);
  return 0;
}

int control_write(struct file *file, char *buf, size_t len) {
  struct net_namespace *net = seq_file_single_net((struct seq_file *)file->private_data);
  int err;
  if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) {
    err = -EPERM;
  } else {
    char *s = buf;
    char *cmd = next_word(&s);
    if (!cmd) err = -EINVAL;
    else if (!strcmp(cmd, "sa")) err = add_state(net, s);
    else if (!strcmp(cmd, "policy")) err = add_policy(net, s);
    else if (!strcmp(cmd, "flush") && !next_word(&s)) {
      xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, true);
      err = xfrm_state_flush(net, 0, true, true);
      if (err == -ESRCH) err = 0;
    } else err = -EINVAL;
  }
  memzero_explicit(buf, len);  // the buffer may hold a key
  return err;
}

int show_state(xfrm_state *x, int, void *data) {
  auto *m = (struct seq_file *)data;
  seq_printf(m, "spi 0x%08x mode %s oseq %u seq %u packets %llu replay %u replay-window %u integrity %u\n",
             __builtin_bswap32(x->id.spi), x->props.mode == XFRM_MODE_TUNNEL ? "tunnel" : "transport",
             x->replay.oseq, x->replay.seq, (unsigned long long)x->usage.packets, x->stats.replay,
             x->stats.replay_window, x->stats.integrity_failed);
  return 0;
}

int control_show(struct seq_file *m, void *) {
  struct net_namespace *net = seq_file_single_net(m);
  struct xfrm_state_walk_cursor walk;
  xfrm_state_walk_init(&walk, IPPROTO_ESP_XFRM, nullptr);
  xfrm_state_walk(net, &walk, show_state, m);
  xfrm_state_walk_done(&walk, net);
  return 0;
}

int control_net_init(struct net_namespace *net) {
  if (!proc_create_net_single_write("xfrm_test", 0600, net->proc_net, control_show, control_write, nullptr))
    return -ENOMEM;
  return 0;
}
void control_net_exit(struct net_namespace *net) { remove_proc_entry("xfrm_test", net->proc_net); }

struct pernet_ops_record control_net_ops = {
    .list = {},
    .init = control_net_init,
    .exit_early = nullptr,
    .exit = control_net_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

int xfrm_test_control_start(void) {
  if (control != 1) return 0;
  int err = xfrm_register_type(&test_esp, XFRM_AF_INET);
  if (!err) err = xfrm_register_type(&test_esp6, XFRM_AF_INET6);
  if (!err) err = xfrm4_protocol_register(&esp_protocol, IPPROTO_ESP_XFRM);
  if (!err) err = xfrm6_protocol_register(&esp6_protocol, IPPROTO_ESP_XFRM);
  if (!err) err = xfrm_register_km(&test_km);
  if (!err) err = register_pernet_subsys(&control_net_ops);
  if (err) pr_err("xfrm_test: the control file is not set up (%d)\n", err);
  return 0;
}

}  // namespace

late_initcall(xfrm_test_control_start);

// ---- the kind's own cases ----

namespace {

// A state of the kind (not in any database) with a fixed key.
xfrm_state *kind_state(ktest *t) {
  xfrm_state *x = xfrm_state_alloc(&init_net);
  auto *aead = (xfrm_algo_aead *)kzalloc(sizeof(xfrm_algo_aead) + KEY_BYTES, GFP_KERNEL);
  if (!x || !aead) {
    kfree(aead);
    if (x) xfrm_state_put(x);
    return nullptr;
  }
  strscpy(aead->name, AEAD_NAME, sizeof(aead->name));
  aead->key_len = KEY_BYTES * 8;
  aead->icv_len = ICV_BYTES * 8;
  for (unsigned int i = 0; i < KEY_BYTES; i++) aead->key[i] = (u8)(0xa0 + i);
  x->aead = aead;
  x->id.spi = __builtin_bswap32(0x7777);
  x->id.proto = IPPROTO_ESP_XFRM;
  x->props.mode = XFRM_MODE_TRANSPORT;
  x->type = &test_esp;
  KT_EXPECT_EQ(t, esp_init_state(x), 0);
  KT_EXPECT_EQ(t, x->props.header_len, 16);
  return x;
}

void kind_state_done(xfrm_state *x) {
  x->km.kind = XFRM_STATE_DEAD;
  xfrm_state_put(x);
}

constexpr unsigned int PLAIN = 13;

// An IPv4 packet laid out as transport-mode output leaves it for the kind:
// the header moved forward, the room for ESP behind it, the payload.
struct skbuff *outgoing() {
  struct skbuff *skb = alloc_skb(160, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  skb_reset_network_header(skb);
  u8 *p = skb_put(skb, 20 + 16 + PLAIN);
  memset(p, 0, 20 + 16);
  p[0] = 0x45, p[8] = 64, p[9] = 17;
  for (unsigned int i = 0; i < PLAIN; i++) p[36 + i] = (u8)('a' + i);
  skb_set_transport_header(skb, 20);
  skb->mac_off = (u16)(skb->network_off + 9);
  __skb_pull(skb, 36);
  XFRM_SKB_CB(skb)->seq.output.low = 7;
  XFRM_SKB_CB(skb)->seq.output.hi = 0;
  return skb;
}

// The frame as received: past the IP header, at the ESP header.
struct skbuff *incoming(const u8 *frame, unsigned int len) {
  struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  memcpy(skb_put(skb, len), frame, len);
  skb->dev = init_net.loopback_dev;
  skb->protocol = __builtin_bswap16(0x0800);
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, 20);
  __skb_pull(skb, 20);
  memset(skb->control_block, 0, sizeof(skb->control_block));
  XFRM_SPI_CB(skb)->family = XFRM_AF_INET;
  XFRM_SPI_CB(skb)->daddroff = 16;
  return skb;
}

// Out: the SPI, the sequence number and the IV from it, the payload
// encrypted and padded to 4 bytes with its tag; in: the payload back with
// its next header, and any changed byte refused as an integrity failure.
void esp_round_trip(ktest *t) {
  xfrm_state *x = kind_state(t);
  KT_ASSERT_TRUE(t, x != nullptr);
  struct skbuff *skb = outgoing();
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, esp_output(x, skb), 0);
  unsigned int pad = (4 - ((PLAIN + 2) & 3)) & 3;
  unsigned int len = 20 + 16 + PLAIN + pad + 2 + ICV_BYTES;
  KT_ASSERT_EQ(t, skb->len, len);
  u8 frame[128];
  memcpy(frame, skb->data, len);
  kfree_skb(skb);
  const u8 head[] = {0, 0, 0x77, 0x77, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 7};
  KT_EXPECT_MEMEQ(t, frame + 20, head, sizeof(head));
  KT_EXPECT_EQ(t, frame[9], IPPROTO_ESP_XFRM);
  KT_EXPECT_TRUE(t, memcmp(frame + 36, "abcdefghijklm", PLAIN) != 0);

  skb = incoming(frame, len);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, esp_input(x, skb), 17);
  KT_EXPECT_EQ(t, skb->len, PLAIN);
  KT_EXPECT_MEMEQ(t, skb->data, "abcdefghijklm", PLAIN);
  KT_EXPECT_TRUE(t, skb_transport_header(skb) == skb->data - 20);
  kfree_skb(skb);

  const unsigned int flips[] = {21, 27, 30, 36, len - 1};  // SPI, sequence, IV, payload, tag
  for (unsigned int at : flips) {
    u8 bad[128];
    memcpy(bad, frame, len);
    bad[at] ^= 0x10;
    skb = incoming(bad, len);
    KT_ASSERT_TRUE(t, skb != nullptr);
    KT_EXPECT_EQ(t, esp_input(x, skb), -EBADMSG);
    kfree_skb(skb);
  }
  // Too short to hold a header, an IV, a trailer and a tag.
  skb = incoming(frame, 20 + 16 + 2 + ICV_BYTES - 1);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, esp_input(x, skb), -EINVAL);
  kfree_skb(skb);
  kind_state_done(x);
}

// Through the receive path, a changed frame counts one integrity failure
// on its state and is not delivered.
void esp_integrity_counted(ktest *t) {
  xfrm_state *x = kind_state(t);
  KT_ASSERT_TRUE(t, x != nullptr);
  x->id.daddr.a4 = __builtin_bswap32(0x7f000001);
  x->props.family = XFRM_AF_INET;
  x->km.kind = XFRM_STATE_VALID;
  KT_ASSERT_EQ(t, xfrm_state_add(x), 0);
  struct skbuff *skb = outgoing();
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, esp_output(x, skb), 0);
  u8 frame[128];
  unsigned int len = skb->len;
  memcpy(frame, skb->data, len);
  kfree_skb(skb);
  memcpy(frame + 16, &x->id.daddr.a4, 4);
  frame[len - 3] ^= 1;
  skb = incoming(frame, len);
  KT_ASSERT_TRUE(t, skb != nullptr);
  local_bh_disable();
  xfrm_input(skb, IPPROTO_ESP_XFRM, 0, 0);
  local_bh_enable();
  KT_EXPECT_EQ(t, x->stats.integrity_failed, 1u);
  KT_EXPECT_EQ(t, x->usage.packets, 0u);
  xfrm_state_flush(&init_net, 0, false, true);
  xfrm_flush_gc();
}

const ktest_case xfrm_test_esp_cases[] = {
    {"esp_round_trip", esp_round_trip},
    {"esp_integrity_counted", esp_integrity_counted},
};

}  // namespace

KTEST_SUITE(xfrm_test_esp, xfrm_test_esp_cases);
