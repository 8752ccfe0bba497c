// The buffer steps corked datagrams of both IP families share: page data
// added to a queued buffer and charged to its sock, and the zero-copy
// record a send lends the user's pages under.
#pragma once

#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/page_frag.h"
#include "nolvo/types.h"

struct page;
struct zc_record;

// Copies len bytes of the sender's data at offset into to; odd is where they
// land in the buffer, for the running checksum.  Negative on a fault.
typedef int (*ip_getfrag_fn)(void *from, char *to, int offset, int len, int odd, struct skbuff *skb);

// Adds len bytes of page at offset to the buffer's page fragments, growing
// the last one when they follow it; false when the buffer has no slot left.
bool cork_append_page_fragment(struct skbuff *skb, struct page *page, unsigned int offset, unsigned int len);
// Paged bytes added to a queued buffer count in its size and are charged to the sock.
void cork_account_paged(struct sock *sk, struct skbuff *skb, unsigned int len);
// Copies up to *copy bytes into the page-fragment cache's page and adds them
// to the buffer; *copy becomes what fitted.  0, -ENOMEM, -EMSGSIZE (the
// buffer has no slot left: nothing copied) or -EFAULT.  The bytes are charged
// to the sock at once, or added to *wmem_delta for the caller to charge.
int cork_copy_to_page_fragment(struct sock *sk, struct skbuff *skb, struct page_frag *pfrag, ip_getfrag_fn getfrag,
                               void *from, int offset, int *copy, int *wmem_delta = nullptr);
// Points a buffer without a record at the send's record (the record's own
// reference goes to the first such buffer).
void cork_zc_attach(struct skbuff *skb, struct zc_record *rec, bool *have_ref);
