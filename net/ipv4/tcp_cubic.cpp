// CUBIC, the default congestion control: after a reduction cwnd grows
// along a cubic curve of the time since, centred on the window where the
// loss happened, never slower than a Reno flow would, and backs off to
// about 0.7 of it.  Hybrid slow start leaves slow start early when ACK
// trains stretch or the RTT climbs.  Integer arithmetic throughout; time
// on the curve counts in 1/1024 s.
#define MODULE_PARAM_PREFIX "tcp_cubic."
#include "net/tcp_cubic.h"
#include "net/tcp_recovery.h"
#include "nolvo/bitops.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/math64.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "tcp_input_internal.h"

// ACKs drive two paths over one per-socket record: cubic_acked takes the RTT sample, which sets
// delay_min and feeds hybrid slow start, while cubic_cong_avoid turns ACKed packets into window
// growth through cubic_curve_update and its cnt. A reduction calls cubic_recalc_ssthresh, which
// notes the old window and zeroes epoch_start, so that the next ACK in congestion avoidance starts
// a new curve. Entering loss wipes the record. The cubictcp table hands these functions to TCP,
// and cubic_register computes the scales they need before it registers the table.
int cubic_fast_convergence = 1;
// In units of 1/1024, so 717 keeps about 0.70 of the window.
int cubic_beta = 717;
int cubic_initial_ssthresh = 0;
int cubic_bic_scale = 41;
int cubic_tcp_friendliness = 1;
int cubic_hystart = 1;
int cubic_hystart_detect = 3;
int cubic_hystart_low_window = 16;
int cubic_hystart_ack_delta_us = 2000;

module_param_named(fast_convergence, cubic_fast_convergence, int, 0644);
module_param_named(beta, cubic_beta, int, 0644);
module_param_named(initial_ssthresh, cubic_initial_ssthresh, int, 0644);
// Read-only at run time, because cube_rtt_scale and cube_factor are derived from it once, in
// cubic_register.
module_param_named(bic_scale, cubic_bic_scale, int, 0444);
module_param_named(tcp_friendliness, cubic_tcp_friendliness, int, 0644);
module_param_named(hystart, cubic_hystart, int, 0644);
module_param_named(hystart_detect, cubic_hystart_detect, int, 0644);
module_param_named(hystart_low_window, cubic_hystart_low_window, int, 0644);
module_param_named(hystart_ack_delta_us, cubic_hystart_ack_delta_us, int, 0644);

namespace {

constexpr int HYSTART_ACK_TRAIN = 0x1, HYSTART_DELAY = 0x2;
constexpr u8 HYSTART_MIN_SAMPLES = 8;
constexpr u32 HYSTART_DELAY_MIN_US = 4000, HYSTART_DELAY_MAX_US = 16000;
constexpr u32 CURVE_UNCHANGED_TICKS = 3;     // HZ / 32
constexpr u32 EPOCH_QUIET_TICKS = 100;       // RTT samples right after a reduction are skipped

// Fixed at registration from the boot values.
u32 beta_scale, cube_rtt_scale;
u64 cube_factor;

struct cubic_state_record *ca_of(const struct sock *sk) { return (struct cubic_state_record *)inet_csk_ca(sk); }

// Leaves the round fields alone; hystart_new_round sets those, and both callers that need a new
// round call it afterwards.
void cubic_reset(struct cubic_state_record *ca) {
  ca->cnt = ca->last_max_cwnd = ca->last_cwnd = ca->last_time = 0;
  ca->origin_point = ca->bic_k = ca->delay_min = ca->epoch_start = 0;
  ca->ack_cnt = ca->tcp_cwnd = 0;
  ca->found = 0;
}

// A round ends when snd_una passes the snd_nxt noted here. curr_rtt starts at the largest value so
// that the first sample replaces it.
void hystart_new_round(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct cubic_state_record *ca = ca_of(sk);
  ca->round_start = ca->last_ack = (u32)tp->mstamp_us;
  ca->end_seq = tp->snd_nxt;
  ca->curr_rtt = ~0u;
  ca->sample_cnt = 0;
}

// Sets cnt: the number of ACKed packets after which cwnd grows by one.
void cubic_curve_update(struct cubic_state_record *ca, u32 cwnd, u32 acked, u32 now) {
  // Counted before the early return, so that the Reno estimate below misses no ACKed packets.
  ca->ack_cnt += acked;
  if (ca->last_cwnd == cwnd && (s32)(now - ca->last_time) <= (s32)CURVE_UNCHANGED_TICKS) return;
  // Within an epoch the curve is worked out at most once per tick; further ACKs in that tick go
  // straight to the Reno comparison.
  if (!(ca->epoch_start && now == ca->last_time)) {
    ca->last_cwnd = cwnd;
    ca->last_time = now;
    if (!ca->epoch_start) {
      ca->epoch_start = now;
      ca->ack_cnt = acked;
      ca->tcp_cwnd = cwnd;
      if (ca->last_max_cwnd <= cwnd) {
        ca->bic_k = 0;
        ca->origin_point = cwnd;
      } else {
        // bic_k is the time the curve needs to climb back to the old window. With the default
        // scale, 100 down to 70 gives the cube root of 2681735677 * 30, about 4317, or 4.2 s.
        ca->bic_k = cubic_root(cube_factor * (ca->last_max_cwnd - cwnd));
        ca->origin_point = ca->last_max_cwnd;
      }
    }
    // One minimum RTT ahead: where cwnd should be when this ACK's data is answered.
    const u64 ticks = (u64)(u32)(now - ca->epoch_start) + usecs_to_ticks(ca->delay_min);
    const u64 t = div_u64(ticks << 10, 100);
    const u64 offs = t < ca->bic_k ? ca->bic_k - t : t - ca->bic_k;
    // At 2 s from the centre, offs is 2048 and the default scale gives (410 * 2048^3) >> 40 = 3
    // packets.
    const u32 delta = (u32)((cube_rtt_scale * offs * offs * offs) >> 40);
    const u32 target = t < ca->bic_k ? ca->origin_point - delta : ca->origin_point + delta;
    // Spreads the gap over one window of ACKs: cwnd 100 and target 110 give cnt 10, hence ten
    // steps per 100 packets. At or above the target, growth almost stops.
    ca->cnt = target > cwnd ? cwnd / (target - cwnd) : 100 * cwnd;
    // No earlier maximum is known, so the window may grow by at least one packet in 20.
    if (!ca->last_max_cwnd && ca->cnt > 20) ca->cnt = 20;
  }
  if (cubic_tcp_friendliness) {
    // ACKed packets per step of the Reno estimate. The default beta_scale is 15, so cwnd 100 gives
    // 187. A zero result must skip the loop, which would not end.
    const u32 per = (cwnd * beta_scale) >> 3;
    while (per && ca->ack_cnt > per) {
      ca->ack_cnt -= per;
      ca->tcp_cwnd++;
    }
    if (ca->tcp_cwnd > cwnd) {
      // If Reno would be at 104 with cwnd at 100, cnt is held to 25, which closes the gap within a
      // window.
      const u32 max_cnt = cwnd / (ca->tcp_cwnd - cwnd);
      if (ca->cnt > max_cnt) ca->cnt = max_cnt;
    }
  }
  ca->cnt = max(ca->cnt, 2u);
}

// Setting ssthresh to the current cwnd ends slow start. The found flag stops further detection
// until cubic_reset clears it.
void hystart_found(struct sock *sk, unsigned int detect_mib, unsigned int cwnd_mib) {
  struct tcp_sock *tp = tcp_sk(sk);
  ca_of(sk)->found = 1;
  tcp_count_ext(sk, detect_mib);
  inet_net_defaults(sock_net(sk))->mib.ext[cwnd_mib] += tp->snd_cwnd;
  tp->snd_ssthresh = tp->snd_cwnd;
}

void hystart_update(struct sock *sk, u32 delay) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct cubic_state_record *ca = ca_of(sk);
  if (after(tp->snd_una, ca->end_seq)) hystart_new_round(sk);
  if (cubic_hystart_detect & HYSTART_ACK_TRAIN) {
    const u32 now = (u32)tp->mstamp_us;
    // ACKs at most this far apart belong to one train; a larger gap leaves last_ack behind, so
    // later ACKs of the round do not count either.
    if ((s32)(now - ca->last_ack) <= cubic_hystart_ack_delta_us) {
      ca->last_ack = now;
      u32 cushion = 0;
      const u32 rate = READ_ONCE(sk->pacing_rate);
      // The time four largest offload packets take at the pacing rate
      // (an unlimited rate is the largest one).
      if (rate) cushion = (u32)min(div_u64(65536ull * 4 * 1000000, rate), 1000ull);
      u32 threshold = ca->delay_min + cushion;
      // Without pacing, a train lasting more than half the minimum RTT is enough. With delay_min
      // 40000 and cushion 262 the limit is 20131 us.
      if (!sk->pacing_status) threshold >>= 1;
      if ((s32)(now - ca->round_start) > (s32)threshold)
        hystart_found(sk, TCPEXT_TCPHYSTARTTRAINDETECT, TCPEXT_TCPHYSTARTTRAINCWND);
    }
  }
  if (cubic_hystart_detect & HYSTART_DELAY) {
    if (ca->curr_rtt > delay) ca->curr_rtt = delay;
    if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
      // The first eight samples of a round only lower curr_rtt. After that, delay_min 40000 gives
      // a limit of 45000 us, and 10000 gives 14000 through the lower clamp.
      ca->sample_cnt++;
    } else if (ca->curr_rtt > ca->delay_min + clamp(ca->delay_min >> 3, HYSTART_DELAY_MIN_US, HYSTART_DELAY_MAX_US)) {
      hystart_found(sk, TCPEXT_TCPHYSTARTDELAYDETECT, TCPEXT_TCPHYSTARTDELAYCWND);
    }
  }
}

void cubic_init(struct sock *sk) {
  struct cubic_state_record *ca = ca_of(sk);
  cubic_reset(ca);
  if (cubic_hystart)
    hystart_new_round(sk);
  else if (cubic_initial_ssthresh)
    tcp_sk(sk)->snd_ssthresh = (u32)cubic_initial_ssthresh;
}

void cubic_cwnd_event(struct sock *sk, enum tcp_ca_event event) {
  if (event != CA_EVENT_TX_START) return;
  struct cubic_state_record *ca = ca_of(sk);
  const u32 now = tcp_now();
  if (!ca->epoch_start) return;
  const s32 idle = (s32)(now - tcp_sk(sk)->last_data_sent_time);
  if (idle > 0) {
    // Moves the epoch forward by the idle time, so that the curve does not climb while nothing is
    // sent. Epoch 1000, last send 1500 and now 1800 give epoch 1300.
    ca->epoch_start += (u32)idle;
    if (after(ca->epoch_start, now)) ca->epoch_start = now;
  }
}

void cubic_state(struct sock *sk, u8 new_state) {
  if (new_state != TCP_CA_LOSS) return;
  // last_max_cwnd is forgotten too, so the next epoch starts with bic_k 0 and cnt capped at 20.
  cubic_reset(ca_of(sk));
  hystart_new_round(sk);
}

void cubic_acked(struct sock *sk, const struct ack_sample *sample) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct cubic_state_record *ca = ca_of(sk);
  if (sample->rtt_us < 0) return;
  if (ca->epoch_start && (s32)(tcp_now() - ca->epoch_start) < (s32)EPOCH_QUIET_TICKS) return;
  // At least 1, because a delay_min of zero means that there is no sample yet.
  const u32 delay = max((u32)sample->rtt_us, 1u);
  if (!ca->delay_min || ca->delay_min > delay) ca->delay_min = delay;
  if (!ca->found && tcp_in_slow_start(tp) && cubic_hystart && tp->snd_cwnd >= (u32)cubic_hystart_low_window)
    hystart_update(sk, delay);
}

} // namespace

u32 cubic_root(u64 a) {
  static const u8 v[64] = {
      0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
      157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
      200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
      231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
  };
  int b = fls64(a);
  if (b < 7) return ((u32)v[(u32)a] + 35) >> 6;
  // About a third of the bit length, less one. The shift below then leaves 4 to 6 leading bits,
  // which keeps the index under 64.
  b = ((b * 84) >> 8) - 1;
  const u32 shift = (u32)(a >> (b * 3));
  u32 x = (((u32)v[shift] + 10) << b) >> 6;
  // One Newton-Raphson step, then the division by three.
  x = 2 * x + (u32)div64_u64(a, (u64)x * (u64)(x - 1));
  // x holds three times the root here, and 341/1024 stands in for a third.
  return (x * 341) >> 10;
}

u32 cubic_recalc_ssthresh(struct sock *sk) {
  const struct tcp_sock *tp = tcp_sk(sk);
  struct cubic_state_record *ca = ca_of(sk);
  // Makes the next cubic_curve_update start a new epoch from the reduced window.
  ca->epoch_start = 0;
  // A loss below the previous maximum suggests that the share is shrinking, so the curve aims
  // lower: cwnd 80 after a maximum of 100 records 68, and ssthresh becomes 56.
  if (tp->snd_cwnd < ca->last_max_cwnd && cubic_fast_convergence)
    ca->last_max_cwnd = (u32)(((u64)tp->snd_cwnd * (1024 + (u32)cubic_beta)) / 2048);
  else
    ca->last_max_cwnd = tp->snd_cwnd;
  return max((u32)(((u64)tp->snd_cwnd * (u32)cubic_beta) >> 10), 2u);
}

void cubic_cong_avoid(struct sock *sk, u32 ack, u32 acked) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!tcp_is_cwnd_limited(sk)) return;
  if (tcp_in_slow_start(tp)) {
    // Packets left over once slow start reaches ssthresh go on to the curve.
    acked = tcp_slow_start(tp, acked);
    if (!acked) return;
  }
  struct cubic_state_record *ca = ca_of(sk);
  cubic_curve_update(ca, tp->snd_cwnd, acked, tcp_now());
  tcp_cong_avoid_ai(tp, ca->cnt, acked);
}

struct tcp_congestion_ops cubictcp = {
    .list = {},
    .key = 0,
    .flags = 0,
    .init = cubic_init,
    .release = nullptr,
    .ssthresh = cubic_recalc_ssthresh,
    .cong_avoid = cubic_cong_avoid,
    .set_state = cubic_state,
    .cwnd_event = cubic_cwnd_event,
    .in_ack_event = nullptr,
    .undo_cwnd = tcp_reno_undo_cwnd,
    .pkts_acked = cubic_acked,
    .min_tso_segs = nullptr,
    .sndbuf_expand = nullptr,
    .cong_control = nullptr,
    .get_info = nullptr,
    .name = "cubic",
    .owner = nullptr,
};

static int cubic_register(void) {
  // Out-of-range boot values would divide by zero: the scales keep the defaults then.
  const u32 b = cubic_beta > 0 && cubic_beta < 1024 ? (u32)cubic_beta : 717;
  const u32 c = cubic_bic_scale > 0 ? (u32)cubic_bic_scale : 41;
  beta_scale = 8 * (1024 + b) / 3 / (1024 - b);
  cube_rtt_scale = c * 10;
  // The inverse of the curve's scale: with the default 410 this is 2681735677, so the cube root of
  // factor times distance is the time to cover that distance.
  cube_factor = div64_u64(1ull << 40, cube_rtt_scale);
  int err = tcp_register_congestion_control(&cubictcp);
  if (err) return err;
  return tcp_set_default_congestion_control(&init_net, "cubic");
}
late_initcall(cubic_register);
