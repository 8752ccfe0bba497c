// Zero-copy transmission: user pages lent to buffers as fragments until
// the device is done with them.
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/refcount.h"
#include "nolvo/types.h"

struct skbuff;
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
// Copies the user pages of a buffer's zero-copy fragments into kernel pages.
int skb_copy_ubufs(struct skbuff *skb, gfp_t gfp);
// Gives a new buffer a share of the source's zero-copy record.
int skb_zc_share(struct skbuff *nskb, struct skbuff *orig, gfp_t gfp);
