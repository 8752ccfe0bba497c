// Socket-buffer entry points that need the generic sock, not yet built:
// each fails or does nothing until the sock lands.
#include "net/skbuff.h"
#include "skbuff_internal.h"

struct skbuff *skb_clone_sk(struct skbuff *) { return nullptr; }
int sock_queue_err_skb(struct sock *, struct skbuff *) { return -12; }
struct skbuff *sock_dequeue_err_skb(struct sock *) { return nullptr; }
void skb_tstamp_tx(struct skbuff *, struct skb_hwtstamps *) {}
void __skb_tstamp_tx(struct skbuff *, struct skb_hwtstamps *, struct sock *, int) {}
void skb_complete_tx_timestamp(struct skbuff *skb, struct skb_hwtstamps *) { kfree_skb(skb); }
void skb_complete_wifi_ack(struct skbuff *skb, bool) { kfree_skb(skb); }
int skb_splice_bits(struct skbuff *, struct sock *, unsigned int, struct pipe_info *, unsigned int, unsigned int) {
  return 0;
}
int skb_send_sock_locked(struct sock *, struct skbuff *, int, int) { return -12; }
void sock_dump_owner(const char *, struct sock *) {}
