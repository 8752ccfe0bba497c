// Socket-buffer entry points, not yet built: every one fails or does
// nothing until the socket-buffer code lands.
#include "net/skbuff.h"
#include "nolvo/bug.h"

struct kmem_cache *skbuff_head_cache;
struct kmem_cache *skbuff_fclone_cache;
struct kmem_cache *skbuff_ext_cache;

void skb_caches_init(void) {}
struct skbuff *__alloc_skb(unsigned int, gfp_t, int, int) { return nullptr; }
struct skbuff *__netdev_alloc_skb(struct net_device *, unsigned int, gfp_t) { return nullptr; }
struct skbuff *__netdev_alloc_skb_ip_align(struct net_device *, unsigned int, gfp_t) { return nullptr; }
struct skbuff *__napi_alloc_skb(struct napi_instance *, unsigned int, gfp_t) { return nullptr; }
struct skbuff *build_skb(void *, unsigned int) { return nullptr; }
struct skbuff *build_skb_around(struct skbuff *, void *, unsigned int) { return nullptr; }
void *netdev_alloc_frag(unsigned int) { return nullptr; }
void *napi_alloc_frag(unsigned int) { return nullptr; }
struct skbuff *alloc_skb_with_frags(unsigned long, unsigned long, int, int *errcode, gfp_t) {
  *errcode = -105;
  return nullptr;
}
struct skbuff *alloc_skb_for_msg(struct skbuff *) { return nullptr; }
void skb_over_panic(struct skbuff *, unsigned int, void *) { BUG(); }
void skb_under_panic(struct skbuff *, unsigned int, void *) { BUG(); }
u8 *skb_put(struct skbuff *, unsigned int) { BUG(); }
u8 *skb_push(struct skbuff *, unsigned int) { BUG(); }
u8 *skb_pull(struct skbuff *, unsigned int) { return nullptr; }
void skb_trim(struct skbuff *, unsigned int) {}
void kfree_skb(struct skbuff *) {}
void __kfree_skb(struct skbuff *) {}
void kfree_skb_list(struct skbuff *) {}
void kfree_skb_partial(struct skbuff *, bool) {}
void napi_consume_skb(struct skbuff *, int) {}
void skb_free_stateless(struct skbuff *) {}
void skb_defer_free(struct skbuff *) {}
void skb_defer_free_flush(void) {}
void skb_release_head_state(struct skbuff *) {}
void skb_dump(const char *, const struct skbuff *, bool) {}
struct skbuff *skb_clone(struct skbuff *, gfp_t) { return nullptr; }
struct skbuff *skb_clone_sk(struct skbuff *) { return nullptr; }
struct skbuff *skb_morph(struct skbuff *, struct skbuff *) { return nullptr; }
void skb_copy_header(struct skbuff *, const struct skbuff *) {}
void skb_copy_header_fields(struct skbuff *, const struct skbuff *) {}
void skb_headers_offset_update(struct skbuff *, int) {}
struct skbuff *skb_copy(const struct skbuff *, gfp_t) { return nullptr; }
struct skbuff *skb_copy_expand(const struct skbuff *, int, int, gfp_t) { return nullptr; }
struct skbuff *__pskb_copy_fclone(struct skbuff *, int, gfp_t, bool) { return nullptr; }
struct skbuff *skb_realloc_headroom(struct skbuff *, unsigned int) { return nullptr; }
int pskb_expand_head(struct skbuff *, int, int, gfp_t) { return -12; }
u8 *__pskb_pull_tail(struct skbuff *, int) { return nullptr; }
int ___pskb_trim(struct skbuff *, unsigned int) { return -12; }
void skb_shrink_to_linear(struct skbuff *) {}
int skb_ensure_writable(struct skbuff *, int) { return -12; }
int __skb_pad(struct skbuff *, int, bool) { return -12; }
u8 *pskb_put(struct skbuff *, struct skbuff *, int) { BUG(); }
int skb_cow_data(struct skbuff *, int, struct skbuff **) { return -12; }
void skb_split(struct skbuff *, struct skbuff *, u32) {}
int skb_shift_frags_to(struct skbuff *, struct skbuff *, int) { return 0; }
bool skb_try_coalesce(struct skbuff *, struct skbuff *, bool *, int *) { return false; }
struct skbuff *pskb_extract(struct skbuff *, int, int, gfp_t) { return nullptr; }
void skb_clone_chain_refs(struct shinfo *) {}
void __skb_queue_purge(struct skb_queue *) {}
void skb_queue_head(struct skb_queue *, struct skbuff *) {}
void skb_queue_tail(struct skb_queue *, struct skbuff *) {}
struct skbuff *skb_dequeue(struct skb_queue *) { return nullptr; }
struct skbuff *skb_dequeue_tail(struct skb_queue *) { return nullptr; }
void skb_unlink(struct skbuff *, struct skb_queue *) {}
void skb_append(struct skbuff *, struct skbuff *, struct skb_queue *) {}
void skb_queue_purge(struct skb_queue *) {}
unsigned int skb_rbtree_free_all(struct rb_tree_root *) { return 0; }
int sock_queue_err_skb(struct sock *, struct skbuff *) { return -12; }
struct skbuff *sock_dequeue_err_skb(struct sock *) { return nullptr; }
void skb_tstamp_tx(struct skbuff *, struct skb_hwtstamps *) {}
void __skb_tstamp_tx(struct skbuff *, struct skb_hwtstamps *, struct sock *, int) {}
void skb_complete_tx_timestamp(struct skbuff *, struct skb_hwtstamps *) {}
void skb_complete_wifi_ack(struct skbuff *, bool) {}
__wsum __skb_checksum(const struct skbuff *, int, int, __wsum csum, const struct skb_checksum_ops *) { return csum; }
__wsum skb_checksum(const struct skbuff *, int, int, __wsum csum) { return csum; }
__sum16 __skb_checksum_complete(struct skbuff *) { return 0xffff; }
__sum16 __skb_checksum_complete_head(struct skbuff *, int) { return 0xffff; }
__wsum skb_copy_and_csum_bits(const struct skbuff *, int, u8 *, int) { return 0; }
void skb_copy_and_csum_dev(const struct skbuff *, u8 *) {}
bool skb_partial_csum_set(struct skbuff *, u16, u16) { return false; }
int skb_checksum_setup(struct skbuff *, bool) { return -71; }
struct skbuff *skb_checksum_trimmed(struct skbuff *, unsigned int, __sum16 (*)(struct skbuff *)) { return nullptr; }
int pskb_trim_rcsum_slow(struct skbuff *, unsigned int) { return -22; }
u8 *skb_pull_rcsum(struct skbuff *, unsigned int) { BUG(); }
int skb_copy_bits(const struct skbuff *, int, void *, int) { return -14; }
int skb_store_bits(struct skbuff *, int, const void *, int) { return -14; }
void skb_prepare_seq_read(struct skbuff *, unsigned int, unsigned int, struct skb_seq_state *) {}
unsigned int skb_seq_read(unsigned int, const u8 **, struct skb_seq_state *) { return 0; }
void skb_abort_seq_read(struct skb_seq_state *) {}
unsigned int skb_find_text(struct skbuff *, unsigned int, unsigned int, struct ts_config *) { return ~0u; }
int skb_to_sgvec(struct skbuff *, struct scatterlist *, int, int) { return -90; }
int skb_to_sgvec_nomark(struct skbuff *, struct scatterlist *, int, int) { return -90; }
int skb_splice_bits(struct skbuff *, struct sock *, unsigned int, struct pipe_info *, unsigned int, unsigned int) {
  return 0;
}
int skb_send_sock_locked(struct sock *, struct skbuff *, int, int) { return -12; }
int skb_append_pagefrags(struct skbuff *, struct page *, int, size_t) { return -90; }
void skb_add_rx_frag(struct skbuff *, int, struct page *, int, int, unsigned int) {}
void skb_coalesce_rx_frag(struct skbuff *, int, int, unsigned int) {}
