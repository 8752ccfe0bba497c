// The BPF commands around loaded programs, through raw bpf() calls: the
// attach, detach, query, link, binding and task-query checks; XDP links on
// the loopback device with update and detach; the run-statistics switch
// seen in fdinfo; the program information record with its size rule and
// its sanitised instruction dump; and test runs of packet and XDP programs
// with their data, context, repeat and truncation rules.
#include "../lib/bpf.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long { NR_GETPID = 20 };
enum : long {
  MAP_CREATE = 0, PROG_LOAD = 5, PROG_ATTACH = 8, PROG_DETACH = 9, TEST_RUN = 10, OBJ_INFO = 15, PROG_QUERY = 16,
  RAW_TP_OPEN = 17, TASK_FD_QUERY = 20, LINK_CREATE = 28, LINK_UPDATE = 29, ENABLE_STATS = 32, ITER_CREATE = 33,
  LINK_DETACH = 34, BIND_MAP = 35,
};
enum : long {
  EPERM = -1, ENOENT = -2, E2BIG = -7, EBADF = -9, EINVAL = -22, ENOSPC = -28, EMSGSIZE = -90, EOPNOTSUPP = -95,
  ENOTSUPP = -524,
};

constexpr uint8_t MOV64_K = 0xb7, LDX_W = 0x61, CALL = 0x85, EXIT = 0x95, LDDW = 0x18;


long load(const insn *p, uint32_t n, uint32_t type, uint32_t expected_attach = 0) {
  clear();
  put<uint32_t>(0, type);
  put<uint32_t>(4, n);
  put<uint64_t>(8, addr(p));
  put<uint32_t>(68, expected_attach);
  return bpf(PROG_LOAD);
}

long array_map() {
  clear();
  put<uint32_t>(0, 2);
  put<uint32_t>(4, 4);
  put<uint32_t>(8, 8);
  put<uint32_t>(12, 1);
  return bpf(MAP_CREATE);
}

long words(long cmd, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0, uint32_t e = 0) {
  clear();
  put<uint32_t>(0, a);
  put<uint32_t>(4, b);
  put<uint32_t>(8, c);
  put<uint32_t>(12, d);
  put<uint32_t>(16, e);
  return bpf(cmd);
}

const insn RET2[] = {I(MOV64_K, 0, 0, 0, 2), I(EXIT)};
const insn RET1[] = {I(MOV64_K, 0, 0, 0, 1), I(EXIT)};
// Returns the packet length a packet program sees.
const insn LEN[] = {I(LDX_W, 0, 1, 0), I(EXIT)};

// The program record (208 bytes) of a program descriptor.
struct prog_info {
  uint32_t type, id;
  uint8_t tag[8];
  uint32_t jited_prog_len, xlated_prog_len;
  uint64_t jited_prog_insns, xlated_prog_insns, load_time;
  uint32_t created_by_uid, nr_map_ids;
  uint64_t map_ids;
  char name[16];
  uint32_t ifindex, flag_bits;
  uint64_t netns_dev, netns_ino;
  uint32_t nr_jited_ksyms, nr_jited_func_lens;
  uint64_t jited_ksyms, jited_func_lens;
  uint32_t btf_id, func_info_rec_size;
  uint64_t func_info;
  uint32_t nr_func_info, nr_line_info;
  uint64_t line_info, jited_line_info;
  uint32_t nr_jited_line_info, line_info_rec_size, jited_line_info_rec_size, nr_prog_tags;
  uint64_t prog_tags, run_time_ns, run_cnt;
};
static_assert(sizeof(prog_info) == 208);

struct run_req {
  uint32_t prog_fd, retval, size_in, size_out;
  const void *in;
  void *out;
  uint32_t repeat;
  const void *ctx_in = nullptr;
  uint32_t ctx_size_in = 0;
  void *ctx_out = nullptr;
  uint32_t ctx_size_out = 0;
};
long test_run(const run_req &r) {
  clear();
  put<uint32_t>(0, r.prog_fd);
  put<uint32_t>(8, r.size_in);
  put<uint32_t>(12, r.size_out);
  put<uint64_t>(16, addr(r.in));
  put<uint64_t>(24, addr(r.out));
  put<uint32_t>(32, r.repeat);
  put<uint32_t>(40, r.ctx_size_in);
  put<uint32_t>(44, r.ctx_size_out);
  put<uint64_t>(48, addr(r.ctx_in));
  put<uint64_t>(56, addr(r.ctx_out));
  return bpf(TEST_RUN);
}

// The value of a "name:\tvalue" line in the descriptor's fdinfo, or -1.
long fdinfo_value(long fd, const char *name) {
  static char buf[1024];
  if (text::fdinfo((int)fd, buf, sizeof(buf)) < 0) return -1;
  const char *at = text::find(buf, name);
  if (!at) return -1;
  at += text::length(name);
  while (*at == ':' || *at == '\t') at++;
  long v = 0;
  while (*at >= '0' && *at <= '9') v = v * 10 + (*at++ - '0');
  return v;
}

void proc_mounted() {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
}

// The routing checks of attach, detach, query, raw tracepoints, links,
// iterators and task queries.
void command_checks() {
  long prog = load(RET1, 2, 1), map = array_map();
  TAP_EXPECT_GT(prog, 0);
  TAP_EXPECT_GT(map, 0);
  struct {
    uint32_t type, size;
    uint64_t config, rest[13];
  } perf_attr = {1, 120, 2, {}};  // a page-fault counter
  long perf = sys::call(336, (long)&perf_attr, 0, -1, -1, 0);
  TAP_EXPECT_GE(perf, 0);
  struct row {
    const char *what;
    long cmd;
    uint32_t w[5];
    long want;
  } rows[] = {
      {"attach type 23 has no program type", PROG_ATTACH, {0, (uint32_t)prog, 23, 0, 0}, EINVAL},
      {"attach flags beyond 0x7", PROG_ATTACH, {0, (uint32_t)prog, 1, 8, 0}, EINVAL},
      {"attach type above 37", PROG_ATTACH, {0, (uint32_t)prog, 38, 0, 0}, EINVAL},
      {"attach with a program of the wrong type", PROG_ATTACH, {0, (uint32_t)prog, 0, 0, 0}, EINVAL},
      {"detach of the stream hooks", PROG_DETACH, {0, 0, 4, 0, 0}, EOPNOTSUPP},
      {"detach of the message hook", PROG_DETACH, {0, 0, 7, 0, 0}, EOPNOTSUPP},
      {"detach of attach type 23", PROG_DETACH, {0, 0, 23, 0, 0}, EINVAL},
      {"query of attach type 16", PROG_QUERY, {0, 16, 0, 0, 0}, EINVAL},
      {"query flags beyond bit 0", PROG_QUERY, {0, 0, 2, 0, 0}, EINVAL},
      {"raw tracepoint for a socket filter", RAW_TP_OPEN, {0, 0, (uint32_t)prog, 0, 0}, EINVAL},
      {"link with attach type 28", LINK_CREATE, {(uint32_t)prog, 0, 28, 0, 0}, EINVAL},
      {"link for a socket filter", LINK_CREATE, {(uint32_t)prog, 1, 37, 0, 0}, EINVAL},
      {"link detach of a map", LINK_DETACH, {(uint32_t)map, 0, 0, 0, 0}, EINVAL},
      {"link detach of a closed descriptor", LINK_DETACH, {999, 0, 0, 0, 0}, EBADF},
      {"link update with unknown flags", LINK_UPDATE, {0, (uint32_t)prog, 1, 0, 0}, EINVAL},
      {"iterator with flags", ITER_CREATE, {0, 1, 0, 0, 0}, EINVAL},
      {"iterator from a program", ITER_CREATE, {(uint32_t)prog, 0, 0, 0, 0}, EINVAL},
      {"statistics of type 1", ENABLE_STATS, {1, 0, 0, 0, 0}, EINVAL},
      {"binding with flags", BIND_MAP, {(uint32_t)prog, (uint32_t)map, 1, 0, 0}, EINVAL},
      {"task query with flags", TASK_FD_QUERY, {1, 0, 1, 0, 0}, EINVAL},
      {"task query of a missing pid", TASK_FD_QUERY, {0x3ffffff0, 0, 0, 0, 0}, ENOENT},
      {"task query of a closed descriptor", TASK_FD_QUERY, {0, 999, 0, 0, 0}, EBADF},
      {"task query of a map", TASK_FD_QUERY, {0, (uint32_t)map, 0, 0, 0}, ENOTSUPP},
      {"task query of a performance event", TASK_FD_QUERY, {0, (uint32_t)perf, 0, 0, 0}, EOPNOTSUPP},
  };
  uint32_t pid = (uint32_t)sys::call(NR_GETPID);
  for (auto &r : rows) {
    if (r.cmd == TASK_FD_QUERY && r.w[0] == 0) r.w[0] = pid;
    if (!TAP_EXPECT_EQ(words(r.cmd, r.w[0], r.w[1], r.w[2], r.w[3], r.w[4]), r.want))
      sys::print(r.what), sys::print("\n");
  }
  // A test run needs both context fields or neither; a stream verdict program has no test run.
  char pkt[64] = {};
  run_req bad = {(uint32_t)prog, 0, 60, 0, pkt, nullptr, 1};
  bad.ctx_size_in = 4;
  TAP_EXPECT_EQ(test_run(bad), EINVAL);
  long verdict = load(RET1, 2, 14);
  TAP_EXPECT_GT(verdict, 0);
  TAP_EXPECT_EQ(test_run({(uint32_t)verdict, 0, 60, 0, pkt, nullptr, 1}), ENOTSUPP);
  // Binding the same map twice keeps one entry.
  TAP_EXPECT_EQ(words(BIND_MAP, (uint32_t)prog, (uint32_t)map), 0);
  TAP_EXPECT_EQ(words(BIND_MAP, (uint32_t)prog, (uint32_t)map), 0);
  prog_info info = {};
  uint32_t ids[4] = {};
  info.nr_map_ids = 4;
  info.map_ids = addr(ids);
  TAP_EXPECT_EQ(obj_info(prog, &info, sizeof(info)), 0);
  TAP_EXPECT_EQ(info.nr_map_ids, 1u);
  TAP_EXPECT_GT(ids[0], 0u);
  sys::close((int)verdict);
  sys::close((int)map);
  sys::close((int)prog);
}

// An XDP link on the loopback device: update with and without the old
// program, a refused replacement that leaves the link's program, detach.
void xdp_links() {
  proc_mounted();
  long a = load(RET2, 2, 6), b = load(RET1, 2, 6);
  TAP_EXPECT_GT(a, 0);
  TAP_EXPECT_GT(b, 0);
  long link = words(LINK_CREATE, (uint32_t)a, 1, 37, 0);
  TAP_EXPECT_GT(link, 0);
  uint32_t link_rec[8] = {};
  prog_info pa = {}, pb = {};
  obj_info(a, &pa, sizeof(pa));
  obj_info(b, &pb, sizeof(pb));
  TAP_EXPECT_EQ(obj_info(link, link_rec, sizeof(link_rec)), 0);
  TAP_EXPECT_EQ(link_rec[0], 6u);  // the XDP link kind
  TAP_EXPECT_EQ(link_rec[2], pa.id);
  TAP_EXPECT_EQ(link_rec[4], 1u);  // the kind area: the device index
  TAP_EXPECT_EQ(fdinfo_value(link, "prog_id"), (long)pa.id);
  // The wrong old program: refused, the link keeps its program.
  TAP_EXPECT_TRUE(words(LINK_UPDATE, (uint32_t)link, (uint32_t)b, 4, (uint32_t)b) < 0);
  obj_info(link, link_rec, sizeof(link_rec));
  TAP_EXPECT_EQ(link_rec[2], pa.id);
  TAP_EXPECT_EQ(words(LINK_UPDATE, (uint32_t)link, (uint32_t)b, 0, (uint32_t)a), EINVAL);
  TAP_EXPECT_EQ(words(LINK_UPDATE, (uint32_t)link, (uint32_t)b, 4, (uint32_t)a), 0);
  obj_info(link, link_rec, sizeof(link_rec));
  TAP_EXPECT_EQ(link_rec[2], pb.id);
  TAP_EXPECT_EQ(words(LINK_UPDATE, (uint32_t)link, (uint32_t)a), 0);
  TAP_EXPECT_EQ(words(LINK_DETACH, (uint32_t)link), 0);
  sys::close((int)link);
  sys::close((int)a);
  sys::close((int)b);
}

// Statistics: each open "bpf-stats" descriptor keeps counting on.
void run_statistics() {
  proc_mounted();
  long prog = load(RET2, 2, 6);
  TAP_EXPECT_GT(prog, 0);
  char pkt[64] = {};
  run_req r = {(uint32_t)prog, 0, 60, 0, pkt, nullptr, 3};
  TAP_EXPECT_EQ(test_run(r), 0);
  TAP_EXPECT_EQ(fdinfo_value(prog, "run_cnt"), 0);
  long s1 = words(ENABLE_STATS, 0), s2 = words(ENABLE_STATS, 0);
  TAP_EXPECT_GT(s1, 0);
  TAP_EXPECT_GT(s2, 0);
  TAP_EXPECT_EQ(test_run(r), 0);
  TAP_EXPECT_EQ(fdinfo_value(prog, "run_cnt"), 3);
  sys::close((int)s1);
  TAP_EXPECT_EQ(test_run(r), 0);
  TAP_EXPECT_EQ(fdinfo_value(prog, "run_cnt"), 6);
  sys::close((int)s2);
  TAP_EXPECT_EQ(test_run(r), 0);
  TAP_EXPECT_EQ(fdinfo_value(prog, "run_cnt"), 6);
  TAP_EXPECT_EQ(fdinfo_value(prog, "prog_type"), 6);
  TAP_EXPECT_TRUE(fdinfo_value(prog, "run_time_ns") >= 0);
  prog_info info = {};
  TAP_EXPECT_EQ(obj_info(prog, &info, sizeof(info)), 0);
  TAP_EXPECT_EQ((long)info.run_cnt, 6);
  sys::close((int)prog);
}

// The program record: the size rule, record sizes, and the instruction
// dump with the map load and the helper call made plain.
void program_record() {
  long map = array_map();
  TAP_EXPECT_GT(map, 0);
  // call get_prandom_u32; r1 = map; r0 = 0; exit
  const insn lookup[] = {I(CALL, 0, 0, 0, 7), I(LDDW, 1, 1, 0, (int32_t)map), I(0), I(MOV64_K, 0, 0, 0, 0),
                         I(EXIT)};
  long prog = load(lookup, 5, 1);
  TAP_EXPECT_GT(prog, 0);
  static unsigned char big[300];
  for (auto &c : big) c = 0;
  TAP_EXPECT_EQ(obj_info(prog, big, 0), 0);
  TAP_EXPECT_EQ(get<uint32_t>(4), 0u);
  TAP_EXPECT_EQ(obj_info(prog, big, 300), 0);
  TAP_EXPECT_EQ(get<uint32_t>(4), 208u);
  prog_info *info = (prog_info *)big;
  TAP_EXPECT_EQ(info->type, 1u);
  TAP_EXPECT_GT(info->id, 0u);
  TAP_EXPECT_EQ(info->xlated_prog_len, 5u * 8);  // the length even when no buffer is offered
  TAP_EXPECT_EQ(info->nr_prog_tags, 1u);
  TAP_EXPECT_EQ(info->func_info_rec_size, 8u);
  TAP_EXPECT_EQ(info->line_info_rec_size, 16u);
  for (auto &c : big) c = 0;
  big[250] = 1;
  TAP_EXPECT_EQ(obj_info(prog, big, 300), E2BIG);
  prog_info want = {};
  want.func_info_rec_size = 12;
  TAP_EXPECT_EQ(obj_info(prog, &want, sizeof(want)), EINVAL);

  static insn dump[16];
  uint8_t tag[8] = {};
  prog_info d = {};
  d.xlated_prog_len = sizeof(dump);
  d.xlated_prog_insns = addr(dump);
  d.nr_prog_tags = 1;
  d.prog_tags = addr(tag);
  TAP_EXPECT_EQ(obj_info(prog, &d, sizeof(d)), 0);
  TAP_EXPECT_EQ(d.xlated_prog_len % 8, 0u);
  TAP_EXPECT_EQ(d.xlated_prog_len, 5u * 8);
  bool same_tag = true;
  for (int i = 0; i < 8; i++) same_tag = same_tag && tag[i] == d.tag[i];
  TAP_EXPECT_TRUE(same_tag);
  uint32_t map_id = 0;
  uint32_t map_rec[20] = {};
  obj_info(map, map_rec, sizeof(map_rec));
  map_id = map_rec[1];
  bool saw_map = false, saw_call = false;
  for (uint32_t i = 0; i < d.xlated_prog_len / 8 && i < 16; i++) {
    if (dump[i].code == LDDW) {
      saw_map = (dump[i].regs >> 4) == 1 && (uint32_t)dump[i].imm == map_id && dump[i + 1].imm == 0;
      i++;
    } else if (dump[i].code == CALL) {
      saw_call = dump[i].imm == 0;
    }
  }
  TAP_EXPECT_TRUE(saw_map);
  TAP_EXPECT_TRUE(saw_call);
  sys::close((int)prog);
  sys::close((int)map);
}

struct packet_ctx {
  uint32_t w[46];  // 184 bytes
};
static_assert(sizeof(packet_ctx) == 184);

// Packet test runs: the input limits, the output with its Ethernet header
// back, the context rules, repeat counts and truncation.
void packet_runs() {
  long filter = load(LEN, 2, 1), cls = load(LEN, 2, 3);
  TAP_EXPECT_GT(filter, 0);
  TAP_EXPECT_GT(cls, 0);
  static unsigned char in[3800], out[3800];
  for (unsigned i = 0; i < sizeof(in); i++) in[i] = (unsigned char)i;
  in[12] = 0x08;
  in[13] = 0x00;
  struct row {
    long prog;
    uint32_t size;
    long want;
    uint32_t retval;
  } rows[] = {
      {filter, 13, EINVAL, 0}, {filter, 3777, EINVAL, 0}, {filter, 14, EINVAL, 0},
      {cls, 14, 0, 14},        {filter, 60, 0, 46},       {cls, 60, 0, 60},
      {filter, 3776, 0, 3762},
  };
  for (const row &r : rows) {
    run_req q = {(uint32_t)r.prog, 0, r.size, 0, in, out, 0};
    long got = test_run(q);
    if (!TAP_EXPECT_EQ(got, r.want)) continue;
    if (got) continue;
    TAP_EXPECT_EQ(get<uint32_t>(4), r.retval);
    TAP_EXPECT_EQ(get<uint32_t>(12), r.size);
  }
  // A socket filter's output starts with 14 zero bytes in place of the Ethernet header.
  for (auto &c : out) c = 0xff;
  TAP_EXPECT_EQ(test_run({(uint32_t)filter, 0, 60, 0, in, out, 5}), 0);
  bool zeroed = true;
  for (int i = 0; i < 14; i++) zeroed = zeroed && out[i] == 0;
  TAP_EXPECT_TRUE(zeroed);
  TAP_EXPECT_EQ(out[14], in[14]);
  // Truncated output: the full size is reported with -ENOSPC.
  TAP_EXPECT_EQ(test_run({(uint32_t)cls, 0, 60, 20, in, out, 1}), ENOSPC);
  TAP_EXPECT_EQ(get<uint32_t>(12), 60u);
  // Context rules: a byte outside the allowed fields, a wire length too large, a good mark.
  packet_ctx ctx = {}, back = {};
  run_req c = {(uint32_t)cls, 0, 60, 0, in, out, 1, &ctx, sizeof(ctx), &back, sizeof(back)};
  ctx.w[0] = 1;
  TAP_EXPECT_EQ(test_run(c), EINVAL);
  ctx.w[0] = 0;
  ctx.w[160 / 4] = 70000;
  TAP_EXPECT_EQ(test_run(c), EINVAL);
  ctx.w[160 / 4] = 0;
  ctx.w[8 / 4] = 0x1234;  // mark
  ctx.w[48 / 4] = 7;      // first scratch word
  c.ctx_size_out = 200;   // more room than the context needs: its size comes back
  TAP_EXPECT_EQ(test_run(c), 0);
  TAP_EXPECT_EQ(back.w[8 / 4], 0x1234u);
  TAP_EXPECT_EQ(back.w[48 / 4], 7u);
  TAP_EXPECT_EQ(back.w[160 / 4], 60u);
  TAP_EXPECT_EQ(get<uint32_t>(44), 184u);
  // Truncated output still hands back the context.
  back = {};
  c.size_out = 20;
  TAP_EXPECT_EQ(test_run(c), ENOSPC);
  TAP_EXPECT_EQ(get<uint32_t>(12), 60u);
  TAP_EXPECT_EQ(back.w[8 / 4], 0x1234u);
  TAP_EXPECT_EQ(get<uint32_t>(44), 184u);
  sys::close((int)filter);
  sys::close((int)cls);
}

// The run's socket takes the packet's family and addresses: its own
// address is the packet's source, its peer the packet's destination; an IPv4
// packet too short for its header leaves them zero.  A control-group packet
// program reads one field and answers whether it holds the expected word.
void packet_socket_addresses() {
  constexpr uint8_t JNE_K = 0x55;
  constexpr uint32_t FAMILY = 88, REMOTE4 = 92, LOCAL4 = 96, REMOTE6 = 100, LOCAL6 = 116;
  static unsigned char v4[60], v6[60], out[200];
  for (unsigned i = 0; i < 60; i++) v4[i] = v6[i] = (unsigned char)i;
  v4[12] = 0x08, v4[13] = 0x00;
  v6[12] = 0x86, v6[13] = 0xdd;
  struct row {
    const unsigned char *pkt;
    uint32_t len, off, want;
  } rows[] = {
      {v4, 60, FAMILY, 2},          {v4, 60, LOCAL4, 0x1d1c1b1a},      {v4, 60, REMOTE4, 0x21201f1e},
      {v4, 33, FAMILY, 2},          {v4, 33, LOCAL4, 0},               {v6, 60, FAMILY, 10},
      {v6, 60, LOCAL6, 0x19181716}, {v6, 60, REMOTE6 + 12, 0x35343332},
  };
  for (const row &r : rows) {
    const insn prog[] = {I(LDX_W, 2, 1, (int16_t)r.off), I(MOV64_K, 0, 0, 0, 0), I(JNE_K, 2, 0, 1, (int32_t)r.want),
                         I(MOV64_K, 0, 0, 0, 1), I(EXIT)};
    long fd = load(prog, 5, 8);
    if (!TAP_EXPECT_GT(fd, 0)) continue;
    TAP_EXPECT_EQ(test_run({(uint32_t)fd, 0, r.len, 0, r.pkt, out, 1}), 0);
    TAP_EXPECT_EQ(get<uint32_t>(4), 1u);
    sys::close((int)fd);
  }
}

// A classifier grows its packet to 100 bytes with the tail helper.
void packet_growth() {
  const insn grow[] = {I(MOV64_K, 2, 0, 0, 100), I(MOV64_K, 3, 0, 0, 0), I(CALL, 0, 0, 0, 38),
                       I(MOV64_K, 0, 0, 0, 0), I(EXIT)};
  long cls = load(grow, 5, 3);
  TAP_EXPECT_GT(cls, 0);
  static unsigned char in[64], out[200];
  for (unsigned i = 0; i < sizeof(in); i++) in[i] = (unsigned char)(i + 1);
  TAP_EXPECT_EQ(test_run({(uint32_t)cls, 0, 60, 0, in, out, 1}), 0);
  TAP_EXPECT_EQ(get<uint32_t>(12), 100u);
  TAP_EXPECT_EQ(out[59], in[59]);
  TAP_EXPECT_EQ(out[99], 0);
  sys::close((int)cls);
}

// Flow-dissector test runs: the input and context rules, the program's
// verdict as success (1) or failure (0), and the flow keys handed back as
// output and context (network offset 14, the packet's Ethernet type, the
// flags given).
void flow_dissector_runs() {
  const insn ok[] = {I(MOV64_K, 0, 0, 0, 0), I(EXIT)}, drop[] = {I(MOV64_K, 0, 0, 0, 2), I(EXIT)};
  long pass = load(ok, 2, 22), fail = load(drop, 2, 22);
  TAP_EXPECT_GT(pass, 0);
  TAP_EXPECT_GT(fail, 0);
  static unsigned char in[64], out[64];
  for (unsigned i = 0; i < sizeof(in); i++) in[i] = (unsigned char)i;
  in[12] = 0x08, in[13] = 0x00;
  uint32_t ctx[14] = {}, back[14] = {};
  TAP_EXPECT_EQ(test_run({(uint32_t)pass, 0, 13, 0, in, out, 1}), EINVAL);
  ctx[0] = 1;
  TAP_EXPECT_EQ(test_run({(uint32_t)pass, 0, 60, 0, in, out, 1, ctx, sizeof(ctx), back, sizeof(back)}), EINVAL);
  ctx[0] = 0;
  ctx[48 / 4] = 0x4;  // the flags are the one field given
  TAP_EXPECT_EQ(test_run({(uint32_t)pass, 0, 60, 0, in, out, 3, ctx, sizeof(ctx), back, 64}), 0);
  TAP_EXPECT_EQ(get<uint32_t>(4), 1u);
  TAP_EXPECT_EQ(get<uint32_t>(12), 56u);
  TAP_EXPECT_EQ(get<uint32_t>(44), 56u);
  TAP_EXPECT_EQ(back[0] & 0xffff, 14u);             // network offset
  TAP_EXPECT_EQ(back[8 / 4] >> 16, 0x0008u);         // the Ethernet type as on the wire
  TAP_EXPECT_EQ(back[48 / 4], 0x4u);
  bool same = true;  // the output data are the same keys
  for (int i = 0; i < 56; i++) same = same && out[i] == ((const unsigned char *)back)[i];
  TAP_EXPECT_TRUE(same);
  TAP_EXPECT_EQ(test_run({(uint32_t)fail, 0, 60, 0, in, out, 1}), 0);
  TAP_EXPECT_EQ(get<uint32_t>(4), 0u);
  sys::close((int)pass);
  sys::close((int)fail);
}

// XDP test runs: 3584 bytes at most, no context, the program's verdict.
void xdp_runs() {
  long prog = load(RET2, 2, 6);
  TAP_EXPECT_GT(prog, 0);
  static unsigned char in[3600], out[3600];
  TAP_EXPECT_EQ(test_run({(uint32_t)prog, 0, 3584, 0, in, out, 1000}), 0);
  TAP_EXPECT_EQ(get<uint32_t>(4), 2u);
  TAP_EXPECT_EQ(get<uint32_t>(12), 3584u);
  TAP_EXPECT_EQ(test_run({(uint32_t)prog, 0, 3585, 0, in, out, 1}), EMSGSIZE);
  packet_ctx ctx = {};
  run_req c = {(uint32_t)prog, 0, 60, 0, in, out, 1, &ctx, sizeof(ctx)};
  TAP_EXPECT_EQ(test_run(c), EINVAL);
  long devmap_prog = load(RET2, 2, 6, 33);
  if (devmap_prog > 0) {
    TAP_EXPECT_EQ(test_run({(uint32_t)devmap_prog, 0, 60, 0, in, out, 1}), EINVAL);
    sys::close((int)devmap_prog);
  }
  sys::close((int)prog);
}

// A type description for two functions: [1] int, [2] int (int x),
// [3] FUNC main, [4] FUNC helper (global), [5] int *, [6] int (int *x),
// [7] FUNC bad (global, taking a pointer).
alignas(4) unsigned char btf_blob[256];
const char btf_strings[] = "\0int\0x\0main\0helper\0bad\0  r0 = r1;\0file.c";
constexpr uint32_t S_INT = 1, S_X = 5, S_MAIN = 7, S_HELPER = 12, S_BAD = 19, S_LINE = 23, S_FILE = 34;
unsigned int make_btf() {
  const uint32_t types[] = {
      S_INT, 1u << 24, 4, 1u << 24 | 32,   // [1] INT int, signed, 32 bits
      0, 13u << 24 | 1, 1, S_X, 1,         // [2] FUNC_PROTO int (int x)
      S_MAIN, 12u << 24 | 1, 2,            // [3] FUNC main
      S_HELPER, 12u << 24 | 1, 2,          // [4] FUNC helper
      0, 2u << 24, 1,                      // [5] PTR int
      0, 13u << 24 | 1, 1, S_X, 5,         // [6] FUNC_PROTO int (int *x)
      S_BAD, 12u << 24 | 1, 6,             // [7] FUNC bad
  };
  const uint32_t hdr[6] = {0x0001eb9f, 24, 0, sizeof(types), sizeof(types), sizeof(btf_strings)};
  __builtin_memcpy(btf_blob, hdr, sizeof(hdr));
  __builtin_memcpy(btf_blob + 24, types, sizeof(types));
  __builtin_memcpy(btf_blob + 24 + sizeof(types), btf_strings, sizeof(btf_strings));
  return 24 + sizeof(types) + sizeof(btf_strings);
}

char vlog[8192];

// main: r1 = 5; call helper; exit.  helper: r0 = r1; exit.
const insn TWO_FUNCS[] = {I(MOV64_K, 1, 0, 0, 5), I(CALL, 0, 1, 0, 1), I(EXIT), I(0xbf, 0, 1), I(EXIT)};

struct func_rec {
  uint32_t insn_off, type_id, extra;
};
struct line_rec {
  uint32_t insn_off, file_name_off, line_off, line_col;
};

long load_with_records(long btf, const func_rec *f, uint32_t nf, uint32_t fsize, const line_rec *l, uint32_t nl,
                       uint32_t level = 1) {
  clear();
  put<uint32_t>(0, 1);
  put<uint32_t>(4, 5);
  put<uint64_t>(8, addr(TWO_FUNCS));
  put<uint32_t>(24, level);
  put<uint32_t>(28, sizeof(vlog));
  put<uint64_t>(32, addr(vlog));
  put<uint32_t>(72, (uint32_t)btf);
  put<uint32_t>(76, fsize);
  put<uint64_t>(80, addr(f));
  put<uint32_t>(88, nf);
  put<uint32_t>(92, sizeof(line_rec));
  put<uint64_t>(96, addr(l));
  put<uint32_t>(104, nl);
  vlog[0] = 0;
  return bpf(PROG_LOAD);
}

// Function and line records checked against the subprograms; a global
// function checked on its own and skipped at its call; the records and
// the line text reported back.
void function_records() {
  clear();
  put<uint64_t>(0, addr(btf_blob));
  put<uint32_t>(16, make_btf());
  long btf = bpf(18);
  TAP_EXPECT_GT(btf, 0);
  const line_rec lines[] = {{0, S_FILE, S_LINE, 1 << 10 | 3}, {3, S_FILE, S_LINE, 2 << 10 | 3}};
  const uint32_t good[] = {0, 3, 3, 4};
  long prog = load_with_records(btf, (const func_rec *)good, 2, 8, lines, 2, 2);
  if (!TAP_EXPECT_GT(prog, 0)) sys::print(vlog);
  TAP_EXPECT_TRUE(text::contains(vlog, "Func#1 is safe for any args that match its prototype"));
  TAP_EXPECT_TRUE(text::contains(vlog, "Func#1 is global and valid. Skipping."));
  TAP_EXPECT_TRUE(text::contains(vlog, "; r0 = r1;"));
  char pkt[64] = {};
  TAP_EXPECT_EQ(test_run({(uint32_t)prog, 0, 60, 0, pkt, nullptr, 1}), 0);
  TAP_EXPECT_EQ(get<uint32_t>(4), 5u);
  uint32_t btf_rec[4] = {};
  obj_info(btf, btf_rec, sizeof(btf_rec));
  static uint32_t funcs[4], linfo[8];
  prog_info info = {};
  info.nr_func_info = 2;
  info.func_info_rec_size = 8;
  info.func_info = addr(funcs);
  info.nr_line_info = 2;
  info.line_info_rec_size = 16;
  info.line_info = addr(linfo);
  TAP_EXPECT_EQ(obj_info(prog, &info, sizeof(info)), 0);
  TAP_EXPECT_EQ(info.btf_id, btf_rec[3]);
  TAP_EXPECT_EQ(info.nr_func_info, 2u);
  TAP_EXPECT_EQ(funcs[2], 3u);
  TAP_EXPECT_EQ(funcs[3], 4u);
  TAP_EXPECT_EQ(info.nr_line_info, 2u);
  TAP_EXPECT_EQ(linfo[4], 3u);
  sys::close((int)prog);

  struct row {
    const char *what;
    func_rec f[2];
    uint32_t nf, fsize, nl;
    long want;
    const char *log;
  } rows[] = {
      {"one record for two functions", {{0, 3, 0}}, 1, 8, 0, EINVAL, "number of funcs in func_info doesn't match"},
      {"record size 6", {{0, 3, 0}, {3, 4, 0}}, 2, 6, 0, EINVAL, "invalid func info rec size 6"},
      {"a non-zero record tail", {{0, 3, 1}, {3, 4, 0}}, 2, 12, 0, E2BIG, "nonzero tailing record in func info"},
      {"first record past 0", {{1, 3, 0}, {3, 4, 0}}, 2, 8, 0, EINVAL, "nonzero insn_off 1"},
      {"records off the layout", {{0, 3, 0}, {2, 4, 0}}, 2, 8, 0, EINVAL, "doesn't match subprog layout"},
      {"a record naming an int", {{0, 3, 0}, {3, 1, 0}}, 2, 8, 0, EINVAL, "invalid type id 1 in func info"},
      {"a global function taking a pointer", {{0, 3, 0}, {3, 7, 0}}, 2, 8, 0, EINVAL, "is not supported yet"},
      {"a line record missing for func#1", {{0, 3, 0}, {3, 4, 0}}, 2, 8, 1, EINVAL,
       "missing bpf_line_info for 1 funcs starting from func#1"},
  };
  for (const row &r : rows) {
    // The records packed at the row's record size.
    alignas(4) static unsigned char packed[64];
    for (auto &b : packed) b = 0;
    for (uint32_t i = 0; i < r.nf; i++)
      __builtin_memcpy(packed + i * r.fsize, &r.f[i], r.fsize < 12 ? r.fsize : 12);
    long got = load_with_records(btf, (const func_rec *)packed, r.nf, r.fsize, lines, r.nl);
    bool ok = TAP_EXPECT_EQ(got, r.want);
    ok = TAP_EXPECT_TRUE(text::contains(vlog, r.log)) && ok;
    if (r.want == E2BIG) TAP_EXPECT_EQ(get<uint32_t>(76), 8u);  // the kernel's record size written back
    if (!ok) sys::print(r.what), sys::print("\n");
    if (got > 0) sys::close((int)got);
  }
  sys::close((int)btf);
}

long write_setting(const char *path, const char *text) {
  long f = sys::open(path, sys::O_WRONLY);
  if (f < 0) return f;
  long n = sys::write((int)f, text, text::length(text));
  sys::close((int)f);
  return n;
}

// A program with one function record: the function `func` of the type description.
long load_typed(uint32_t type, long btf, uint32_t func, uint32_t attach_id = 0, long target = 0, uint32_t flags = 0) {
  static func_rec rec0;
  rec0 = {0, func, 0};
  clear();
  put<uint32_t>(0, type);
  put<uint32_t>(4, 2);
  put<uint64_t>(8, addr(RET2));
  put<uint32_t>(24, 1);
  put<uint32_t>(28, sizeof(vlog));
  put<uint64_t>(32, addr(vlog));
  put<uint32_t>(44, flags);
  if (btf > 0) {
    put<uint32_t>(72, (uint32_t)btf);
    put<uint32_t>(76, 8);
    put<uint64_t>(80, addr(&rec0));
    put<uint32_t>(88, 1);
  }
  put<uint32_t>(108, attach_id);
  put<uint32_t>(112, (uint32_t)target);
  vlog[0] = 0;
  return bpf(PROG_LOAD);
}

// Extension and operations-table programs: the attach-target check refuses
// each unusable target before verification, with its log line; an
// extension of a compiled XDP program's function loads, and linking it
// reaches the trampoline, which this system cannot build (-ENOTSUPP).
void extension_targets() {
  proc_mounted();
  clear();
  put<uint64_t>(0, addr(btf_blob));
  put<uint32_t>(16, make_btf());
  long btf = bpf(18);
  TAP_EXPECT_GT(btf, 0);
  TAP_EXPECT_GT(write_setting("/proc/sys/net/core/bpf_jit_enable", "0"), 0);
  long interpreted = load_typed(6, btf, 3);
  TAP_EXPECT_GT(write_setting("/proc/sys/net/core/bpf_jit_enable", "1"), 0);
  long compiled = load_typed(6, btf, 3);
  long plain = load(RET2, 2, 6);
  if (!TAP_EXPECT_GT(compiled, 0)) sys::print(vlog);
  TAP_EXPECT_GT(interpreted, 0);
  struct row {
    const char *what;
    uint32_t type, func, attach_id;
    long target;
    uint32_t flags;
    long want;
    const char *log;
  } rows[] = {
      {"operations table", 27, 0, 1, 0, 0, ENOTSUPP, "attach_btf_id 1 is not a supported struct"},
      {"no target id", 28, 3, 0, 0, 0, EINVAL, "Tracing programs must provide btf_id"},
      {"no target program", 28, 3, 3, 0, 0, EINVAL,
       "FENTRY/FEXIT program can only be attached to another program annotated with BTF"},
      {"a target without BTF", 28, 3, 3, plain, 0, EINVAL,
       "FENTRY/FEXIT program can only be attached to another program annotated with BTF"},
      {"a function the target lacks", 28, 3, 4, compiled, 0, EINVAL, "Subprog helper doesn't exist"},
      {"an interpreted target", 28, 3, 3, interpreted, 0, EINVAL, "Can attach to only JITed progs"},
      {"a different shape", 28, 7, 3, compiled, 0, EINVAL, "arg0 in bad() is PTR while main() has INT"},
      {"sleepable", 28, 3, 3, compiled, 0x10, EINVAL,
       "Only fentry/fexit/fmod_ret and lsm programs can be sleepable"},
      {"tracing: no program type", 26, 3, 3, compiled, 0, EINVAL, nullptr},
      {"security hook: no program type", 29, 3, 3, 0, 0, EINVAL, nullptr},
  };
  for (const row &r : rows) {
    long got = load_typed(r.type, r.func ? btf : 0, r.func, r.attach_id, r.target, r.flags);
    bool ok = TAP_EXPECT_EQ(got, r.want);
    if (r.log) ok = TAP_EXPECT_TRUE(text::contains(vlog, r.log)) && ok;
    if (!ok) sys::print(r.what), sys::print(": "), sys::print(vlog), sys::print("\n");
    if (got > 0) sys::close((int)got);
  }
  long ext = load_typed(28, btf, 3, 3, compiled);
  if (!TAP_EXPECT_GT(ext, 0)) sys::print(vlog);
  clear();
  put<uint32_t>(0, (uint32_t)ext);
  TAP_EXPECT_EQ(bpf(LINK_CREATE), ENOTSUPP);  // the trampoline prepared at load
  put<uint32_t>(4, (uint32_t)compiled);
  put<uint32_t>(16, 4);
  TAP_EXPECT_EQ(bpf(LINK_CREATE), EINVAL);  // another target's function is checked first
  put<uint32_t>(16, 3);
  TAP_EXPECT_EQ(bpf(LINK_CREATE), ENOTSUPP);
  clear();
  put<uint32_t>(8, (uint32_t)ext);
  TAP_EXPECT_EQ(bpf(RAW_TP_OPEN), ENOTSUPP);
  put<uint64_t>(0, addr("name"));
  TAP_EXPECT_EQ(bpf(RAW_TP_OPEN), EINVAL);
  write_setting("/proc/sys/net/core/bpf_jit_enable", "0");
  const long fds[] = {ext, compiled, interpreted, plain, btf};
  for (long fd : fds)
    if (fd > 0) sys::close((int)fd);
}


// A blinded program's instructions never leave the kernel; a caller
// without capabilities sees the record without lengths and counts.
void withheld_records() {
  proc_mounted();
  TAP_EXPECT_GT(write_setting("/proc/sys/net/core/bpf_jit_enable", "1"), 0);
  TAP_EXPECT_GT(write_setting("/proc/sys/net/core/bpf_jit_harden", "2"), 0);
  const insn consts[] = {I(MOV64_K, 0, 0, 0, 0x1234), I(EXIT)};
  long blinded = load(consts, 2, 1);
  TAP_EXPECT_GT(blinded, 0);
  write_setting("/proc/sys/net/core/bpf_jit_harden", "0");
  static insn dump[16];
  prog_info d = {};
  d.xlated_prog_len = sizeof(dump);
  d.xlated_prog_insns = addr(dump);
  d.nr_func_info = 0;
  TAP_EXPECT_EQ(obj_info(blinded, &d, sizeof(d)), 0);
  TAP_EXPECT_EQ((long)d.xlated_prog_insns, 0);
  TAP_EXPECT_GT(d.xlated_prog_len, 0u);
  TAP_EXPECT_EQ(dump[0].code, 0);  // nothing was copied
  sys::close((int)blinded);

  long prog = load(RET2, 2, 6);
  TAP_EXPECT_GT(prog, 0);
  prog_info root = {};
  obj_info(prog, &root, sizeof(root));
  TAP_EXPECT_GT(write_setting("/proc/sys/kernel/unprivileged_bpf_disabled", "0"), 0);
  TAP_EXPECT_EQ(sys::call(213, 65534), 0);  // setuid: every capability goes
  prog_info info = {};
  info.xlated_prog_len = sizeof(dump);
  info.xlated_prog_insns = addr(dump);
  TAP_EXPECT_EQ(obj_info(prog, &info, sizeof(info)), 0);
  TAP_EXPECT_EQ(info.xlated_prog_len, 0u);
  TAP_EXPECT_EQ(info.jited_prog_len, 0u);
  TAP_EXPECT_EQ(info.nr_jited_ksyms, 0u);
  TAP_EXPECT_EQ(info.id, root.id);
  TAP_EXPECT_EQ(info.type, 6u);
  TAP_EXPECT_EQ(info.tag[0], root.tag[0]);
  TAP_EXPECT_EQ(info.name[0], 0);
  TAP_EXPECT_EQ(words(ENABLE_STATS, 0), EPERM);
  sys::close((int)prog);
}

// A control-group packet program counts its runs in control-group local
// storage and asks for its packet's socket cookie: a test run gives it
// storage of its own and the socket that owns the test packet.
void storage_and_cookie() {
  // Creation: values of 1 to 4096 bytes; program access flags, not both.
  struct {
    uint32_t value_size, flags;
    long want;  // 0: created
  } rules[] = {{4096, 0, 0}, {0, 0, EINVAL}, {4097, 0, E2BIG}, {4, 0x80, 0}, {4, 0x100, 0}, {4, 0x180, EINVAL},
               {4, 0x1, EINVAL}};
  for (auto &r : rules) {
    long fd = map_create(19, 8, r.value_size, 0, r.flags);
    if (r.want) {
      TAP_EXPECT_EQ(fd, r.want);
    } else if (TAP_EXPECT_GT(fd, 0)) {
      sys::close((int)fd);
    }
  }
  long map = map_create(19, 8, 4, 0);
  TAP_EXPECT_GT(map, 0);
  constexpr uint8_t MOV64_X = 0xbf, ADD64_K = 0x07, STX_W = 0x63, JEQ_K = 0x15;
  const insn prog[] = {
      I(MOV64_X, 6, 1),         I(LDDW, 1, 1, 0, (int32_t)map), I(0),          I(MOV64_K, 2, 0, 0, 0),
      I(CALL, 0, 0, 0, 81),     I(LDX_W, 1, 0, 0),              I(ADD64_K, 1, 0, 0, 1), I(STX_W, 0, 1, 0),
      I(MOV64_X, 1, 6),         I(CALL, 0, 0, 0, 46),           I(JEQ_K, 0, 0, 2, 0),   I(MOV64_K, 0, 0, 0, 1),
      I(EXIT),                  I(MOV64_K, 0, 0, 0, 0),         I(EXIT),
  };
  long fd = load(prog, sizeof(prog) / sizeof(prog[0]), 8);
  TAP_EXPECT_GT(fd, 0);
  static unsigned char in[60], out[128];
  in[12] = 0x08;
  TAP_EXPECT_EQ(test_run({(uint32_t)fd, 0, 60, 0, in, out, 3}), 0);
  TAP_EXPECT_EQ(get<uint32_t>(4), 1u);
  if (fd > 0) sys::close((int)fd);
  if (map > 0) sys::close((int)map);
}

const tap::test_case cases[] = {
    {"command_checks", command_checks}, {"xdp_links", xdp_links},         {"run_statistics", run_statistics},
    {"program_record", program_record}, {"packet_runs", packet_runs},     {"packet_growth", packet_growth}, {"packet_socket_addresses", packet_socket_addresses}, {"flow_dissector_runs", flow_dissector_runs},
    {"xdp_runs", xdp_runs},             {"function_records", function_records},
    {"extension_targets", extension_targets}, {"storage_and_cookie", storage_and_cookie},
    {"withheld_records", withheld_records},  // last: it lowers unprivileged_bpf_disabled
};

}  // namespace

extern "C" int main() {
  no_memlock_limit();
  tap::run("bpf_cmds", cases, sizeof(cases) / sizeof(cases[0]));
}
