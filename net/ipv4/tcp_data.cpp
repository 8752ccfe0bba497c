// Received payload: in order onto the receive queue, out of order into a
// sequence tree until the hole fills, with the SACK and D-SACK blocks the
// next ACK carries, FIN and urgent data, waking the reader, and keeping
// receive memory within the socket's budget.
#include "net/datagram.h"
#include "net/socket.h"
#include "nolvo/fcntl.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "tcp_input_internal.h"

namespace {

// tcp_data_input sorts a segment by its sequence against rcv_nxt: data that continues the stream
// goes through tcp_queue_in_order and then tcp_ooo_queue_drain, later data within the window goes
// to tcp_ooo_segment, and the rest is dropped with an ACK requested. Both queueing paths reserve
// memory through tcp_rmem_schedule_or_prune, which under pressure compacts buffers first and then
// discards out-of-order ones. The tree, ooo_last_skb, the SACK blocks and rcv_nxt in tcp_sock must
// stay in step, and pred_word is zeroed whenever segments need the full path. The remaining
// functions size the buffers, handle urgent data and FIN, and wake readers and writers.
constexpr unsigned int COLLAPSED_MAX = 3840;  // a page less the shared-info area
constexpr unsigned int TRUESIZE_EXTRA = 448;

void wake_async(const struct sock *sk, int how, int band) {
  if (sock_flag(sk, sk_flag::fasync)) sock_wake_async(sk->wait_record, how, band);
}

// The flag is shared by all of TCP; the socket passed in plays no part.
bool tcp_under_memory_pressure(const struct sock *sk) { return READ_ONCE(tcp_memory_pressure) != 0; }

// Passes null through, so that the result of rb_next or rb_first can be given to it directly.
struct skbuff *tree_skb(struct rb_tree_node *n) { return n ? rb_entry(n, struct skbuff, tree_node) : nullptr; }
struct skbuff *ooo_first(struct tcp_sock *tp) { return tree_skb(rb_first(&tp->ooo_queue)); }

// Refuses a segment but still asks for a prompt ACK, so that the peer learns what is expected. The
// segment is freed here, and callers must not touch it afterwards.
void tcp_enter_out_of_window(struct sock *sk, struct skbuff *skb) {
  tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
  inet_csk(sk)->ack_state.ack_pending |= ACK_PENDING_SCHED;
  tcp_drop_segment(sk, skb);
}

// Ranges exclude their end, and touching ones merge as well: 1000-2000 with 2000-3000 becomes
// 1000-3000, while 2001-3000 is left alone and returns false.
bool sack_extend(struct tcp_sack_block *sp, u32 seq, u32 end_seq) {
  if (!after(seq, sp->end_seq) && !after(sp->start_seq, end_seq)) {
    if (before(seq, sp->start_seq)) sp->start_seq = seq;
    if (after(end_seq, sp->end_seq)) sp->end_seq = end_seq;
    return true;
  }
  return false;
}

// There is room for one D-SACK block per ACK. A further range that does not touch it goes
// unreported.
void dsack_extend(struct sock *sk, u32 seq, u32 end_seq) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!tp->rx_opt.dsack)
    tcp_dsack_record(sk, seq, end_seq);
  else
    sack_extend(&tp->dsack_block, seq, end_seq);
}

// Merges the front block with every other block it now touches.
void sack_maybe_coalesce(struct tcp_sock *tp) {
  struct tcp_sack_block *sp = &tp->sack_blocks[0];
  int this_sack = 1;
  while (this_sack < tp->rx_opt.num_sacks) {
    struct tcp_sack_block *swalk = &tp->sack_blocks[this_sack];
    if (sack_extend(sp, swalk->start_seq, swalk->end_seq)) {
      tp->rx_opt.num_sacks--;
      // Closes the gap and tries the same index again, since the next block has just moved into
      // it.
      for (int i = this_sack; i < tp->rx_opt.num_sacks; i++) tp->sack_blocks[i] = tp->sack_blocks[i + 1];
      continue;
    }
    this_sack++;
  }
}

// Keeps the block with the newest segment in front, as SACK asks of the first block. A block that
// grows moves to the front and may then touch others, hence the coalescing.
void sack_new_ofo_range(struct sock *sk, u32 seq, u32 end_seq) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_sack_block *sp = &tp->sack_blocks[0];
  int cur_sacks = tp->rx_opt.num_sacks;
  if (!cur_sacks) {
    sp[0] = {seq, end_seq};
    tp->rx_opt.num_sacks = 1;
    return;
  }
  for (int this_sack = 0; this_sack < cur_sacks; this_sack++) {
    if (sack_extend(&sp[this_sack], seq, end_seq)) {
      // Flushed before the move, while the blocks still stand in their old order.
      if (this_sack >= 2 && tp->compressed_ack_cnt) tcp_flush_compressed_ack(sk);
      struct tcp_sack_block hit = sp[this_sack];
      for (int i = this_sack; i > 0; i--) sp[i] = sp[i - 1];
      sp[0] = hit;
      if (cur_sacks > 1) sack_maybe_coalesce(tp);
      return;
    }
  }
  if (cur_sacks >= 2 && tp->compressed_ack_cnt) tcp_flush_compressed_ack(sk);
  // A full list forgets its oldest block.
  if (cur_sacks >= 4) {
    // With three to shift, the copy below overwrites the fourth slot, and num_sacks ends at four
    // again.
    cur_sacks = 3;
    tp->rx_opt.num_sacks--;
  }
  for (int i = cur_sacks; i > 0; i--) sp[i] = sp[i - 1];
  sp[0] = {seq, end_seq};
  tp->rx_opt.num_sacks++;
}

// Charges the buffer to the receive budget and ties its release to sock_rfree. Callers reserve the
// memory beforehand, by schedule or by forced charge.
void owner_r(struct sock *sk, struct skbuff *skb) {
  skb->sk = sk;
  skb->destructor = sock_rfree;
  atomic_add((int)skb->true_size, &sk->backlog.recv_mem);
  sk_mem_charge(sk, (int)skb->true_size);
}

// Appends `skb` to an out-of-order neighbour ending where it starts.
bool ooo_try_append(struct sock *sk, struct skbuff *to, struct skbuff *skb, bool *fragstolen) {
  if (TCP_SKB_CB(to)->end_seq != TCP_SKB_CB(skb)->seq) return false;
  // Counted before the merge changes either buffer. The sum is capped at 65535 to fit gso_segs.
  u32 segs = tcp_rx_seg_count(to) + tcp_rx_seg_count(skb);
  if (!tcp_coalesce_into(sk, to, skb, fragstolen)) return false;
  skb_shinfo(to)->gso_segs = (u16)min(segs, 65535u);
  return true;
}

void tcp_ooo_segment(struct sock *sk, struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  // Copied out because the buffer may be merged or freed before add_sack needs the range.
  u32 seq = cb->seq, end_seq = cb->end_seq;
  bool fragstolen = false;
  if (tp->ecn_flags & ECN_OK) tcp_ecn_check_ce_mark(sk, skb);
  if (tcp_rmem_schedule_or_prune(sk, skb, skb->true_size)) {
    tcp_count_ext(sk, TCPEXT_TCPOFODROP);
    // Waking the reader lets it empty the receive queue, which frees memory for the
    // retransmission.
    sk->data_ready(sk);
    tcp_drop_segment(sk, skb);
    return;
  }
  // Turns header prediction off while there is a hole; tcp_fast_path_check turns it on again once
  // the tree is empty.
  tp->pred_word = 0;
  inet_csk(sk)->ack_state.ack_pending |= ACK_PENDING_SCHED;
  tp->rcv_ooo_packets += tcp_rx_seg_count(skb);
  tcp_count_ext(sk, TCPEXT_TCPOFOQUEUE);

  struct rb_tree_node **p = &tp->ooo_queue.node, *parent = nullptr;
  if (!*p) {
    if (tp->rx_opt.sack_ok) {
      tp->rx_opt.num_sacks = 1;
      tp->sack_blocks[0] = {seq, end_seq};
    }
    rb_link_node(&skb->tree_node, nullptr, p);
    rb_insert_color(&skb->tree_node, &tp->ooo_queue);
    tp->ooo_last_skb = skb;
    // The SACK list was set directly above, so add_sack is skipped.
    goto queued;
  }
  // After a single loss, segments usually arrive in order behind the hole, so the highest buffer
  // is tried before any tree walk.
  if (ooo_try_append(sk, tp->ooo_last_skb, skb, &fragstolen)) {
  coalesced:
    if (tp->rx_opt.sack_ok) tcp_grow_rcv_ssthresh(sk, skb, true);
    kfree_skb_partial(skb, fragstolen);
    // A null skb tells the end of the function that nothing is left to charge to the socket.
    skb = nullptr;
    goto add_sack;
  }
  if (!before(seq, TCP_SKB_CB(tp->ooo_last_skb)->end_seq)) {
    // ooo_last_skb is the rightmost node, so its right child is free and no search is needed.
    parent = &tp->ooo_last_skb->tree_node;
    p = &parent->right;
    goto insert;
  }
  p = &tp->ooo_queue.node;
  while (*p) {
    parent = *p;
    struct skbuff *skb1 = tree_skb(parent);
    struct tcp_segment_cb *cb1 = TCP_SKB_CB(skb1);
    if (before(seq, cb1->seq)) {
      p = &parent->left;
      continue;
    }
    if (before(seq, cb1->end_seq)) {
      // For example 1200-1400 inside a queued 1000-1500: the new copy is dropped and reported as a
      // duplicate.
      if (!after(end_seq, cb1->end_seq)) {
        // Everything is already queued.
        tcp_count_ext(sk, TCPEXT_TCPOFOMERGE);
        tcp_drop_segment(sk, skb);
        skb = nullptr;
        tcp_dsack_record(sk, seq, end_seq);
        goto add_sack;
      }
      if (after(seq, cb1->seq)) {
        // Partial overlap.
        tcp_dsack_record(sk, seq, cb1->end_seq);
      } else {
        // The segment covers the node: it takes the node's place.
        rb_replace_node(&skb1->tree_node, &skb->tree_node, &tp->ooo_queue);
        dsack_extend(sk, cb1->seq, cb1->end_seq);
        tcp_count_ext(sk, TCPEXT_TCPOFOMERGE);
        tcp_drop_segment(sk, skb1);
        goto merge_right;
      }
    } else if (ooo_try_append(sk, skb1, skb, &fragstolen)) {
      goto coalesced;
    }
    p = &parent->right;
  }
insert:
  rb_link_node(&skb->tree_node, parent, p);
  rb_insert_color(&skb->tree_node, &tp->ooo_queue);
merge_right:
  // Removes later nodes that the new segment covers. For 1000-4000, a node 1500-2000 is dropped,
  // while 3500-5000 stays and 3500-4000 is reported as a duplicate.
  for (struct skbuff *skb1; (skb1 = tree_skb(rb_next(&skb->tree_node)));) {
    if (!after(end_seq, TCP_SKB_CB(skb1)->seq)) break;
    if (before(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
      dsack_extend(sk, TCP_SKB_CB(skb1)->seq, end_seq);
      break;
    }
    rb_erase(&skb1->tree_node, &tp->ooo_queue);
    dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
    tcp_count_ext(sk, TCPEXT_TCPOFOMERGE);
    tcp_drop_segment(sk, skb1);
  }
  // Also covers the case where the segment replaced or swallowed the former last node.
  if (!rb_next(&skb->tree_node)) tp->ooo_last_skb = skb;
add_sack:
  if (tp->rx_opt.sack_ok) sack_new_ofo_range(sk, seq, end_seq);
queued:
  if (skb) {
    if (tp->rx_opt.sack_ok) tcp_grow_rcv_ssthresh(sk, skb, false);
    skb_shrink_to_linear(skb);
    owner_r(sk, skb);
  }
}

// Collapses the receive queue or a run of the out-of-order tree into
// compact buffers.  `list` and `root` say where the run lives.
void tcp_collapse_range(struct sock *sk, struct skb_queue *list, struct rb_tree_root *root, struct skbuff *head,
                    struct skbuff *tail, u32 start, u32 end) {
  // The receive queue is a ring through its head, so reaching the head means the end; the tree
  // ends in null.
  auto next_of = [&](struct skbuff *skb) -> struct skbuff * {
    if (list) return skb->next == (struct skbuff *)list ? nullptr : skb->next;
    return tree_skb(rb_next(&skb->tree_node));
  };
  auto tcp_collapse_drop_one = [&](struct skbuff *skb) -> struct skbuff * {
    // The successor must be found before the buffer is unlinked and freed.
    struct skbuff *next = next_of(skb);
    if (list)
      __skb_unlink(skb, list);
    else
      rb_erase(&skb->tree_node, root);
    kfree_skb(skb);
    tcp_count_ext(sk, TCPEXT_TCPRCVCOLLAPSED);
    return next;
  };
  struct skbuff *skb = head;
  struct skb_queue tmp;
  skb_queue_head_init(&tmp);
  // Skips buffers that need no work and stops at the first one worth copying: too much memory for
  // its payload, a start before `start`, or a neighbour that does not follow on exactly. If there
  // is none, the run stays as it is. `tail` is the first buffer beyond the run, and null means to
  // the end.
  for (;;) {
    if (!skb || skb == tail) return;
    struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
    if (!after(cb->end_seq, start)) {
      skb = tcp_collapse_drop_one(skb);
      continue;
    }
    struct skbuff *n = next_of(skb);
    bool synfin = cb->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN);
    // With a window scale of 1, a buffer of 4096 bytes counts as 2048 of window, so one holding
    // 500 bytes is worth compacting.
    if ((!synfin && tcp_win_from_space(sk, (int)skb->true_size) > (int)skb->len) || before(cb->seq, start) ||
        (n && n != tail && cb->end_seq != TCP_SKB_CB(n)->seq))
      break;
    start = cb->end_seq;
    skb = n;
  }
  // SYN and FIN take up a sequence number without a payload byte, so such buffers are not copied.
  if (!skb || skb == tail || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN))) return;
  while (before(start, end)) {
    unsigned int copy = min(COLLAPSED_MAX, end - start);
    struct skbuff *nskb = alloc_skb(copy, GFP_ATOMIC);
    // Out of memory ends the work early; what has been copied so far is still kept.
    if (!nskb) break;
    // Takes over flags and the other fields; the sequence range then starts empty and grows with
    // each piece copied.
    __builtin_memcpy(nskb->control_block, skb->control_block, sizeof(skb->control_block));
    TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
    if (list)
      __skb_queue_before(list, skb, nskb);
    else
      __skb_queue_tail(&tmp, nskb);
    owner_r(sk, nskb);
    while (copy > 0) {
      // For a buffer 1000-1500 and start 1200, offset is 200 and size 300.
      int offset = (int)(start - TCP_SKB_CB(skb)->seq);
      int size = (int)(TCP_SKB_CB(skb)->end_seq - start);
      if (size > 0 && offset < (int)skb->len) {
        size = min(copy, (unsigned int)min(size, (int)skb->len - offset));
        if (skb_copy_bits(skb, offset, skb_put(nskb, (unsigned int)size), size)) goto end;
        TCP_SKB_CB(nskb)->end_seq += (u32)size;
        copy -= (unsigned int)size;
        start += (u32)size;
      } else {
        // Nothing left of this buffer (a trailing flag byte is never collapsed).
        start = TCP_SKB_CB(skb)->end_seq;
      }
      if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
        // A source buffer is freed as soon as its last byte is copied, so old and new memory
        // overlap for a short stretch only.
        skb = tcp_collapse_drop_one(skb);
        if (!skb || skb == tail || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN))) goto end;
      }
    }
  }
end:
  while (struct skbuff *nskb = __skb_dequeue(&tmp)) tcp_seq_tree_insert(root, nskb);
}

// Walks the tree in runs of overlapping or adjoining buffers and hands each run to
// tcp_collapse_range, with the first buffer after it as the limit. That buffer is left untouched,
// so the next run can start from it.
void collapse_ooo(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  u32 sum_tiny = 0;
  struct skbuff *skb = ooo_first(tp);
  if (!skb) return;
  struct skbuff *head = skb;
  u32 start = TCP_SKB_CB(skb)->seq, end = TCP_SKB_CB(skb)->end_seq;
  u32 range_truesize = skb->true_size;
  for (;;) {
    skb = tree_skb(rb_next(&skb->tree_node));
    if (!skb || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
      // A lone buffer spanning less than COLLAPSED_MAX gains little. Once such buffers add up to
      // an eighth of recv_buf, 16384 of 131072, the walk is given up.
      if (range_truesize != head->true_size || end - start >= COLLAPSED_MAX) {
        tcp_collapse_range(sk, nullptr, &tp->ooo_queue, head, skb, start, end);
      } else {
        sum_tiny += range_truesize;
        if (sum_tiny > (u32)sk->recv_buf >> 3) break;
      }
      if (!skb) break;
      head = skb;
      start = TCP_SKB_CB(skb)->seq;
      end = TCP_SKB_CB(skb)->end_seq;
      range_truesize = skb->true_size;
    } else {
      range_truesize += skb->true_size;
      if (before(TCP_SKB_CB(skb)->seq, start)) start = TCP_SKB_CB(skb)->seq;
      if (after(TCP_SKB_CB(skb)->end_seq, end)) end = TCP_SKB_CB(skb)->end_seq;
    }
  }
  // Collapsing may have freed the old last buffer, so the pointer is looked up again.
  tp->ooo_last_skb = tree_skb(rb_last(&tp->ooo_queue));
}

// Tries the mildest remedy first: a larger buffer or smaller window, then compaction, then
// dropping out-of-order data. Returns 0 as soon as memory fits recv_buf and -1 if the caller has
// to drop the segment.
int tcp_prune_queue(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  tcp_count_ext(sk, TCPEXT_PRUNECALLED);
  if (sk_rmem_alloc_get(sk) >= sk->recv_buf) {
    inet_csk(sk)->ack_state.ack_quick = 0;
    if (sk->recv_buf < sock_net(sk)->ipv4.sysctl_tcp_rmem[2] && !(sk->user_locks & SOCK_RCVBUF_LOCK) &&
        !tcp_under_memory_pressure(sk) && atomic_long_read(&tcp_memory_allocated) < sysctl_tcp_mem[0])
      WRITE_ONCE(sk->recv_buf, min(sk_rmem_alloc_get(sk), sock_net(sk)->ipv4.sysctl_tcp_rmem[2]));
    // Still over budget, so the window target falls to two segments, 2920 bytes with an adv_mss of
    // 1460.
    if (sk_rmem_alloc_get(sk) > sk->recv_buf) tp->rcv_ssthresh = min(tp->rcv_wnd_clamp, 2u * tp->adv_mss);
  } else if (tcp_under_memory_pressure(sk)) {
    tp->rcv_ssthresh = min(tp->rcv_ssthresh, 4u * tp->adv_mss);
  }
  if (sk_rmem_alloc_get(sk) <= sk->recv_buf) return 0;
  collapse_ooo(sk);
  if (!skb_queue_empty(&sk->receive_queue))
    tcp_collapse_range(sk, &sk->receive_queue, nullptr, skb_peek(&sk->receive_queue), nullptr, tp->read_seq,
                   tp->rcv_nxt);
  sk_mem_reclaim(sk);
  if (sk_rmem_alloc_get(sk) <= sk->recv_buf) return 0;
  tcp_prune_ooo_queue(sk);
  if (sk_rmem_alloc_get(sk) <= sk->recv_buf) return 0;
  tcp_count_ext(sk, TCPEXT_RCVPRUNED);
  tp->pred_word = 0;
  return -1;
}

} // namespace

// How much of a buffer may be offered as window, the rest being overhead. Of 4096 bytes, scale 1
// gives 2048, scale 2 gives 3072, scale -2 gives 1024 and scale 0 gives everything.
int tcp_win_from_space(const struct sock *sk, int space) {
  int s = tcp_net(sock_net(sk))->tcp_adv_win_scale;
  return s <= 0 ? space >> -s : space - (space >> s);
}

void tcp_rcv_spurious_retrans(struct sock *sk, const struct skbuff *skb) {
  // The peer sends the same data again: a path change may help.
  if (TCP_SKB_CB(skb)->seq == tcp_sk(sk)->dsack_block.start_seq && sk->tx_hash) {
    u32 h;
    // Zero stands for no hash in the test above, so it is drawn again.
    do h = get_random_u32();
    while (!h);
    sk->tx_hash = h;
    tcp_count_ext(sk, TCPEXT_TCPDUPLICATEDATAREHASH);
  }
}

void tcp_drop_segment(struct sock *sk, struct skbuff *skb) {
  // Counts segments rather than buffers, and must read the count before the buffer is freed.
  atomic_add((int)tcp_rx_seg_count(skb), &sk->drops);
  kfree_skb(skb);
}

void tcp_fast_path_check(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  // Header prediction needs an empty tree, an open window, memory to spare and no urgent data
  // pending.
  if (RB_EMPTY_ROOT(&tp->ooo_queue) && tp->rcv_wnd && sk_rmem_alloc_get(sk) < sk->recv_buf && !tp->urg_data)
    tcp_fast_path_on(tp);
}

void tcp_seq_tree_insert(struct rb_tree_root *root, struct skbuff *skb) {
  struct rb_tree_node **p = &root->node, *parent = nullptr;
  while (*p) {
    parent = *p;
    // A buffer with an equal sequence goes to the right, after the one already there.
    if (before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tree_skb(parent))->seq))
      p = &parent->left;
    else
      p = &parent->right;
  }
  rb_link_node(&skb->tree_node, parent, p);
  rb_insert_color(&skb->tree_node, root);
}

void tcp_ooo_queue_purge(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct rb_tree_node *n = rb_first(&tp->ooo_queue);
  while (n) {
    struct skbuff *skb = tree_skb(n);
    // The next node is taken before the current one leaves the tree.
    n = rb_next(n);
    rb_erase(&skb->tree_node, &tp->ooo_queue);
    kfree_skb(skb);
  }
  tp->ooo_last_skb = nullptr;
}

// Merges the bytes of `from` into `to` and charges just the extra memory. The caller has checked
// that `from` starts where `to` ends, and on success must free it with kfree_skb_partial and the
// returned fragstolen.
bool tcp_coalesce_into(struct sock *sk, struct skbuff *to, struct skbuff *from, bool *fragstolen) {
  int delta;
  *fragstolen = false;
  if (!skb_try_coalesce(to, from, fragstolen, &delta)) return false;
  atomic_add(delta, &sk->backlog.recv_mem);
  sk_mem_charge(sk, delta);
  tcp_count_ext(sk, TCPEXT_TCPRCVCOALESCE);
  struct tcp_segment_cb *tcb = TCP_SKB_CB(to), *fcb = TCP_SKB_CB(from);
  tcb->end_seq = fcb->end_seq;
  tcb->ack_seq = fcb->ack_seq;
  // Joining the flags keeps a FIN carried by the merged segment.
  tcb->tcp_flags |= fcb->tcp_flags;
  if (fcb->has_rx_tstamp) {
    to->timestamp = from->timestamp;
    tcb->has_rx_tstamp = 1;
  }
  return true;
}

// Returns nonzero if the tail absorbed the segment; the caller then has to free it, otherwise the
// queue owns it.
int tcp_queue_in_order(struct sock *sk, struct skbuff *skb, bool *fragstolen) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct skbuff *tail = skb_peek_tail(&sk->receive_queue);
  int eaten = tail && TCP_SKB_CB(tail)->end_seq == TCP_SKB_CB(skb)->seq && tcp_coalesce_into(sk, tail, skb, fragstolen);
  u32 end_seq = TCP_SKB_CB(skb)->end_seq;
  // Counts the new part alone: a segment 900-1500 with rcv_nxt at 1000 adds 500.
  tp->bytes_received += end_seq - tp->rcv_nxt;
  WRITE_ONCE(tp->rcv_nxt, end_seq);
  if (!eaten) {
    __skb_queue_tail(&sk->receive_queue, skb);
    owner_r(sk, skb);
  }
  return eaten;
}

void tcp_dsack_record(struct sock *sk, u32 seq, u32 end_seq) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (tp->rx_opt.dsack) {
    sack_extend(&tp->dsack_block, seq, end_seq);
    return;
  }
  if (!tp->rx_opt.sack_ok || !tcp_net(sock_net(sk))->tcp_dsack) return;
  // Data below rcv_nxt was already taken in order; anything above it duplicates a buffer in the
  // tree.
  tcp_count_ext(sk, before(seq, tp->rcv_nxt) ? TCPEXT_TCPDSACKOLDSENT : TCPEXT_TCPDSACKOFOSENT);
  tp->rx_opt.dsack = 1;
  tp->dsack_block = {seq, end_seq};
}

// Runs after the drain, when a block that starts at or below rcv_nxt should lie completely below
// it. With an empty tree there is nothing left to report.
void tcp_sack_remove_covered(struct tcp_sock *tp) {
  if (RB_EMPTY_ROOT(&tp->ooo_queue)) {
    tp->rx_opt.num_sacks = 0;
    return;
  }
  int num = tp->rx_opt.num_sacks;
  for (int i = 0; i < num;) {
    struct tcp_sack_block *sp = &tp->sack_blocks[i];
    if (!before(tp->rcv_nxt, sp->start_seq)) {
      WARN_ON(after(sp->end_seq, tp->rcv_nxt));
      for (int j = i + 1; j < num; j++) tp->sack_blocks[j - 1] = tp->sack_blocks[j];
      num--;
      continue;
    }
    i++;
  }
  tp->rx_opt.num_sacks = (u8)num;
}

// Moves buffers that now continue the stream from the tree to the receive queue, and stops at the
// next hole or a FIN.
void tcp_ooo_queue_drain(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  u32 dsack_high = tp->rcv_nxt;
  bool fin = false, fragstolen, eaten;
  struct skbuff *skb;
  while ((skb = ooo_first(tp))) {
    struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
    if (after(cb->seq, tp->rcv_nxt)) break;
    // Reports bytes that arrived twice: with rcv_nxt at 2000, a buffer 1500-2500 gives a D-SACK of
    // 1500-2000.
    if (before(cb->seq, dsack_high)) {
      u32 dsack = dsack_high;
      if (before(cb->end_seq, dsack_high)) dsack_high = cb->end_seq;
      dsack_extend(sk, cb->seq, dsack);
    }
    rb_erase(&skb->tree_node, &tp->ooo_queue);
    if (!after(cb->end_seq, tp->rcv_nxt)) {
      tcp_drop_segment(sk, skb);
      continue;
    }
    struct skbuff *tail = skb_peek_tail(&sk->receive_queue);
    // The buffer already belongs to the socket: a merge moves its bytes only.
    skb_orphan(skb);
    eaten = tail && TCP_SKB_CB(tail)->end_seq == cb->seq && tcp_coalesce_into(sk, tail, skb, &fragstolen);
    tp->bytes_received += cb->end_seq - tp->rcv_nxt;
    WRITE_ONCE(tp->rcv_nxt, cb->end_seq);
    // Read now, because an absorbed buffer is freed just below.
    fin = cb->tcp_flags & TCPHDR_FIN;
    if (eaten) {
      kfree_skb_partial(skb, fragstolen);
    } else {
      __skb_queue_tail(&sk->receive_queue, skb);
      owner_r(sk, skb);
    }
    if (fin) {
      tcp_fin_received(sk);
      // tcp_fin_received has purged the tree, and nothing can follow a FIN.
      break;
    }
  }
  if (RB_EMPTY_ROOT(&tp->ooo_queue)) tp->ooo_last_skb = nullptr;
}

void tcp_data_input(struct sock *sk, struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  bool fragstolen = false;
  // Takes up no sequence space, so there is nothing to queue or acknowledge.
  if (cb->seq == cb->end_seq) {
    kfree_skb(skb);
    return;
  }
  skb_dst_drop(skb);
  __skb_pull(skb, tcp_doff(tcp_hdr(skb)) * 4);
  // Each segment reports its own duplicates; dsack_block keeps its old values for
  // tcp_rcv_spurious_retrans.
  tp->rx_opt.dsack = 0;

  if (cb->seq == tp->rcv_nxt) {
    if (tcp_receive_window(tp) == 0) {
      tcp_count_ext(sk, TCPEXT_TCPZEROWINDOWDROP);
      tcp_enter_out_of_window(sk, skb);
      return;
    }
  // Partly old segments join here too, once their duplicate part is recorded.
  queue_and_out:
    if (skb_queue_empty(&sk->receive_queue)) {
      // In-order data into an empty receive queue is never refused.
      tcp_forced_mem_charge(sk, (int)skb->true_size);
    } else if (tcp_rmem_schedule_or_prune(sk, skb, skb->true_size)) {
      tcp_count_ext(sk, TCPEXT_TCPRCVQDROP);
      sk->data_ready(sk);
      tcp_drop_segment(sk, skb);
      return;
    }
    int eaten = tcp_queue_in_order(sk, skb, &fragstolen);
    if (skb->len) tcp_data_recv_event(sk, skb);
    if (cb->tcp_flags & TCPHDR_FIN) tcp_fin_received(sk);
    // A FIN handled just above has already emptied the tree, in which case this is skipped.
    if (!RB_EMPTY_ROOT(&tp->ooo_queue)) {
      tcp_ooo_queue_drain(sk);
      // The hole is filled: say so at once.
      if (RB_EMPTY_ROOT(&tp->ooo_queue)) inet_csk(sk)->ack_state.ack_pending |= ACK_PENDING_NOW;
    }
    // Follows the drain, which is what moves rcv_nxt past the blocks.
    if (tp->rx_opt.num_sacks) tcp_sack_remove_covered(tp);
    tcp_fast_path_check(sk);
    // Freed this late because cb, used above for the FIN, lives inside the buffer.
    if (eaten) kfree_skb_partial(skb, fragstolen);
    if (!sock_flag(sk, sk_flag::dead)) tcp_wake_reader(sk);
    return;
  }
  // Everything was received before, so our ACK was probably lost. The peer gets a D-SACK and a
  // fresh ACK.
  if (!after(cb->end_seq, tp->rcv_nxt)) {
    tcp_rcv_spurious_retrans(sk, skb);
    tcp_count_ext(sk, TCPEXT_DELAYEDACKLOST);
    tcp_dsack_record(sk, cb->seq, cb->end_seq);
    tcp_enter_out_of_window(sk, skb);
    return;
  }
  if (!before(cb->seq, tp->rcv_nxt + tcp_receive_window(tp))) {
    tcp_enter_out_of_window(sk, skb);
    return;
  }
  if (before(cb->seq, tp->rcv_nxt)) {
    // With rcv_nxt at 1000, a segment 800-1300 reports 800-1000 and is queued for its 300 new
    // bytes.
    tcp_dsack_record(sk, cb->seq, tp->rcv_nxt);
    if (!tcp_receive_window(tp)) {
      tcp_count_ext(sk, TCPEXT_TCPZEROWINDOWDROP);
      tcp_enter_out_of_window(sk, skb);
      return;
    }
    goto queue_and_out;
  }
  tcp_ooo_segment(sk, skb);
}

int tcp_rmem_schedule_or_prune(struct sock *sk, struct skbuff *skb, unsigned int size) {
  if (sk_rmem_alloc_get(sk) <= sk->recv_buf && sk_rmem_schedule(sk, skb, (int)size)) return 0;
  if (tcp_prune_queue(sk) < 0) return -1;
  // Each successful prune removes at least one buffer, so the loop ends with memory granted or an
  // empty tree.
  while (!sk_rmem_schedule(sk, skb, (int)size)) {
    if (!tcp_prune_ooo_queue(sk)) return -1;
  }
  return 0;
}

// Drops from the highest sequence down, since that data is furthest from being delivered. Returns
// false if the tree was already empty.
bool tcp_prune_ooo_queue(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (RB_EMPTY_ROOT(&tp->ooo_queue)) return false;
  tcp_count_ext(sk, TCPEXT_OFOPRUNED);
  // Memory is checked after each batch of an eighth of recv_buf, 16384 for 131072, rather than
  // after each buffer.
  int goal = sk->recv_buf >> 3;
  struct rb_tree_node *node = tp->ooo_last_skb ? &tp->ooo_last_skb->tree_node : rb_last(&tp->ooo_queue);
  do {
    struct rb_tree_node *prev = rb_prev(node);
    struct skbuff *skb = tree_skb(node);
    rb_erase(node, &tp->ooo_queue);
    goal -= (int)skb->true_size;
    tcp_drop_segment(sk, skb);
    tp->ooo_last_skb = tree_skb(prev);
    if (!prev || goal <= 0) {
      sk_mem_reclaim(sk);
      if (sk_rmem_alloc_get(sk) <= sk->recv_buf && !tcp_under_memory_pressure(sk)) break;
      goal = sk->recv_buf >> 3;
    }
    node = prev;
  } while (node);
  tp->ooo_last_skb = tree_skb(rb_last(&tp->ooo_queue));
  // The blocks may name data that has just been dropped, so they are all withdrawn.
  if (tp->rx_opt.sack_ok) {
    tp->rx_opt.dsack = 0;
    tp->rx_opt.num_sacks = 0;
  }
  return true;
}

// Raises the window target as segments arrive, faster when they use their memory well, and within
// the free receive space.
void tcp_grow_rcv_ssthresh(struct sock *sk, const struct skbuff *skb, bool adjust) {
  struct tcp_sock *tp = tcp_sk(sk);
  int room = (int)min((int)tp->rcv_wnd_clamp,
                      tcp_win_from_space(sk, sk->recv_buf - sk->backlog.len - sk_rmem_alloc_get(sk))) -
             (int)tp->rcv_ssthresh;
  if (room <= 0 || tcp_under_memory_pressure(sk)) return;
  int truesize = (int)skb->true_size;
  // For a merged segment without linear data the head is left out of the cost, unless that would
  // put the cost below the payload.
  if (adjust && !skb_headlen(skb)) {
    int head = (int)(skb_end_offset(skb) + TRUESIZE_EXTRA);
    if (truesize - head >= (int)skb->len) truesize -= head;
  }
  int incr = 0;
  if (tcp_win_from_space(sk, truesize) <= (int)skb->len) {
    incr = 2 * tp->adv_mss;
  } else {
    int t = tcp_win_from_space(sk, truesize) >> 1;
    int w = tcp_win_from_space(sk, sock_net(sk)->ipv4.sysctl_tcp_rmem[2]) >> 1;
    // Thinner packets are accepted while the target is small. At scale 1, 536 bytes in 2304 fail
    // at t 576 and pass at 288; with an rmem limit of 6291456 that requires a target of at most
    // 786432.
    while ((int)tp->rcv_ssthresh <= w) {
      if (t <= (int)skb->len) {
        incr = 2 * inet_csk(sk)->ack_state.rcv_mss;
        break;
      }
      t >>= 1;
      w >>= 1;
    }
  }
  if (incr) {
    // At least twice the payload, but no more than the room left.
    incr = max(incr, 2 * (int)skb->len);
    tp->rcv_ssthresh += (u32)min(room, incr);
    inet_csk(sk)->ack_state.ack_quick |= 1;
  }
}

void tcp_rcv_buf_autotune(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  tcp_mstamp_refresh(tp);
  // Without an RTT estimate, or before rtt_us >> 3 microseconds have passed, the current
  // measurement goes on.
  if (!tp->rcv_rtt_est.rtt_us || tp->mstamp_us - tp->rcvq_space.time < (tp->rcv_rtt_est.rtt_us >> 3)) return;
  int copied = (int)(tp->read_seq - tp->rcvq_space.seq);
  if (copied > (int)tp->rcvq_space.space) {
    if (tn->tcp_moderate_rcvbuf && !(sk->user_locks & SOCK_RCVBUF_LOCK)) {
      u64 space = tp->rcvq_space.space ? tp->rcvq_space.space : 1;
      // Twice what the reader took, plus 16 segments, then raised by the growth rate. With adv_mss
      // 1460, 60000 bytes read after 40000 give 143360, and half again as much read doubles it to
      // 286720.
      u64 rcvwin = ((u64)copied << 1) + 16 * tp->adv_mss;
      u64 grow = rcvwin * (u64)(copied - (int)tp->rcvq_space.space);
      grow = grow / space;
      rcvwin += grow << 1;
      // Memory per full segment, raised until its window share holds adv_mss. At scale 1 this
      // reaches 2996, and 196 segments make a buffer of 587216.
      int rcvmem = tp->adv_mss + 768;
      while (tcp_win_from_space(sk, rcvmem) < tp->adv_mss) rcvmem += 128;
      u64 rcvbuf = (tp->adv_mss ? rcvwin / tp->adv_mss : 0) * (u64)rcvmem;
      if (rcvbuf > (u64)sock_net(sk)->ipv4.sysctl_tcp_rmem[2]) rcvbuf = (u64)sock_net(sk)->ipv4.sysctl_tcp_rmem[2];
      if ((int)rcvbuf > sk->recv_buf) {
        WRITE_ONCE(sk->recv_buf, (int)rcvbuf);
        // The clamp follows the buffer, otherwise the window could not use the added space.
        tp->rcv_wnd_clamp = (u32)tcp_win_from_space(sk, (int)rcvbuf);
      }
    }
    tp->rcvq_space.space = (u32)copied;
  }
  tp->rcvq_space.seq = tp->read_seq;
  tp->rcvq_space.time = tp->mstamp_us;
}

void tcp_grow_sndbuf(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  // Memory per segment, rounded up to a power of two before a fixed extra: 1460 + 576 = 2036
  // becomes 2048 + 192 = 2240.
  u32 per_mss = max((u32)tp->rx_opt.mss_clamp, tp->mss_cur) + 576;
  u32 pow = 1;
  while (pow < per_mss) pow <<= 1;
  per_mss = pow + 192;
  u32 segs = max(10u, max(tp->snd_cwnd, tp->reordering + 1));
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  // Without a sndbuf_expand hook, as with cubic, the factor is 2; ten segments of 2240 then ask
  // for 44800 bytes.
  u32 factor = ca && ca->sndbuf_expand ? ca->sndbuf_expand(sk) : 2;
  u64 sndmem = (u64)factor * segs * per_mss;
  if ((u64)sk->send_buf < sndmem)
    WRITE_ONCE(sk->send_buf, (int)min(sndmem, (u64)sock_net(sk)->ipv4.sysctl_tcp_wmem[2]));
}

void tcp_check_write_space(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct socket *sock = sk->socket;
  // Unless a writer has run out of space there is nobody to wake.
  if (!sock || !test_bit(SOCK_NOSPACE, &sock->flags)) return;
  if (!(sk->user_locks & SOCK_SNDBUF_LOCK) && !tcp_under_memory_pressure(sk) &&
      atomic_long_read(&tcp_memory_allocated) < sysctl_tcp_mem[0] && tcp_packets_in_flight(tp) < tp->snd_cwnd) {
    tcp_grow_sndbuf(sk);
    tp->snd_cwnd_stamp = tcp_now();
  }
  sk->write_space(sk);
  // The flag is tested again because the callback may leave it set; the limited period ends once
  // it is clear.
  if (!test_bit(SOCK_NOSPACE, &sock->flags)) tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
}

void tcp_urgent_input(struct sock *sk, struct skbuff *skb, const struct tcp_header *th) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (th->flags & TCPHDR_URG) {
    u32 ptr = tcp_swab16(th->urg_ptr);
    // Unless tcp_stdurg is set, the pointer is taken as one past the urgent byte: sequence 5000
    // with pointer 10 gives 5009.
    if (ptr && !tcp_net(sock_net(sk))->tcp_stdurg) ptr--;
    ptr += tcp_swab32(th->seq);
    // Ignores a pointer to data already read or received, and one no newer than the pending urgent
    // byte.
    bool ignore = after(tp->read_seq, ptr) || before(ptr, tp->rcv_nxt) ||
                  (tp->urg_data && !after(ptr, tp->urg_seq));
    if (!ignore) {
      sk_send_sigurg(sk);
      // Reading stands exactly at the earlier urgent byte, which is not part of the normal stream.
      // It is stepped over before urg_seq moves, and the head buffer goes if that was its last
      // byte.
      if (tp->urg_seq == tp->read_seq && tp->urg_data && !sock_flag(sk, sk_flag::urg_inline) &&
          tp->read_seq != tp->rcv_nxt) {
        struct skbuff *head = skb_peek(&sk->receive_queue);
        WRITE_ONCE(tp->read_seq, tp->read_seq + 1);
        if (head && !before(tp->read_seq, TCP_SKB_CB(head)->end_seq)) {
          __skb_unlink(head, &sk->receive_queue);
          kfree_skb(head);
        }
      }
      // 0x200 means that the position is known but the byte has not arrived; 0x100 with the byte
      // in the low bits means that it can be read.
      WRITE_ONCE(tp->urg_data, (u16)0x200);
      WRITE_ONCE(tp->urg_seq, ptr);
      tp->pred_word = 0;
    }
  }
  if (tp->urg_data == 0x200) {
    // Counts from the TCP header, so this must run before tcp_data_input pulls it: urg_seq 5009,
    // sequence 5000 and a 20-byte header give 29. A SYN takes a sequence number but no byte.
    u32 off = tp->urg_seq - tcp_swab32(th->seq) + tcp_doff(th) * 4 - !!(th->flags & TCPHDR_SYN);
    if (off < skb->len) {
      u8 byte;
      if (skb_copy_bits(skb, (int)off, &byte, 1)) return;
      WRITE_ONCE(tp->urg_data, (u16)(0x100 | byte));
      if (!sock_flag(sk, sk_flag::dead)) sk->data_ready(sk);
    }
  }
}

void tcp_fin_received(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  inet_csk(sk)->ack_state.ack_pending |= ACK_PENDING_SCHED;
  WRITE_ONCE(sk->shutdown, (u8)(sk->shutdown | RCV_SHUTDOWN));
  sock_set_flag(sk, sk_flag::done);
  switch (sk->common.state) {
  case TCP_SYN_RECV_STATE:
  case TCP_ESTABLISHED:
    tcp_set_state(sk, TCP_CLOSE_WAIT_STATE);
    inet_csk(sk)->ack_state.pingpong = 1;
    break;
  // The peer's FIN was already taken in these states, so a repeat changes nothing.
  case TCP_CLOSE_WAIT_STATE:
  case TCP_CLOSING:
  case TCP_LAST_ACK:
    break;
  // Both sides closed at once: our own FIN is still unacknowledged, so CLOSING waits for that ACK.
  case TCP_FIN_WAIT1:
    tcp_send_ack(sk);
    tcp_set_state(sk, TCP_CLOSING);
    break;
  case TCP_FIN_WAIT2:
    tcp_send_ack(sk);
    tcp_time_wait(sk, TCP_TIME_WAIT, 0);
    break;
  default:
    pr_err("TCP: %s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->common.state);
    break;
  }
  // No valid data lies beyond the FIN, so the tree and the blocks describing it are dropped.
  tcp_ooo_queue_purge(sk);
  if (tp->rx_opt.sack_ok) {
    tp->rx_opt.num_sacks = 0;
    tp->rx_opt.dsack = 0;
  }
  sk_mem_reclaim(sk);
  if (!sock_flag(sk, sk_flag::dead)) {
    sk->state_change(sk);
    if (sk->shutdown == (RCV_SHUTDOWN | SEND_SHUTDOWN) || sk->common.state == TCP_CLOSE)
      wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
    else
      wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
  }
}

// Holds back the wakeup until rcvlowat bytes are there, unless waiting could stall the flow:
// memory pressure, more than 7/8 of recv_buf in use, a received FIN, or a window of at most one
// segment.
void tcp_wake_reader(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  int avail = (int)(tp->rcv_nxt - tp->read_seq);
  if (avail < sk->rcvlowat && !tcp_under_memory_pressure(sk) &&
      sk_rmem_alloc_get(sk) <= sk->recv_buf - (sk->recv_buf >> 3) && !sock_flag(sk, sk_flag::done) &&
      tcp_receive_window(tp) > inet_csk(sk)->ack_state.rcv_mss)
    return;
  sk->data_ready(sk);
}

int tcp_repair_queue_rcv(struct sock *sk, struct sock_msg *msg, size_t size) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!size) return 0;
  size_t data_len = 0;
  if (size > 4096) {
    // Whole pages beyond the head, at most 17 of them.
    size_t pages = min(size / 4096, (size_t)17);
    data_len = pages * 4096;
    size = data_len + size % 4096;
  }
  int err = -ENOMEM;
  struct skbuff *skb = alloc_skb_with_frags(size - data_len, data_len, 3, &err, sk->allocation);
  if (!skb) return err;
  skb_put(skb, (unsigned int)(size - data_len));
  // The page part is empty until the copy below, so its length is set by hand.
  skb->paged_len = (u32)data_len;
  skb->len += (u32)data_len;
  if (tcp_rmem_schedule_or_prune(sk, skb, skb->true_size)) {
    tcp_count_ext(sk, TCPEXT_TCPRCVQDROP);
    kfree_skb(skb);
    return -ENOMEM;
  }
  err = skb_copy_datagram_from_iter(skb, 0, &msg->iter, (int)size);
  if (err) {
    kfree_skb(skb);
    return err;
  }
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  __builtin_memset(cb, 0, sizeof(*cb));
  // Placed at rcv_nxt as if it had just arrived, so that tcp_queue_in_order moves rcv_nxt on.
  cb->seq = tp->rcv_nxt;
  cb->end_seq = cb->seq + (u32)size;
  cb->ack_seq = tp->snd_una - 1;
  bool fragstolen = false;
  if (tcp_queue_in_order(sk, skb, &fragstolen)) kfree_skb_partial(skb, fragstolen);
  return (int)size;
}
