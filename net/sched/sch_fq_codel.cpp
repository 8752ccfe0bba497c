// "fq_codel": packets are spread over a fixed set of flow queues by a hash
// of their flow, the flows are served in deficit round robin with new flows
// ahead of old ones, and each flow runs the CoDel queue law: packets that
// waited longer than a target for longer than an interval are dropped (or
// ECN-marked) at a rate growing with the square root of the drop count.
// When the whole queue passes its packet or memory limit, packets are
// dropped from the flow holding the most bytes.
#include "net/flow_dissector.h"
#include "net/gen_stats.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/pkt_cls.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/list.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "sch_internal.h"

// Enqueue stamps a packet with the time and links it to the flow that classify picks; a flow on
// neither list joins new_flows with a full quantum. Dequeue takes the first flow of new_flows, or
// of old_flows when that is empty, and lets codel_dequeue drop, mark or hand over its head packet.
// Bytes are counted both per flow and in the qdisc, so code that unlinks a packet must lower both,
// along with memory_usage. Drops made while dequeuing gather in pending_drops and are reported to
// the parents together. Times are u32 ticks of 1024 ns.
u32 codel_time_monotonic(void) { return (u32)((u64)ktime_get() >> 10); }
// Enqueue and dequeue both read the clock through this pointer, so a replacement must keep the
// same tick and wrap at 32 bits.
u32 (*codel_time_source)(void) = codel_time_monotonic;

namespace {

// Kept in ce_threshold to mean that no threshold is set; it is tested before the field is used or
// dumped as a time.
inline constexpr u32 CODEL_DISABLED = 0x7FFFFFFF;
inline constexpr u32 ATTR_TARGET = 1, ATTR_LIMIT = 2, ATTR_INTERVAL = 3, ATTR_ECN = 4, ATTR_FLOWS = 5,
                     ATTR_QUANTUM = 6, ATTR_CE_THRESHOLD = 7, ATTR_DROP_BATCH = 8, ATTR_MEMORY_LIMIT = 9;
inline constexpr int ATTR_MAX = 9;

// The signed difference keeps the order right across the wrap of the 32-bit clock, as long as the
// two times are less than 2^31 ticks (about 36 minutes) apart. With a = 5 and b = 0xFFFFFFFB the
// difference is 10, so a is later.
bool time_after(u32 a, u32 b) { return (s32)(a - b) > 0; }
bool time_before(u32 a, u32 b) { return (s32)(a - b) < 0; }
bool time_after_eq(u32 a, u32 b) { return (s32)(a - b) >= 0; }
// Multiplies in 64 bits, then rounds down to whole ticks: 5000 us becomes 4882 ticks. Converting
// back gives 4999, so a dumped time can be one microsecond below the one configured.
u32 us_to_codel(u32 us) { return (u32)(((u64)us * 1000) >> 10); }
u32 codel_to_us(u32 t) { return (u32)(((u64)t << 10) / 1000); }

struct flow {
  struct skbuff *head;
  struct skbuff *tail;
  // Membership doubles as the flow's activity mark: a link that points to itself means the flow is
  // on neither list.
  struct list_head flow_link;
  // Bytes the flow may still send in this round. It can go negative by part of a packet, which the
  // next quantum has to pay back.
  s32 deficit;
  u32 count;
  // The value of count when the last dropping phase began; the difference shows how many drops
  // that phase needed.
  u32 last_count;
  bool dropping;
  // The reciprocal square root of count as a 16-bit fraction, 0xFFFF standing for nearly 1.
  // newton_step refines it so that no division or root is needed per packet.
  u16 inv_sqrt_count;
  // Zero means the delay is not currently above the target; otherwise the time from which dropping
  // may begin.
  u32 first_above_time;
  u32 drop_next;
  u32 sojourn;
};

struct fq_codel_data {
  struct tcf_proto *filter_list;
  struct tcf_block *block;
  struct flow *flows;
  // Kept apart from the flows in a dense array, so the search for the fattest flow reads just
  // these counters. Indexed like flows.
  u32 *flow_backlog;
  u32 flow_count;
  u32 quantum;
  u32 drop_batch;
  u32 memory_limit;
  u32 target;
  u32 ce_threshold;
  u32 interval;
  // Dropping stops while the qdisc holds no more than this many bytes, since one full frame in the
  // queue is not a standing queue.
  u32 mtu;
  bool ecn;
  u32 max_packet;
  // Drops not yet reported to the parent qdiscs, with their bytes in the next field; both are
  // cleared together after the report.
  u32 pending_drops;
  u32 pending_drop_bytes;
  u32 ecn_marks;
  u32 ce_marks;
  u32 memory_usage;
  u32 drops_over_memory;
  u32 drops_over_limit;
  u32 new_flow_total;
  struct list_head new_flows;
  struct list_head old_flows;
};

// After the qdisc length in the control block.
struct packet_cb {
  // Must stay first: qdisc_pkt_len reads the length from the start of the control block.
  u32 pkt_len;
  u32 enqueue_time;
  // The memory charged at enqueue. Keeping it here makes the later subtraction match even if the
  // packet's true_size has changed since.
  u32 mem_usage;
};
static_assert(sizeof(packet_cb) <= sizeof(((skbuff *)nullptr)->control_block));
struct packet_cb *cb(struct skbuff *skb) { return (struct packet_cb *)skb->control_block; }

struct fq_codel_data *data(struct Qdisc *q) { return (struct fq_codel_data *)qdisc_priv(q); }

// 1..flow_count, or 0 to drop with *result telling how the packet went.
u32 classify(struct skbuff *skb, struct Qdisc *q, int *result) {
  struct fq_codel_data *d = data(q);
  // A priority that carries this qdisc's handle names the flow directly in its low 16 bits. Minor
  // 0 wraps to 0xFFFFFFFF after the subtraction and so fails the range test.
  if ((skb->priority & 0xFFFF0000u) == q->handle && (skb->priority & 0xFFFF) - 1 < d->flow_count)
    return skb->priority & 0xFFFF;
  struct tcf_proto *filter = rcu_dereference(d->filter_list);
  if (!filter) {
    if (!skb->hash_is_l4 && !skb->hash_is_sw) __skb_get_hash(skb);
    // Scales the 32-bit hash to the flow count without a division. With 1024 flows a hash of
    // 0x80000000 gives 512, returned as 513 because 0 is kept for packets that are not queued.
    return (u32)(((u64)skb->hash * d->flow_count) >> 32) + 1;
  }
  *result = NET_XMIT_SUCCESS | 0x20000;
  struct tcf_result res = {};
  int verdict = tcf_classify(skb, filter, &res, false);
  if (verdict < 0 || verdict == TC_ACT_SHOT) return 0;
  // Here the filter took the packet over, so the result carries a different flag and
  // fq_codel_enqueue does not count a drop.
  if (verdict == TC_ACT_STOLEN || verdict == TC_ACT_QUEUED || verdict == TC_ACT_TRAP) {
    *result = NET_XMIT_SUCCESS | 0x10000;
    return 0;
  }
  u32 minor = res.classid & 0xFFFF;
  // A class the filter chose outside 1..flow_count, including 0, discards the packet and counts as
  // a drop.
  return minor - 1 < d->flow_count ? minor : 0;
}

// ---- ECN marking ----------------------------------------------------------------------------------------

u16 csum_fold_add(u32 sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (u16)sum;
}

// Sets CE on an ECN-capable IPv4 or IPv6 packet; true when it carries CE.
bool mark_ce(struct skbuff *skb) {
  // The tags follow the addresses in the frame; the network header already
  // points behind them.
  u16 proto = __builtin_bswap16(skb->protocol);
  if (proto == 0x8100 || proto == 0x88A8) {
    if (!skb_mac_header_was_set(skb)) return false;
    // The first tag begins after the 14-byte Ethernet header less its type field's place in the
    // chain: bytes 2 and 3 from here hold the next protocol.
    const u8 *tag = skb_mac_header(skb) + 14;
    for (int depth = 0; proto == 0x8100 || proto == 0x88A8; depth++) {
      // Up to seven nested tags are walked; an eighth, or a tag outside the packet's linear data,
      // leaves the packet unmarked.
      if (depth == 7 || tag < skb->data || skb->tail - tag < 4) return false;
      proto = (u16)(tag[2] << 8 | tag[3]);
      tag += 4;
    }
  }
  u8 *nh = skb_network_header(skb);
  if (nh < skb->data) return false;
  if (proto == 0x0800) {
    if (skb->tail - nh < 20) return false;
    u8 ecn = nh[1] & 3;
    // Zero means the sender does not support ECN. Returning false makes the CoDel code drop the
    // packet instead.
    if (ecn == 0) return false;
    if (ecn == 3) return true;
    // The checksum changes by the change of the word holding the field.
    u16 old_word = (u16)(nh[0] << 8 | nh[1]);
    nh[1] |= 3;
    u16 new_word = (u16)(nh[0] << 8 | nh[1]);
    u16 check = (u16)(nh[10] << 8 | nh[11]);
    // Updates the header checksum without summing the header again: subtract the old word, add the
    // new one, in one's complement. Going from 0x4501 to 0x4503 turns a checksum of 0x1234 into
    // 0x1232.
    u16 updated = (u16)~csum_fold_add((u32)(u16)~check + (u16)~old_word + new_word);
    nh[10] = (u8)(updated >> 8);
    nh[11] = (u8)updated;
    return true;
  }
  if (proto == 0x86DD) {
    if (skb->tail - nh < 40) return false;
    // The traffic class straddles the first two bytes in IPv6, which puts the ECN bits at bits 4
    // and 5 of the second.
    u8 ecn = (nh[1] >> 4) & 3;
    if (ecn == 0) return false;
    if (ecn == 3) return true;
    u16 old_word = (u16)(nh[0] << 8 | nh[1]);
    nh[1] |= 0x30;
    u16 new_word = (u16)(nh[0] << 8 | nh[1]);
    // IPv6 has no header checksum to offset the change, so a sum already taken over the packet has
    // to be corrected here. In IPv4 the adjusted checksum field cancels the change.
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
      // A one's-complement sum over the bytes as stored.
      u32 sum = csum_fold_add(skb->csum);
      sum += (u16)~__builtin_bswap16(old_word);
      sum += __builtin_bswap16(new_word);
      skb->csum = csum_fold_add(sum);
    }
    return true;
  }
  return false;
}

// ---- flows ----------------------------------------------------------------------------------------------

u32 flow_index(struct fq_codel_data *d, struct flow *f) { return (u32)(f - d->flows); }

// Unlinks the flow's head packet and takes it out of the four counters that enqueue raised. The
// packet then belongs to the caller, and the flow stays on its list even when it is now empty.
struct skbuff *flow_pop(struct Qdisc *q, struct flow *f) {
  struct fq_codel_data *d = data(q);
  struct skbuff *skb = f->head;
  if (!skb) return nullptr;
  f->head = skb->next;
  if (!f->head) f->tail = nullptr;
  skb->next = nullptr;
  u32 len = qdisc_pkt_len(skb);
  d->flow_backlog[flow_index(d, f)] -= len;
  d->memory_usage -= cb(skb)->mem_usage;
  q->q.qlen--;
  q->qstats.backlog -= len;
  return skb;
}

// Links the packet and nothing more; fq_codel_enqueue does the counting.
void flow_push(struct flow *f, struct skbuff *skb) {
  skb->next = nullptr;
  if (f->tail)
    f->tail->next = skb;
  else
    f->head = skb;
  f->tail = skb;
}

// Forgets the packets without freeing them, so a caller must have handed them off first. The
// deficit is left alone because enqueue sets it when the flow becomes active.
void flow_idle(struct flow *f) {
  f->head = f->tail = nullptr;
  f->count = f->last_count = 0;
  f->dropping = false;
  f->inv_sqrt_count = 0;
  f->first_above_time = f->drop_next = f->sojourn = 0;
}

// Drops from the flow holding the most bytes: up to `max_packets`, stopping
// once half of its bytes are gone.  Returns the flow's index.
u32 drop_from_fattest(struct Qdisc *q, u32 max_packets, struct skbuff **to_free, u32 *bytes_out, u32 *count_out) {
  struct fq_codel_data *d = data(q);
  u32 idx = 0, most = 0;
  for (u32 i = 0; i < d->flow_count; i++) {
    if (d->flow_backlog[i] > most) {
      most = d->flow_backlog[i];
      idx = i;
    }
  }
  // Half of the flow's bytes is the goal. With 9000 bytes in 1500-byte packets the loop removes
  // three, unless max_packets ends it earlier. Dropping in batches spares a scan over the flows
  // for each packet during a flood.
  u32 threshold = most >> 1;
  struct flow *f = &d->flows[idx];
  u32 removed = 0, bytes = 0, mem = 0;
  do {
    struct skbuff *skb = f->head;
    if (!skb) break;
    f->head = skb->next;
    if (!f->head) f->tail = nullptr;
    bytes += qdisc_pkt_len(skb);
    mem += cb(skb)->mem_usage;
    removed++;
    skb->next = *to_free;
    *to_free = skb;
  } while (removed < max_packets && bytes < threshold);
  // These drops also raise the flow's CoDel count, so a flow that overfills the queue meets a
  // higher drop rate if it enters a dropping phase soon after.
  f->count += removed;
  d->flow_backlog[idx] -= bytes;
  d->memory_usage -= mem;
  q->qstats.drops += removed;
  q->qstats.backlog -= bytes;
  q->q.qlen -= removed;
  *bytes_out = bytes;
  *count_out = removed;
  return idx;
}

int fq_codel_enqueue(struct skbuff *skb, struct Qdisc *q, struct skbuff **to_free) {
  struct fq_codel_data *d = data(q);
  int result = 0;
  u32 idx = classify(skb, q, &result);
  if (!idx) {
    // Packets a filter took over also come through here, but are not counted as drops.
    if (result & 0x20000) q->qstats.drops++;
    skb->next = *to_free;
    *to_free = skb;
    return result;
  }
  // classify counts flows from 1; the arrays start at 0.
  idx--;
  cb(skb)->enqueue_time = codel_time_source();
  struct flow *f = &d->flows[idx];
  flow_push(f, skb);
  u32 len = qdisc_pkt_len(skb);
  d->flow_backlog[idx] += len;
  q->qstats.backlog += len;
  // A flow still on a list keeps its place and its deficit, so sending more packets cannot win it
  // the priority of a new flow.
  if (list_empty(&f->flow_link)) {
    list_add_tail(&f->flow_link, &d->new_flows);
    d->new_flow_total++;
    f->deficit = (s32)d->quantum;
  }
  cb(skb)->mem_usage = skb->true_size;
  d->memory_usage += skb->true_size;
  q->q.qlen++;
  bool over_memory = d->memory_usage > d->memory_limit;
  if (q->q.qlen <= q->limit && !over_memory) return NET_XMIT_SUCCESS;

  u32 bytes, removed;
  u32 victim = drop_from_fattest(q, d->drop_batch, to_free, &bytes, &removed);
  d->drops_over_limit += removed;
  if (over_memory) d->drops_over_memory += removed;
  if (victim == idx) {
    // NET_XMIT_CN tells the caller that a packet was lost from the same flow, and this packet is
    // then left out of the parents' counts. It is therefore taken out of the report: three packets
    // of 1500 bytes removed are reported as two packets and 3000 bytes.
    qdisc_tree_reduce_backlog(q, (int)removed - 1, (int)(bytes - len));
    return NET_XMIT_CN;
  }
  qdisc_tree_reduce_backlog(q, (int)removed, (int)bytes);
  return NET_XMIT_SUCCESS;
}

// ---- CoDel ----------------------------------------------------------------------------------------------

void newton_step(struct flow *f) {
  // One Newton step towards 1/sqrt(count): x becomes x * (3 - count * x * x) / 2, in 32-bit
  // fractions. For count 2 and x near 1 the first step gives about 0.5, and later steps close in
  // on 0.707. The early shift by 2 leaves room for the 64-bit product, and the final shift by 31
  // makes up for it.
  u32 x = (u32)f->inv_sqrt_count << 16;
  u32 x2 = (u32)(((u64)x * x) >> 32);
  u64 v = (3ull << 32) - (u64)f->count * x2;
  v >>= 2;
  v = (v * x) >> 31;
  f->inv_sqrt_count = (u16)(v >> 16);
}

u32 control_law(struct fq_codel_data *d, struct flow *f, u32 t) {
  // Adds interval / sqrt(count) to t. At count 4 the factor is near one half, so an interval of
  // 97656 ticks puts the next drop about 48828 ticks later.
  return t + (u32)(((u64)d->interval * ((u32)f->inv_sqrt_count << 16)) >> 32);
}

// Tells whether the delay has stayed above the target for a whole interval. It also records the
// packet's waiting time, which codel_dequeue later compares with ce_threshold, so it has to run
// for the packet finally returned.
bool should_drop(struct Qdisc *q, struct flow *f, struct skbuff *skb, u32 now) {
  struct fq_codel_data *d = data(q);
  if (!skb) {
    f->first_above_time = 0;
    return false;
  }
  f->sojourn = now - cb(skb)->enqueue_time;
  if (qdisc_pkt_len(skb) > d->max_packet) d->max_packet = qdisc_pkt_len(skb);
  // One short wait, or a nearly empty queue, ends the episode, and the interval starts afresh next
  // time. The backlog no longer includes this packet, which flow_pop has already taken out.
  if (time_before(f->sojourn, d->target) || q->qstats.backlog <= d->mtu) {
    f->first_above_time = 0;
    return false;
  }
  if (!f->first_above_time) {
    // The first packet above the target just starts the clock; none is dropped for it.
    f->first_above_time = now + d->interval;
    return false;
  }
  return time_after(now, f->first_above_time);
}

void codel_drop(struct Qdisc *q, struct skbuff *skb) {
  struct fq_codel_data *d = data(q);
  // The length must be read before the packet is freed.
  d->pending_drop_bytes += qdisc_pkt_len(skb);
  kfree_skb(skb);
  q->qstats.drops++;
  d->pending_drops++;
}

void report_pending(struct Qdisc *q) {
  struct fq_codel_data *d = data(q);
  if (!d->pending_drops) return;
  qdisc_tree_reduce_backlog(q, (int)d->pending_drops, (int)d->pending_drop_bytes);
  d->pending_drops = d->pending_drop_bytes = 0;
}

// Pops a packet and applies the drop law, going on to the flow's next packet after a drop. Returns
// null when the flow runs out, in which case fq_codel_dequeue moves on to another flow.
struct skbuff *codel_dequeue(struct Qdisc *q, struct flow *f) {
  struct fq_codel_data *d = data(q);
  struct skbuff *skb = flow_pop(q, f);
  if (!skb) {
    f->dropping = false;
    report_pending(q);
    return nullptr;
  }
  u32 now = codel_time_source();
  bool drop = should_drop(q, f, skb, now);
  if (f->dropping) {
    if (!drop) {
      f->dropping = false;
    } else if (time_after_eq(now, f->drop_next)) {
      // If dequeuing fell behind, several drop times may have passed, and the loop catches up on
      // them. Steps run from drop_next rather than from now, so the spacing of the law holds even
      // when calls come late.
      while (f->dropping && time_after_eq(now, f->drop_next)) {
        f->count++;
        newton_step(f);
        // A marked packet is delivered, so one mark ends the loop where a drop would go on to the
        // next packet.
        if (d->ecn && mark_ce(skb)) {
          d->ecn_marks++;
          f->drop_next = control_law(d, f, f->drop_next);
          break;
        }
        codel_drop(q, skb);
        skb = flow_pop(q, f);
        if (!should_drop(q, f, skb, now))
          f->dropping = false;
        else
          f->drop_next = control_law(d, f, f->drop_next);
      }
    }
  } else if (drop) {
    if (d->ecn && mark_ce(skb)) {
      d->ecn_marks++;
    } else {
      codel_drop(q, skb);
      skb = flow_pop(q, f);
      // Called for its side effects on the replacement packet: it updates sojourn and
      // first_above_time. The verdict is not used, since a new phase begins with a single drop.
      should_drop(q, f, skb, now);
    }
    f->dropping = true;
    u32 delta = f->count - f->last_count;
    // When the last phase ended less than about 16 intervals ago, its drop rate is taken up again
    // rather than learned anew. With count 12 and last_count 4 the new phase starts at 8;
    // otherwise it starts at 1.
    if (delta > 1 && time_before(now - f->drop_next, 16 * d->interval)) {
      f->count = delta;
      newton_step(f);
    } else {
      f->count = 1;
      f->inv_sqrt_count = 0xFFFF;
    }
    f->last_count = f->count;
    f->drop_next = control_law(d, f, now);
  }
  // Marking above ce_threshold is independent of the ecn setting and of the dropping state.
  if (skb && d->ce_threshold != CODEL_DISABLED && time_after(f->sojourn, d->ce_threshold) && mark_ce(skb))
    d->ce_marks++;
  if (d->pending_drops) {
    // The parents must not see this qdisc as empty while a packet leaves.
    q->q.qlen++;
    report_pending(q);
    q->q.qlen--;
  }
  return skb;
}

struct skbuff *fq_codel_dequeue(struct Qdisc *q) {
  struct fq_codel_data *d = data(q);
  for (;;) {
    struct list_head *head = &d->new_flows;
    if (list_empty(head)) {
      head = &d->old_flows;
      if (list_empty(head)) return nullptr;
    }
    struct flow *f = list_first_entry(head, struct flow, flow_link);
    if (f->deficit <= 0) {
      // A flow that used up its share gets another quantum and goes to the end of the old flows.
      // One deep in debt may pass through here several times before it sends.
      f->deficit += (s32)d->quantum;
      list_move_tail(&f->flow_link, &d->old_flows);
      continue;
    }
    struct skbuff *skb = codel_dequeue(q, f);
    if (!skb) {
      // An emptied new flow passes through the old list once before it is removed. If it left at
      // once, its next packet would make it new again, and a flow sending sparsely could hold back
      // the old ones.
      if (head == &d->new_flows && !list_empty(&d->old_flows))
        list_move_tail(&f->flow_link, &d->old_flows);
      else
        list_del_init(&f->flow_link);
      continue;
    }
    qdisc_bstats_update(q, skb);
    // The deficit is charged after sending, so a flow with 1 byte left may still send a full
    // packet and then go negative.
    f->deficit -= (s32)qdisc_pkt_len(skb);
    return skb;
  }
}

// Peeking takes the next packet out and keeps it at the head of the
// requeued list, counted back into the queue.
struct skbuff *fq_codel_peek(struct Qdisc *q) {
  // A second peek returns the same packet, as the first one already took it out of its flow.
  if (q->gso_skb.head) return q->gso_skb.head;
  struct skbuff *skb = fq_codel_dequeue(q);
  if (!skb) return nullptr;
  skb->next = nullptr;
  q->gso_skb.head = q->gso_skb.tail = skb;
  q->gso_skb.qlen = 1;
  q->qstats.backlog += qdisc_pkt_len(skb);
  q->q.qlen++;
  return skb;
}

// ---- configuration --------------------------------------------------------------------------------------

int fq_codel_change(struct Qdisc *q, struct nlattr *opt, struct netlink_extended_ack *extack) {
  struct fq_codel_data *d = data(q);
  if (!opt) return -EINVAL;
  const struct nlattr *tb[ATTR_MAX + 1] = {};
  const struct nlattr *pos;
  int rem;
  nla_for_each_nested(pos, opt, rem) {
    // The top two bits of an attribute type are flags, not part of the number.
    int type = pos->type & 0x3FFF;
    if (type < 1 || type > ATTR_MAX) continue;
    if (nla_len(pos) < 4) return -EINVAL;
    tb[type] = pos;
  }
  auto val = [&](u32 type) {
    u32 v;
    memcpy(&v, nla_data(tb[type]), 4);
    return v;
  };
  if (tb[ATTR_FLOWS]) {
    // The flow count is fixed once the arrays exist, because changing it would leave their size
    // and the indexes in use out of step.
    if (d->flows) return -EINVAL;
    u32 n = val(ATTR_FLOWS);
    if (n < 1 || n > 65536) return -EINVAL;
  }
  // The checks that can fail come before the first field is written, so a rejected request leaves
  // the configuration as it was.
  if (tb[ATTR_QUANTUM] && val(ATTR_QUANTUM) > (1u << 20)) {
    nl_set_err_msg(extack, "Invalid quantum");
    return -EINVAL;
  }
  // The transmit path runs with bottom halves off: holding them off here is
  // the qdisc tree lock on this one processor.
  local_bh_disable();
  if (tb[ATTR_FLOWS]) d->flow_count = val(ATTR_FLOWS);
  if (tb[ATTR_TARGET]) d->target = us_to_codel(val(ATTR_TARGET));
  if (tb[ATTR_CE_THRESHOLD]) d->ce_threshold = us_to_codel(val(ATTR_CE_THRESHOLD));
  if (tb[ATTR_INTERVAL]) d->interval = us_to_codel(val(ATTR_INTERVAL));
  if (tb[ATTR_LIMIT]) q->limit = val(ATTR_LIMIT);
  if (tb[ATTR_ECN]) d->ecn = val(ATTR_ECN) != 0;
  // Small quanta are raised to 256, which bounds how often dequeue must cycle through a flow
  // before it may send; zero would make that loop endless.
  if (tb[ATTR_QUANTUM]) d->quantum = val(ATTR_QUANTUM) < 256 ? 256 : val(ATTR_QUANTUM);
  // At least one, so that the batch size agrees with drop_from_fattest, which removes a packet
  // before it tests the count.
  if (tb[ATTR_DROP_BATCH]) d->drop_batch = val(ATTR_DROP_BATCH) ? val(ATTR_DROP_BATCH) : 1;
  if (tb[ATTR_MEMORY_LIMIT]) d->memory_limit = val(ATTR_MEMORY_LIMIT) > (1u << 31) ? (1u << 31) : val(ATTR_MEMORY_LIMIT);
  // A smaller limit takes effect at once; the packets are freed once the
  // routing-netlink lock is dropped.
  while (d->flows && (q->q.qlen > q->limit || d->memory_usage > d->memory_limit)) {
    struct skbuff *skb = fq_codel_dequeue(q);
    // The queue length can include a packet that peek set aside, which dequeue does not see.
    // Without this exit the loop would not end at a limit of 0.
    if (!skb) break;
    d->pending_drop_bytes += qdisc_pkt_len(skb);
    d->pending_drops++;
    rtnl_kfree_skbs(skb, skb);
  }
  qdisc_tree_reduce_backlog(q, (int)d->pending_drops, (int)d->pending_drop_bytes);
  d->pending_drops = d->pending_drop_bytes = 0;
  local_bh_enable();
  return 0;
}

// Clears the pointers because it can run more than once: fq_codel_init calls it on failure, and
// the put of the half-built qdisc calls it again.
void fq_codel_destroy(struct Qdisc *q) {
  struct fq_codel_data *d = data(q);
  tcf_block_put(d->block);
  d->block = nullptr;
  kfree(d->flow_backlog);
  kfree(d->flows);
  d->flow_backlog = nullptr;
  d->flows = nullptr;
}

int fq_codel_init(struct Qdisc *q, struct nlattr *opt, struct netlink_extended_ack *extack) {
  struct fq_codel_data *d = data(q);
  struct net_device *dev = qdisc_dev(q);
  // The defaults are set before the options are read, so fq_codel_change overwrites just the
  // values that were given.
  q->limit = 10240;
  d->flow_count = 1024;
  d->memory_limit = 4u << 20;
  d->drop_batch = 64;
  d->quantum = dev->mtu + dev->hard_header_len;
  d->interval = us_to_codel(100000);
  d->target = us_to_codel(5000);
  d->ce_threshold = CODEL_DISABLED;
  d->ecn = true;
  d->mtu = dev->mtu + dev->hard_header_len;
  d->max_packet = 0;
  INIT_LIST_HEAD(&d->new_flows);
  INIT_LIST_HEAD(&d->old_flows);
  // The options come before the allocation, since they may choose the number of flows. The flows
  // pointer is still null then, which tells change that the count may be set and that there is
  // nothing to trim.
  int err = opt ? fq_codel_change(q, opt, extack) : 0;
  if (!err) err = tcf_block_get(&d->block, &d->filter_list, q, extack);
  if (!err && !d->flows) {
    // Keeps the byte size of the flow array within 32 bits.
    if (d->flow_count > 0xFFFFFFFFu / sizeof(struct flow)) {
      err = -ENOMEM;
    } else {
      d->flows = (struct flow *)kzalloc(d->flow_count * sizeof(struct flow), GFP_KERNEL);
      d->flow_backlog = (u32 *)kzalloc(d->flow_count * sizeof(u32), GFP_KERNEL);
      if (!d->flows || !d->flow_backlog) {
        fq_codel_destroy(q);
        err = -ENOMEM;
      } else {
        for (u32 i = 0; i < d->flow_count; i++) {
          INIT_LIST_HEAD(&d->flows[i].flow_link);
          flow_idle(&d->flows[i]);
        }
      }
    }
  }
  if (err) {
    fq_codel_destroy(q);
    // With a count of zero, later loops and range tests over the flows find none, matching the
    // freed arrays.
    d->flow_count = 0;
    return err;
  }
  if (q->limit >= 1)
    q->flags |= TCQ_F_CAN_BYPASS;
  else
    q->flags &= ~TCQ_F_CAN_BYPASS;
  return 0;
}

// Relies on qdisc_reset to zero the qdisc's own length and backlog afterwards. The test of
// d->flows covers a qdisc whose init failed before the arrays existed.
void fq_codel_reset(struct Qdisc *q) {
  struct fq_codel_data *d = data(q);
  INIT_LIST_HEAD(&d->new_flows);
  INIT_LIST_HEAD(&d->old_flows);
  for (u32 i = 0; d->flows && i < d->flow_count; i++) {
    struct flow *f = &d->flows[i];
    // Freed once the routing-netlink lock is dropped.
    rtnl_kfree_skbs(f->head, f->tail);
    INIT_LIST_HEAD(&f->flow_link);
    flow_idle(f);
    d->flow_backlog[i] = 0;
  }
  d->memory_usage = 0;
}

int fq_codel_dump(struct Qdisc *q, struct skbuff *skb) {
  struct fq_codel_data *d = data(q);
  struct nlattr *nest = nla_nest_start_noflag(skb, 2);
  if (!nest) return -1;
  bool fail = nla_put_u32(skb, ATTR_TARGET, codel_to_us(d->target)) || nla_put_u32(skb, ATTR_LIMIT, q->limit) ||
              nla_put_u32(skb, ATTR_INTERVAL, codel_to_us(d->interval)) || nla_put_u32(skb, ATTR_ECN, d->ecn) ||
              nla_put_u32(skb, ATTR_QUANTUM, d->quantum) || nla_put_u32(skb, ATTR_DROP_BATCH, d->drop_batch) ||
              nla_put_u32(skb, ATTR_MEMORY_LIMIT, d->memory_limit) || nla_put_u32(skb, ATTR_FLOWS, d->flow_count) ||
              (d->ce_threshold != CODEL_DISABLED &&
               nla_put_u32(skb, ATTR_CE_THRESHOLD, codel_to_us(d->ce_threshold)));
  if (fail) return -1;
  return nla_nest_end(skb, nest);
}

// The kind's statistics record: type 0 then the qdisc's counters.
struct xstats {
  u32 type;
  u32 max_packet, drops_over_limit, ecn_marks, new_flow_total, new_flows_len, old_flows_len, ce_marks,
      memory_usage, drops_over_memory;
};
static_assert(sizeof(xstats) == 40, "netlink ABI record");

u32 list_length(const struct list_head *head) {
  u32 n = 0;
  for (const struct list_head *p = head->next; p != head; p = p->next) n++;
  return n;
}

int fq_codel_dump_stats(struct Qdisc *q, void *dumper) {
  struct fq_codel_data *d = data(q);
  struct xstats st = {};
  st.max_packet = d->max_packet;
  st.drops_over_limit = d->drops_over_limit;
  st.ecn_marks = d->ecn_marks;
  st.new_flow_total = d->new_flow_total;
  st.ce_marks = d->ce_marks;
  st.memory_usage = d->memory_usage;
  st.drops_over_memory = d->drops_over_memory;
  // Packet processing relinks flows between these lists, so it is held off while they are walked.
  local_bh_disable();
  st.new_flows_len = list_length(&d->new_flows);
  st.old_flows_len = list_length(&d->old_flows);
  local_bh_enable();
  return gnet_stats_copy_app((struct gnet_dump *)dumper, &st, sizeof(st));
}

// ---- classes: one per active flow ---------------------------------------------------------------------

struct Qdisc *fq_codel_leaf(struct Qdisc *q, unsigned long cl) { return nullptr; }
// Classes have no lasting identity here: lookup and bind return 0, and filters attach to the qdisc
// as a whole through fq_codel_tcf_block.
unsigned long fq_codel_find(struct Qdisc *q, u32 classid) { return 0; }
unsigned long fq_codel_bind(struct Qdisc *q, unsigned long parent, u32 classid) { return 0; }
void fq_codel_unbind(struct Qdisc *q, unsigned long cl) {}
void *fq_codel_tcf_block(struct Qdisc *q, unsigned long cl, struct netlink_extended_ack *extack) {
  return cl ? nullptr : data(q)->block;
}

int fq_codel_class_dump(struct Qdisc *q, unsigned long cl, struct skbuff *skb, struct tcmsg *tcm) {
  tcm->tcm_handle |= (u32)cl;
  return 0;
}

// A flow's statistics record: type 1 and its CoDel state.
struct class_xstats {
  u32 type;
  s32 deficit;
  u32 sojourn_us;
  u32 count;
  u32 last_count;
  u32 dropping;
  s32 drop_next_us;
  u32 unused[3];
};
// Both records share one size, so a reader can copy either and then look at the type.
static_assert(sizeof(class_xstats) == sizeof(xstats), "one record size for both forms");

// Class k is flow k - 1: its queue counters, then, for a flow that exists,
// its record.
int fq_codel_class_dump_stats(struct Qdisc *q, unsigned long cl, void *dumper) {
  struct fq_codel_data *d = data(q);
  struct gnet_dump *dump = (struct gnet_dump *)dumper;
  // Class 0 wraps to 0xFFFFFFFF and so fails the range tests below.
  u32 idx = (u32)cl - 1;
  struct gnet_stats_queue qs = {};
  struct class_xstats st = {};
  if (idx < d->flow_count) {
    struct flow *f = &d->flows[idx];
    st.type = 1;
    st.deficit = f->deficit;
    st.sojourn_us = codel_to_us(f->sojourn);
    st.count = f->count;
    st.last_count = f->last_count;
    st.dropping = f->dropping;
    if (f->dropping) {
      s32 delta = (s32)(f->drop_next - codel_time_source());
      // Signed, because the drop time may have passed already: a negative value tells how overdue
      // it is. The conversion takes unsigned ticks, so it works on the magnitude.
      st.drop_next_us = delta >= 0 ? (s32)codel_to_us((u32)delta) : -(s32)codel_to_us((u32)-delta);
    }
    local_bh_disable();
    for (struct skbuff *skb = f->head; skb; skb = skb->next) qs.qlen++;
    local_bh_enable();
    qs.backlog = d->flow_backlog[idx];
  }
  if (gnet_stats_copy_queue(dump, nullptr, &qs, qs.qlen) < 0) return -1;
  if (idx < d->flow_count) return gnet_stats_copy_app(dump, &st, sizeof(st));
  return 0;
}

void fq_codel_walk(struct Qdisc *q, struct qdisc_walker *w) {
  struct fq_codel_data *d = data(q);
  if (w->stop) return;
  for (u32 i = 0; i < d->flow_count; i++) {
    // Inactive flows are skipped but still counted, so a walk resumed with a skip value continues
    // at the same flow index even if flows became active or idle in between.
    if (list_empty(&d->flows[i].flow_link) || w->count < w->skip) {
      w->count++;
      continue;
    }
    if (w->fn(q, i + 1, w) < 0) {
      w->stop = 1;
      break;
    }
    w->count++;
  }
}

const struct qdisc_class_ops fq_codel_class_ops = {
    .leaf = fq_codel_leaf,
    .find = fq_codel_find,
    .walk = fq_codel_walk,
    .tcf_block = fq_codel_tcf_block,
    .bind_tcf = fq_codel_bind,
    .unbind_tcf = fq_codel_unbind,
    .dump = fq_codel_class_dump,
    .dump_stats = fq_codel_class_dump_stats,
};

}  // namespace

struct qdisc_kind_ops fq_codel_qdisc_ops = {
    .class_ops = &fq_codel_class_ops,
    .id = "fq_codel",
    .private_size = sizeof(struct fq_codel_data),
    .enqueue = fq_codel_enqueue,
    .dequeue = fq_codel_dequeue,
    .peek = fq_codel_peek,
    .init = fq_codel_init,
    .reset = fq_codel_reset,
    .destroy = fq_codel_destroy,
    .change = fq_codel_change,
    .dump = fq_codel_dump,
    .dump_stats = fq_codel_dump_stats,
};
