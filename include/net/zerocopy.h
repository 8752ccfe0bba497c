// Zero-copy transmission: user pages lent to buffers as fragments until
// the device is done with them.
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/refcount.h"
#include "nolvo/types.h"

struct skbuff;
struct sock;
struct sock_msg;
struct user_struct;

// The completion record a buffer's `zc_arg` points to.
struct zc_record {
  void (*callback)(struct zc_record *rec, bool success);
  u32 id;                     // first notification id
  u16 len;                    // ids covered
  u8 zerocopy : 1;            // sent without copying
  u32 bytelen;
  refcount_t refs;
  struct user_struct *user;   // charged for the pinned pages
  unsigned long num_pg;
};

// The socket's own completion: reports on its error queue.
void sock_zerocopy_callback(struct zc_record *rec, bool success);
// The record of a zero-copy send of size bytes: the current one extended,
// or a new one (coming with a reference for its first buffer); null when
// none can be had.
struct zc_record *sock_zerocopy_realloc(struct sock *sk, size_t size, struct zc_record *current_record);
// Gives back the id a failed send took, and the reference when the caller holds one.
void sock_zerocopy_put_abort(struct zc_record *rec, bool have_ref);
// Lends len bytes of the message's user pages to the buffer as fragments.
int skb_zerocopy_iter_dgram(struct skbuff *skb, struct sock_msg *msg, int len);
// Copies the user pages of a buffer's zero-copy fragments into kernel pages.
int skb_copy_ubufs(struct skbuff *skb, gfp_t gfp);
// Gives a new buffer a share of the source's zero-copy record.
int skb_zc_share(struct skbuff *nskb, struct skbuff *orig, gfp_t gfp);
// The zero-copy record a buffer points to, if any (a tagged pointer, a
// packet ring's frame, is none).
struct zc_record *skb_zc_record(const struct skbuff *skb);
// Points a buffer that has no record at `rec` (null: none), with a
// reference of its own.
void skb_zc_attach(struct skbuff *skb, struct zc_record *rec);
// A new record of one id for a send of size bytes, with a reference for
// the sender and one on the socket; null when none can be had.
struct zc_record *sock_zerocopy_alloc(struct sock *sk, size_t size);
// Drops a reference; the last one completes the record.
void sock_zerocopy_put(struct zc_record *rec);
// Charges (size / page size) + 2 pages to the sender's locked memory: 0 or -ENOBUFS.
int mm_account_pinned_pages(struct zc_record *rec, size_t size);
void mm_unaccount_pinned_pages(struct zc_record *rec);
// Completes the buffer's record as sent and clears its zero-copy flags.
void skb_tx_error(struct skbuff *skb);
// Lends len bytes of the message's user pages to a stream buffer under the
// record: the bytes added, or -EEXIST (another record), -EFAULT, -EMSGSIZE.
int skb_zerocopy_iter_stream(struct sock *sk, struct skbuff *skb, struct sock_msg *msg, int len,
                             struct zc_record *rec);
// Head bytes skb_zerocopy must copy from a source; the rest it can share.
unsigned int skb_zerocopy_headlen(const struct skbuff *from);
// Moves len bytes of from into to, copying hlen head bytes and sharing the rest: 0 or an error.
int skb_zerocopy(struct skbuff *to, struct skbuff *from, int len, int hlen);
