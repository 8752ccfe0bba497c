// The verifier through its driver: a corpus of programs with their verdict
// and the exact log line that explains it, the log's size and level rules
// and its full and lost buffers, map references, and the combined stack of
// call chains.  Programs run as a test type whose helpers are the generic
// ones; loaders are the suite's task with all capabilities or none.
#include "nolvo/bpf_core.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched.h"
#include "nolvo/mm_util.h"
#include "nolvo/mman.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {

// User-space address at which a test maps its log window before it loads anything. log_attr hands
// the same number to the verifier as the log buffer, and run_map_rows turns it straight back into
// a pointer, so a window mapped elsewhere would leave the verifier and the test looking at
// different memory.
constexpr unsigned long LOG_UADDR = 0x40000000UL;
// Three pages. The windows are sized as LOG_BYTES / 4096 pages and log_attr uses the same figure
// as the default log size, so the size given to the verifier matches the memory that is mapped.
constexpr u32 LOG_BYTES = 3 * 4096;

// Arguments follow the order code, destination, source, offset, immediate, and the defaults are
// zero. I(MOV_K) is therefore r0 = 0, and I(0) is an empty second slot of a wide load. The record
// is zeroed first because rewrites() compares whole instructions with memcmp.
struct bpf_insn I(u8 code, u8 dst = 0, u8 src = 0, s16 off = 0, s32 imm = 0) {
  struct bpf_insn i = {};
  i.code = code;
  i.dst_reg = dst;
  i.src_reg = src;
  i.off = off;
  i.imm = imm;
  return i;
}

// Bits 3 and 4 of these codes hold the access size, which test_ctx_convert reads back: 0 for a
// word, 1 for a half word, 2 for a byte, 3 for a double word.
constexpr u8 ST_B = 0x72, ST_W = 0x62, ST_DW = 0x7a, STX_W = 0x63, STX_DW = 0x7b, LDX_B = 0x71, LDX_W = 0x61, LDX_H = 0x69,
             LDX_DW = 0x79, XADD_W = 0xc3, XADD_DW = 0xdb;
// LDDW fills two instruction slots, and its source field selects the meaning: 0 for a 64-bit
// constant, 1 for a map by descriptor, 2 for the address of a map's value with the offset in the
// second slot's immediate. CALL with source 0 names a helper by its immediate; with source 1 the
// immediate is a distance counted from the next instruction, so a call at 0 with immediate 2
// enters a function at 3.
constexpr u8 MOV_K = 0xb7, MOV_X = 0xbf, MOV32_X = 0xbc, EXIT = 0x95, JA = 0x05, CALL = 0x85, LDDW = 0x18;

// Beside the generic helpers the test type offers a socket lookup and
// release (a reference pair), a helper that fills a stack buffer, and one
// whose buffers may be null and empty; no test runs them.
u64 test_helper(u64, u64, u64, u64, u64) { return 0; }
// R2 and R3 form a pair here: the size in R3 says how much of the memory at R2 must be readable.
// The result may be null, so a program has to compare it with 0 before it can use or release the
// socket.
const struct helper_proto sk_lookup_proto = {
    test_helper, 0, RET_SOCKET_OR_NULL, {ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY, ARG_ANY}, {}, nullptr, nullptr};
// The argument has to be a socket already known to be non-null; the row that releases without a
// null check is refused on this argument's type.
const struct helper_proto sk_release_proto = {test_helper, 0, RET_SCALAR, {ARG_SOCK_COMMON}, {}, nullptr, nullptr};
// The buffer may be unwritten stack, since the helper is taken to fill it. The size is plain
// ARG_SIZE, which excludes 0, as the row "buffer of size 0" shows.
const struct helper_proto fill_buffer_proto = {
    test_helper, 0, RET_SCALAR, {ARG_MEM_UNINIT, ARG_SIZE}, {}, nullptr, nullptr};
// Both pairs accept a null pointer together with size 0. buffer_high_water also uses the first
// pair with a real 16-byte read-only buffer while the second stays null.
const struct helper_proto csum_proto = {
    test_helper, 0, RET_SCALAR, {ARG_MEM_OR_NULL, ARG_SIZE_OR_ZERO, ARG_MEM_OR_NULL, ARG_SIZE_OR_ZERO, ARG_ANY}, {},
    nullptr, nullptr};
// Ids the switch does not claim go to the generic table, which is how the rows reach map lookup
// (1), update (2), tail call (12) and the ring buffer helpers (131 and 132). An id that neither
// offers ends in the "unknown func" line, as for id 4.
const struct helper_proto *test_func_proto(s32 id, const struct bpf_prog *) {
  switch (id) {
  case 84: return &sk_lookup_proto;
  case 86: return &sk_release_proto;
  case 16: return &fill_buffer_proto;
  case 28: return &csum_proto;
  default: return bpf_generic_helper_proto(id);
  }
}
// The test type's context: two readable words, the second also writable
// and one 4-byte field that may be read in parts.
bool test_ctx_access(s32 off, int size, int kind, const struct bpf_prog *, struct ctx_access_info *info) {
  // Reporting 4 bytes for the second word whatever the load's width marks a smaller load there as
  // narrow, so the verifier widens it: a byte at offset 6 becomes a word load at 4 with a shift
  // and a mask. Below offset 4 the field size equals the access size, so such a load is left
  // alone.
  info->ctx_field_size = off >= 4 ? 4 : size;
  // A write has to replace the second word whole; partial access to the field is for reads.
  if (kind == ACCESS_WRITE && off >= 4 && size != 4) return false;
  // The access must end within 8 bytes, and a write must start at 4 or later. A word at offset 8
  // ends at 12 and is refused, a word store at 0 is refused for its offset, and an 8-byte read at
  // 0 just fits.
  return off >= 0 && off + size <= 8 && (kind == ACCESS_READ || off >= 4);
}
// The context is the real record: loads stay as they are.
u32 test_ctx_convert(int, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *, u32 *target_size) {
  // The single replacement instruction is the load itself, offset included, because the offsets
  // the program uses are already those of the record in memory.
  buf[0] = *insn;
  // Indexed by the size bits of the opcode. LDX_B is 0x71, and (0x71 >> 3) & 3 is 2, which gives 1
  // byte; LDX_DW is 0x79, which gives index 3 and 8 bytes.
  static const u32 bytes[4] = {4, 2, 1, 8};
  *target_size = insn->off >= 4 ? 4 : bytes[(insn->code >> 3) & 3];
  // The number of instructions placed in buf.
  return 1;
}
// The null entries are callbacks this test type does not supply. run() passes this table for every
// program it verifies; buffer_high_water uses its own table and so calls the driver directly.
const struct bpf_verifier_ops test_ops = {test_func_proto, nullptr, test_ctx_access, nullptr, test_ctx_convert};

// Runs the verifier as a loader with or without every capability.
int run(const struct bpf_insn *insns, u32 n, bool privileged, const struct verify_attr *attr,
        struct bpf_prog **kept = nullptr) {
  // The instructions are copied, so a constant table can be loaded again and again while the
  // verifier rewrites its private copy.
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(n), 0);
  if (!prog) return -ENOMEM;
  prog->len = n;
  memcpy(prog->insnsi, insns, n * sizeof(*insns));
  const struct cred *saved = nullptr;
  struct cred *none = nullptr;
  if (!privileged) {
    none = prepare_creds();
    // Clearing the ambient and inheritable sets along with the effective and permitted ones leaves
    // the loader no capability in any set. The change is made on the prepared copy, not on the
    // task's current credentials.
    none->caps_effective = none->caps_permitted = none->caps_inheritable = none->caps_ambient = 0;
    saved = override_creds(none);
  }
  // The program is passed by address because rewriting can replace it with a larger allocation.
  // From here on the code must use prog as the call left it and keep no pointer taken earlier.
  int ret = verify_program(&prog, attr, &test_ops);
  if (!privileged) {
    // The override covers the verification alone. The loader's own credentials are back before the
    // reference to the stripped ones is dropped and before the program is kept or freed.
    revert_creds(saved);
    cred_put(none);
  }
  // The program is handed over only when verification succeeded and the caller asked for it. That
  // caller then owns the program, its map references and the used_maps array, and has to release
  // all three. On failure *kept is not written, which is why callers start it at nullptr.
  if (kept && !ret) {
    *kept = prog;
  } else {
    // Maps handed to the program go back with it.
    for (u32 i = 0; i < prog->aux->used_map_cnt; i++) bpf_map_put(prog->aux->used_maps[i]);
    // The count drops to zero before the array is freed, so nothing that reads aux during the
    // release walks entries whose references are gone.
    prog->aux->used_map_cnt = 0;
    kfree(prog->aux->used_maps);
    bpf_prog_free_memory(prog);
  }
  // The verdict is 0 or a negative error code; -ENOMEM can also come from the allocation above,
  // before the verifier has run.
  return ret;
}

// The remaining attributes stay zero. Level 4 is the usual choice of the corpora, level 1 keeps
// the trace of a failing run, and level 2 adds the register state.
struct verify_attr log_attr(u32 level, u32 size = LOG_BYTES, unsigned long buf = LOG_UADDR) {
  struct verify_attr a = {};
  a.log_level = level;
  a.log_size = size;
  a.log_buf = buf;
  return a;
}

// Whether the text holds the line exactly.
bool has_line(const char *text, const char *line) {
  // Comparing whole lines stops a prefix from passing: "processed 2 insns" alone does not match
  // the longer statistics line. An empty text gives false for any line, since the loop body is not
  // entered.
  size_t n = strlen(line);
  for (const char *p = text; *p;) {
    const char *nl = strchr(p, '\n');
    // The last line may lack its newline, for instance when the log was cut short, so its length
    // then runs to the end of the text.
    size_t len = nl ? (size_t)(nl - p) : strlen(p);
    if (len == n && !memcmp(p, line, n)) return true;
    if (!nl) break;
    p = nl + 1;
  }
  return false;
}

// The variadic form lets a macro such as VALUE_PTR, which expands to two instructions with a comma
// between them, arrive as two separate array elements.
#define PROG(...) {__VA_ARGS__}

// One program with its loader and its expected outcome. run_map_rows shares this layout, so the
// map corpora differ from the plain one only in the marker immediates they carry.
struct corpus_case {
  const char *name;
  // A program may have at most 16 slots, and a wide load uses two of them. Unused slots are zero
  // and are not part of the program.
  struct bpf_insn insns[16];
  // Counts slots, not instructions, and has to be kept in step with the list by hand, because the
  // array's own size is always 16.
  u32 n;
  bool privileged;
  int verdict;
  // Compared as a complete line, so numbers, punctuation and spacing all matter. For accepted
  // programs it is the statistics line, which pins how many instructions the verifier walked.
  const char *line;
};

// Shared by the programs whose walk covers exactly two instructions. The count is of instructions
// walked, not of slots: a wide constant followed by an exit fills three slots and also reports 2.
const char *const STATS_OK = "processed 2 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0";

// Every row is checked three ways: the return code, one exact log line, and the presence of
// statistics. The line matters as much as the code, because many different refusals share -EINVAL
// or -EACCES, and a program refused for the wrong reason would otherwise pass.
void corpus(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  // Jump targets are index + offset + 1: a jump at 1 with offset 5 goes to 7, and one at 0 with
  // offset -3 goes to -2. Called functions are walked again at each call, so "two calls, one
  // function" counts two calls, two times two callee instructions and one exit, 7 in all. Several
  // programs appear once with and once without privilege, and the pair shows which rule depends on
  // the loader.
  static const corpus_case cases[] = {
      {"exit with a constant", PROG(I(MOV_K, 0, 0, 0, 0), I(EXIT)), 2, false, 0, STATS_OK},
      {"one instruction, no exit", PROG(I(MOV_K, 0, 0, 0, 0)), 1, true, -EINVAL, "last insn is not an exit or jmp"},
      {"loop, unprivileged", PROG(I(MOV_K), I(JA, 0, 0, -2)), 2, false, -EINVAL, "back-edge from insn 1 to 0"},
      // The path comes back to its own recorded state unchanged.
      {"loop, privileged", PROG(I(MOV_K), I(JA, 0, 0, -2)), 2, true, -EINVAL, "infinite loop detected at insn 0"},
      {"conditional back edge", PROG(I(MOV_K), I(0x15, 0, 0, -2, 0), I(EXIT)), 3, false, -EINVAL,
       "back-edge from insn 1 to 0"},
      {"dead code", PROG(I(MOV_K), I(EXIT), I(EXIT)), 3, true, -EINVAL, "unreachable insn 2"},
      {"jump past the end", PROG(I(MOV_K), I(JA, 0, 0, 5), I(EXIT)), 3, true, -EINVAL,
       "jump out of range from insn 1 to 7"},
      {"jump before the start", PROG(I(0x15, 0, 0, -3, 0), I(MOV_K), I(EXIT)), 3, true, -EINVAL,
       "jump out of range from insn 0 to -2"},
      {"jump into another function", PROG(I(CALL, 0, 1, 0, 2), I(JA, 0, 0, 1), I(EXIT), I(MOV_K), I(EXIT)), 5, true,
       -EINVAL, "jump out of range from insn 1 to 3"},
      {"alu reserved offset", PROG(I(MOV_K), I(0x07, 0, 0, 1, 1), I(EXIT)), 3, true, -EINVAL,
       "BPF_ALU uses reserved fields"},
      {"alu reserved source", PROG(I(MOV_K), I(0x0f, 0, 1, 0, 1), I(EXIT)), 3, true, -EINVAL,
       "BPF_ALU uses reserved fields"},
      {"div by constant zero", PROG(I(MOV_K), I(0x37, 0, 0, 0, 0), I(EXIT)), 3, true, -EINVAL, "div by zero"},
      {"mod32 by constant zero", PROG(I(MOV_K), I(0x94, 0, 0, 0, 0), I(EXIT)), 3, true, -EINVAL, "div by zero"},
      {"shift 64", PROG(I(MOV_K), I(0x67, 0, 0, 0, 64), I(EXIT)), 3, true, -EINVAL, "invalid shift 64"},
      {"shift32 32", PROG(I(MOV_K), I(0x74, 0, 0, 0, 32), I(EXIT)), 3, true, -EINVAL, "invalid shift 32"},
      {"negative shift", PROG(I(MOV_K), I(0xc7, 0, 0, 0, -1), I(EXIT)), 3, true, -EINVAL, "invalid shift -1"},
      {"read an unset register", PROG(I(MOV_X, 0, 2), I(EXIT)), 2, true, -EACCES, "R2 !read_ok"},
      {"exit without R0", PROG(I(EXIT)), 1, true, -EACCES, "R0 !read_ok"},
      {"write the frame pointer", PROG(I(MOV_K, 10, 0, 0, 0), I(EXIT)), 2, true, -EACCES,
       "frame pointer is read only"},
      {"unknown opcode", PROG(I(MOV_K), I(0x8f), I(EXIT)), 3, true, -EINVAL, "unknown opcode 8f"},
      {"neg reserved", PROG(I(MOV_K), I(0x87, 0, 0, 0, 1), I(EXIT)), 3, true, -EINVAL, "BPF_NEG uses reserved fields"},
      {"end reserved", PROG(I(MOV_K), I(0xd4, 0, 0, 0, 8), I(EXIT)), 3, true, -EINVAL, "BPF_END uses reserved fields"},
      {"mov reserved", PROG(I(MOV_K, 0, 1, 0, 0), I(EXIT)), 2, true, -EINVAL, "BPF_MOV uses reserved fields"},
      {"ja reserved", PROG(I(MOV_K), I(JA, 0, 0, 0, 1), I(EXIT)), 3, true, -EINVAL, "BPF_JA uses reserved fields"},
      {"exit reserved", PROG(I(MOV_K), I(EXIT, 0, 0, 0, 1)), 2, true, -EINVAL, "BPF_EXIT uses reserved fields"},
      {"call reserved", PROG(I(CALL, 1, 0, 0, 5), I(MOV_K), I(EXIT)), 3, true, -EINVAL, "BPF_CALL uses reserved fields"},
      {"ldx reserved", PROG(I(0x61, 0, 1, 0, 1), I(EXIT)), 2, true, -EINVAL, "BPF_LDX uses reserved fields"},
      {"stx reserved", PROG(I(0x63, 10, 1, -4, 1), I(MOV_K), I(EXIT)), 3, true, -EINVAL, "BPF_STX uses reserved fields"},
      {"st reserved", PROG(I(0x62, 10, 1, -4, 1), I(MOV_K), I(EXIT)), 3, true, -EINVAL, "BPF_ST uses reserved fields"},
      {"st into the context", PROG(I(0x62, 1, 0, 0, 1), I(MOV_K), I(EXIT)), 3, true, -EACCES,
       "BPF_ST stores into R1 ctx is not allowed"},
      {"wide load, bad second slot", PROG(I(LDDW), I(0, 1), I(EXIT)), 3, true, -EINVAL, "invalid bpf_ld_imm64 insn"},
      {"kernel variable", PROG(I(LDDW, 1, 3), I(0), I(MOV_K), I(EXIT)), 4, true, -EINVAL,
       "kernel is missing BTF, make sure CONFIG_DEBUG_INFO_BTF=y is specified in Kconfig."},
      {"unknown wide load", PROG(I(LDDW, 1, 4), I(0), I(MOV_K), I(EXIT)), 4, true, -EINVAL,
       "unrecognized bpf_ld_imm64 insn"},
      {"map by a bad descriptor", PROG(I(LDDW, 1, 1, 0, -1), I(0), I(MOV_K), I(EXIT)), 4, true, -EBADF,
       "fd -1 is not pointing to valid bpf_map"},
      {"wide constant", PROG(I(LDDW, 0, 0, 0, 5), I(0, 0, 0, 0, 1), I(EXIT)), 3, true, 0,
       "processed 2 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"packet load in this type", PROG(I(MOV_X, 6, 1), I(0x30, 0, 0, 0, 1), I(EXIT)), 3, true, -EINVAL,
       "BPF_LD_[ABS|IND] instructions not allowed for this program type"},
      {"function call, unprivileged", PROG(I(CALL, 0, 1, 0, 1), I(EXIT), I(MOV_K), I(EXIT)), 4, false, -EPERM,
       "function calls to other bpf functions are allowed for CAP_BPF and CAP_SYS_ADMIN"},
      {"call of the next instruction", PROG(I(CALL, 0, 1, 0, 0), I(MOV_K), I(EXIT)), 3, true, -EINVAL,
       "last insn is not an exit or jmp"},
      {"call outside", PROG(I(CALL, 0, 1, 0, 100), I(EXIT)), 2, true, -EINVAL, "call to invalid destination"},
      {"two calls, one function", PROG(I(CALL, 0, 1, 0, 2), I(CALL, 0, 1, 0, 1), I(EXIT), I(MOV_K), I(EXIT)), 5, true,
       0, "processed 7 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"function returns", PROG(I(CALL, 0, 1, 0, 1), I(EXIT), I(MOV_K, 0, 0, 0, 3), I(EXIT)), 4, true, 0,
       "processed 4 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"callee returns its stack", PROG(I(CALL, 0, 1, 0, 1), I(EXIT), I(MOV_X, 0, 10), I(EXIT)), 4, true, -EINVAL,
       "cannot return stack pointer to the caller"},
      {"callee reads a cleared register", PROG(I(MOV_K, 6), I(CALL, 0, 1, 0, 1), I(EXIT), I(MOV_X, 0, 6), I(EXIT)),
       5, true, -EACCES, "R6 !read_ok"},
      {"helper id out of range", PROG(I(CALL, 0, 0, 0, 9999), I(EXIT)), 2, true, -EINVAL, "invalid func unknown#9999"},
      {"helper not offered", PROG(I(CALL, 0, 0, 0, 4), I(EXIT)), 2, true, -EINVAL, "unknown func bpf_probe_read#4"},
      {"spin lock for nobody", PROG(I(CALL, 0, 0, 0, 93), I(EXIT)), 2, false, -EINVAL, "unknown func bpf_spin_lock#93"},
      {"context returned, unprivileged", PROG(I(MOV_X, 0, 1), I(EXIT)), 2, false, -EACCES,
       "R0 leaks addr as return value"},
      {"context returned, privileged", PROG(I(MOV_X, 0, 1), I(EXIT)), 2, true, 0, STATS_OK},
      {"partial pointer copy", PROG(I(MOV32_X, 0, 1), I(EXIT)), 2, false, -EACCES, "R1 partial copy of pointer"},
      {"negated pointer", PROG(I(MOV_X, 0, 1), I(0x87, 0), I(EXIT)), 3, false, -EACCES,
       "R0 pointer arithmetic prohibited"},
      {"read of half-written stack", PROG(I(ST_W, 10, 0, -12, 1), I(LDX_DW, 0, 10, -16), I(EXIT)), 3, true, -EACCES,
       "invalid read from stack off -16+0 size 8"},
      {"stack zero read back", PROG(I(ST_DW, 10, 0, -8, 0), I(LDX_DW, 0, 10, -8), I(EXIT)), 3, false, 0,
       "processed 3 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"pointer fill of 4 bytes", PROG(I(STX_DW, 10, 1, -8), I(LDX_W, 0, 10, -8), I(EXIT)), 3, true, -EACCES,
       "invalid size of register fill"},
      {"spilled pointer comes back", PROG(I(STX_DW, 10, 1, -8), I(LDX_DW, 0, 10, -8), I(EXIT)), 3, false, -EACCES,
       "R0 leaks addr as return value"},
      {"pointer spill of 4 bytes", PROG(I(STX_W, 10, 1, -8), I(MOV_K), I(EXIT)), 3, true, -EACCES,
       "invalid size of register spill"},
      {"spilled pointer overwritten in part", PROG(I(STX_DW, 10, 1, -8), I(ST_B, 10, 0, -8, 0), I(MOV_K), I(EXIT)), 4,
       false, -EACCES, "attempt to corrupt spilled pointer on stack"},
      {"stack write below the frame", PROG(I(ST_W, 10, 0, -516, 0), I(MOV_K), I(EXIT)), 3, true, -EACCES,
       "invalid write to stack R10 off=-516 size=4"},
      {"stack write at the frame pointer", PROG(I(ST_W, 10, 0, 0, 0), I(MOV_K), I(EXIT)), 3, true, -EACCES,
       "invalid write to stack R10 off=0 size=4"},
      {"stack read never written", PROG(I(LDX_W, 0, 10, -4), I(EXIT)), 2, true, -EACCES,
       "invalid read from stack R10 off=-4 size=4"},
      {"deepest stack byte", PROG(I(ST_B, 10, 0, -512, 7), I(LDX_B, 0, 10, -512), I(EXIT)), 3, false, 0,
       "processed 3 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"misaligned stack store", PROG(I(ST_W, 10, 0, -6, 0), I(MOV_K), I(EXIT)), 3, true, -EACCES,
       "misaligned stack access off (0x0; 0x0)+0+-6 size 4"},
      {"load through a scalar", PROG(I(MOV_K, 2), I(LDX_W, 0, 2, 0), I(EXIT)), 3, true, -EACCES,
       "R2 invalid mem access 'inv'"},
      {"context field", PROG(I(LDX_W, 0, 1, 4), I(EXIT)), 2, false, 0, STATS_OK},
      {"context read-only field", PROG(I(MOV_K, 2), I(STX_W, 1, 2, 0), I(MOV_K), I(EXIT)), 4, true, -EACCES,
       "invalid bpf_context access off=0 size=4"},
      {"context past its end", PROG(I(LDX_W, 0, 1, 8), I(EXIT)), 2, true, -EACCES,
       "invalid bpf_context access off=8 size=4"},
      {"address into the context", PROG(I(STX_W, 1, 1, 0), I(MOV_K), I(EXIT)), 3, false, -EACCES,
       "R1 leaks addr into ctx"},
      {"store through the frame pointer register", PROG(I(MOV_K), I(LDX_W, 10, 10, -4), I(EXIT)), 3, true, -EACCES,
       "frame pointer is read only"},
      {"atomic add into the context", PROG(I(MOV_K, 2), I(XADD_W, 1, 2, 0), I(MOV_K), I(EXIT)), 4, true, -EACCES,
       "BPF_XADD stores into R1 ctx is not allowed"},
      {"atomic add of an address", PROG(I(ST_DW, 10, 0, -8, 0), I(XADD_DW, 10, 1, -8), I(MOV_K), I(EXIT)), 4, false,
       -EACCES, "R1 leaks addr into mem"},
      {"atomic add of a byte", PROG(I(MOV_K, 2), I(0xd3, 10, 2, -8), I(MOV_K), I(EXIT)), 4, true, -EINVAL,
       "unknown opcode d3"},
      {"atomic add on the stack", PROG(I(ST_DW, 10, 0, -8, 0), I(MOV_K, 2, 0, 0, 1), I(XADD_DW, 10, 2, -8), I(MOV_K),
       I(EXIT)), 5, false, 0,
       "processed 5 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"scalar arithmetic", PROG(I(MOV_K, 0, 0, 0, 3), I(0x67, 0, 0, 0, 2), I(0x0f, 0, 0), I(0xa4, 0, 0, 0, 5),
       I(EXIT)), 5, false, 0,
       "processed 5 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"pointer minus pointer, unprivileged", PROG(I(MOV_X, 0, 1), I(0x1f, 0, 10), I(EXIT)), 3, false, -EACCES,
       "R0 pointer -= pointer prohibited"},
      {"pointer plus pointer", PROG(I(MOV_X, 0, 1), I(0x0f, 0, 10), I(EXIT)), 3, true, -EACCES,
       "R0 pointer += pointer prohibited"},
      {"atomic add on unwritten stack", PROG(I(MOV_K, 2, 0, 0, 1), I(XADD_W, 10, 2, -8), I(MOV_K), I(EXIT)), 4, true,
       -EACCES, "invalid read from stack R10 off=-8 size=4"},
  };
  auto *text = &win.obj<char>(0);
  for (const auto &c : cases) {
    // The buffer is shared by the rows. Without the clearing, a line left by an earlier program
    // could satisfy has_line for the current one.
    memset(text, 0, LOG_BYTES);
    // Statistics only: the endless loop's trace would fill any buffer.
    struct verify_attr attr = log_attr(4);
    // A mismatch is reported and the loop goes on, so one run shows every row that differs. The
    // failure text includes the whole log.
    int got = run(c.insns, c.n, c.privileged, &attr);
    if (got != c.verdict) KT_FAIL(t, "%s: verdict %d, want %d", c.name, got, c.verdict);
    if (!has_line(text, c.line)) KT_FAIL(t, "%s: no line \"%s\" in:\n%s", c.name, c.line, text);
    // Every log ends with the statistics line.
    if (!strstr(text, "processed ")) KT_FAIL(t, "%s: no statistics", c.name);
  }
}

// The nine-frame chain: function k calls function k+1 (one instruction on).
u32 call_chain(struct bpf_insn *insns, int functions) {
  // The result is two instructions per function, 16 for eight functions and 18 for nine, which
  // sets the size callers need; they reserve 20. Function k starts at index 2k.
  u32 n = 0;
  for (int k = 0; k < functions - 1; k++) {
    // Immediate 1 steps over the exit that follows, so the call at 2k enters the function at 2k +
    // 2.
    insns[n++] = I(CALL, 0, 1, 0, 1);
    insns[n++] = I(EXIT);
  }
  // The innermost function sets R0, and each exit above it returns that value. Without it the
  // chain would end with R0 unset and be refused for that instead of its depth.
  insns[n++] = I(MOV_K);
  insns[n++] = I(EXIT);
  return n;
}

// Eight frames are the deepest chain the verifier follows. The refusal of nine carries the wording
// of the path walk, which differs from the line that check_call_chain_stack writes for the same
// chain in combined_stack.
void frames_through_the_driver(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  struct bpf_insn insns[20];
  struct verify_attr attr = log_attr(1);
  u32 n = call_chain(insns, 8);
  KT_EXPECT_EQ(t, run(insns, n, true, &attr), 0);
  n = call_chain(insns, 9);
  KT_EXPECT_EQ(t, run(insns, n, true, &attr), -E2BIG);
  KT_EXPECT_TRUE(t, has_line(&win.obj<char>(0), "the call stack of 9 frames is too deep"));
}

// Describes a call chain by its length and by the stack each function is supposed to use, so frame
// sizes can be tried without writing programs that need them.
struct stack_case {
  const char *name;
  int functions;
  // Entries not listed are zero, so {} means that no function uses stack of its own.
  u16 depth[9];
  int tail_call_in;  // -1: none
  int want;
  // Null when the chain is accepted and no message is expected.
  const char *line;
};

// This test bypasses the driver. It builds the environment by hand, lets split_subprograms find
// the functions, plants the stack depths and tail-call marks that the path walk would have
// recorded, and then calls check_call_chain_stack alone.
void combined_stack(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  // A frame is rounded up to a multiple of 32 and counts at least 32, and the sum along a chain
  // may not pass 512. Eight frames of 64 give exactly 512; with one of 65 counted as 96 the sum is
  // 7 * 64 + 96 = 544. The pair {512, 1} gives 512 + 32 = 544. With a tail call, the frames before
  // the function must stay under 256, so 224 passes and 256 does not.
  static const stack_case cases[] = {
      {"empty frames count 32", 8, {}, -1, 0, nullptr},
      {"exactly 512", 8, {64, 64, 64, 64, 64, 64, 64, 64}, -1, 0, nullptr},
      {"one byte more", 8, {64, 64, 64, 64, 65, 64, 64, 64}, -1, -EACCES, "combined stack size of 8 calls is 544. Too large"},
      {"one big frame", 2, {512, 1}, -1, -EACCES, "combined stack size of 2 calls is 544. Too large"},
      {"nine frames", 9, {}, -1, -E2BIG, "the call stack of 8 frames is too deep !"},
      {"tail call under 256", 2, {224}, 1, 0, nullptr},
      {"tail call at 256", 2, {256}, 1, -EACCES,
       "tail_calls are not allowed when call stack of previous frames is 256 bytes. Too large"},
  };
  for (const auto &c : cases) {
    // Zeroed memory matters here, since only the few fields below are set and the rest must read
    // as empty.
    auto *env = (struct verify_env *)vzalloc(sizeof(struct verify_env));
    struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(20), 0);
    KT_ASSERT_TRUE(t, env && prog);
    // The chain is written straight into the program; its 18 instructions at most fit in the 20
    // allocated.
    prog->len = call_chain(prog->insnsi, c.functions);
    env->prog = prog;
    // Calls between functions need this capability, as the row "function calls, unprivileged"
    // shows through the driver, so without it the split would not get as far as the stack check.
    env->has_bpf_cap = true;
    env->log.level = 1;
    env->log.size = LOG_BYTES;
    env->log.user_buf = (char __user *)LOG_UADDR;
    memset(&win.obj<char>(0), 0, LOG_BYTES);
    // This has to come before the depths are set: it establishes the function list and the count
    // that the next lines rely on.
    KT_EXPECT_EQ(t, split_subprograms(env), 0);
    KT_EXPECT_EQ(t, env->subprog_count, (u32)c.functions);
    for (int k = 0; k < c.functions; k++) env->subprogs[k].stack_depth = c.depth[k];
    // Marks the function as one that makes a tail call; the program itself contains none.
    if (c.tail_call_in >= 0) env->subprogs[c.tail_call_in].calls_tail = true;
    int got = check_call_chain_stack(env);
    if (got != c.want) KT_FAIL(t, "%s: %d, want %d", c.name, got, c.want);
    if (c.line && !has_line(&win.obj<char>(0), c.line)) KT_FAIL(t, "%s: no line \"%s\"", c.name, c.line);
    // An accepted tail call leaves two marks: function 0 is known to sit beneath one, and the
    // program as a whole is flagged. finish_calls reads the second flag, as rewrite_limits shows.
    if (c.tail_call_in >= 0 && !got) {
      KT_EXPECT_TRUE(t, env->subprogs[0].under_tail_call);
      KT_EXPECT_TRUE(t, prog->aux->tail_call_reachable);
    }
    bpf_prog_free_memory(prog);
    vfree(env);
  }
}

// First the accepted and refused combinations of level, size and address, then the exact text at
// each level. The later checks depend on the program being the same two instructions throughout.
void log_rules(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  const struct bpf_insn ok[] = {I(MOV_K), I(EXIT)};
  // A log needs a level, an address and a size together, or none of them: {0, 0, 0} is accepted,
  // while a buffer with level 0 or a level with a null buffer is not. Levels are the bits 1, 2 and
  // 4, so 7 is valid and 8 and 16 are not. The smallest size is 128, tested with 127 on the other
  // side, and 1 << 30 is too large.
  const struct {
    u32 level, size;
    unsigned long buf;
    int want;
  } setups[] = {
      {1, 127, LOG_UADDR, -EINVAL}, {1, 128, LOG_UADDR, 0},   {0, 200, LOG_UADDR, -EINVAL},
      {8, 200, LOG_UADDR, -EINVAL}, {0x10, 200, LOG_UADDR, -EINVAL}, {1, 200, 0, -EINVAL},
      {1, 1u << 30, LOG_UADDR, -EINVAL}, {7, 4096, LOG_UADDR, 0}, {0, 0, 0, 0},
  };
  for (const auto &s : setups) {
    struct verify_attr attr = log_attr(s.level, s.size, s.buf);
    int got = run(ok, 2, true, &attr);
    if (got != s.want) KT_FAIL(t, "level %u size %u buf %lx: %d, want %d", s.level, s.size, s.buf, got, s.want);
  }
  // A successful run at level 1 leaves only the statistics line.
  char *text = &win.obj<char>(0);
  // The whole text is compared, not just one line, so any trace left over from the run would make
  // this fail. The 160 bytes of want leave room for the line, its newline and the terminator.
  struct verify_attr attr = log_attr(1);
  KT_ASSERT_EQ(t, run(ok, 2, true, &attr), 0);
  char want[160];
  strscpy(want, STATS_OK, sizeof(want));
  strcat(want, "\n");
  KT_EXPECT_STREQ(t, text, want);
  // Room for the whole trace but not one byte more: full.
  attr = log_attr(2);
  KT_ASSERT_EQ(t, run(ok, 2, true, &attr), 0);
  // The length leaves out the terminating zero byte. Trying sizes around it relies on the same
  // program producing a trace of the same length on each run.
  u32 len = (u32)strlen(text);
  // The full-buffer checks need a trace longer than the 128-byte minimum; with a shorter one the
  // size itself would be refused with -EINVAL, and -ENOSPC would not be reached.
  KT_EXPECT_GT(t, len, 128u);
  // len + 1 bytes would hold the text and its terminator exactly, yet a log that uses its last
  // byte is reported as full. One spare byte, len + 2, is the smallest size that succeeds.
  attr = log_attr(2, len + 1);
  KT_EXPECT_EQ(t, run(ok, 2, true, &attr), -ENOSPC);
  attr = log_attr(2, len + 2);
  KT_EXPECT_EQ(t, run(ok, 2, true, &attr), 0);
  // A buffer that cannot be written is lost.
  attr = log_attr(1, 4096, LOG_UADDR + 0x100000);
  // The address lies 1 MiB beyond the window's start, while the window covers 12 KiB. The program
  // is valid, so the error comes from the log alone.
  KT_EXPECT_EQ(t, run(ok, 2, true, &attr), -EFAULT);
  // A failing run keeps the trace of its path.
  const struct bpf_insn bad[] = {I(MOV_K, 0, 0, 0, 7), I(MOV_X, 0, 2), I(EXIT)};
  // R2 is unset at entry, so instruction 1 is refused after instruction 0 has been walked. Both
  // must show in the trace, including the one that failed.
  attr = log_attr(1);
  KT_EXPECT_EQ(t, run(bad, 3, true, &attr), -EACCES);
  KT_EXPECT_TRUE(t, has_line(text, "0: (b7) r0 = 7"));
  KT_EXPECT_TRUE(t, has_line(text, "1: (bf) r0 = r2"));
  // Level 4 alone: time, stack depths and statistics.
  attr = log_attr(4);
  KT_EXPECT_EQ(t, run(ok, 2, true, &attr), 0);
  // The 18 characters are the fixed part of the line; the time that follows varies. Comparing at
  // the start of the text also fixes the line as the first one in the log.
  KT_EXPECT_TRUE(t, !strncmp(text, "verification time ", 18));
  KT_EXPECT_TRUE(t, has_line(text, "stack depth 0"));
  KT_EXPECT_TRUE(t, has_line(text, STATS_OK));
  // Level 2: the function table and the state before each instruction.
  attr = log_attr(2);
  KT_EXPECT_EQ(t, run(ok, 2, true, &attr), 0);
  // At entry R1 holds the context and R10 the frame pointer; after instruction 0 the state also
  // lists R0. Two spellings of the constant are accepted because the test does not care whether
  // the verifier already marks it precise.
  KT_EXPECT_TRUE(t, has_line(text, "func#0 @0"));
  KT_EXPECT_TRUE(t, has_line(text, "0: R1=ctx(id=0,off=0,imm=0) R10=fp0"));
  KT_EXPECT_TRUE(t, has_line(text, "1: R0_w=invP0 R1=ctx(id=0,off=0,imm=0) R10=fp0") ||
                        has_line(text, "1: R0_w=inv0 R1=ctx(id=0,off=0,imm=0) R10=fp0"));
}

// The smallest array there is, one 4-byte element, because map_references needs 65 of them. The
// result is a descriptor or a negative error, and the caller closes it.
int new_map() {
  union bpf_call_attr attr = {};
  attr.create.map_type = MAP_ARRAY;
  attr.create.key_size = 4;
  attr.create.value_size = 4;
  attr.create.max_entries = 1;
  return (int)bpf_cmd_map_create(&attr, nullptr);
}

// Follows the reference count of a map through accepted and refused loads. A descriptor holds one
// reference and a loaded program one more, however many instructions name the map.
void map_references(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  // Sixty-five maps need more locked memory than the default limit.
  unsigned long &memlock = current_task->signal_group_ref->rlimits[RLIMIT_MEMLOCK].rlim_cur;
  unsigned long saved_memlock = memlock;
  memlock = ~0UL;
  int fds[65];
  for (int &fd : fds) fd = new_map();
  // The limit is restored before the results are asserted, so a failed creation cannot leave the
  // task with an unlimited one.
  memlock = saved_memlock;
  for (int fd : fds) KT_ASSERT_GE(t, fd, 0);
  // One map loaded twice, by descriptor and by value: one reference.
  static struct bpf_insn twice[8];
  // Slots 0 and 1 name the map by descriptor; slots 2 and 3 name the same map's value, with the
  // offset in slot 3. The array is not const because that offset is changed below.
  twice[0] = I(LDDW, 1, 1, 0, fds[0]);
  twice[1] = I(0);
  twice[2] = I(LDDW, 2, 2, 0, fds[0]);
  twice[3] = I(0, 0, 0, 0, 0);
  twice[4] = I(MOV_K);
  twice[5] = I(EXIT);
  struct verify_attr attr = log_attr(1);
  struct bpf_prog *prog = nullptr;
  // Passing &prog keeps the verified program, so its map list and rewritten instructions can be
  // examined; from here the test owns it.
  KT_ASSERT_EQ(t, run(twice, 6, true, &attr, &prog), 0);
  KT_EXPECT_EQ(t, prog->aux->used_map_cnt, 1u);
  // The source marker is cleared by the rewrite, so what remains is an ordinary wide constant
  // holding the map's address.
  KT_EXPECT_EQ(t, prog->insnsi[0].src_reg, 0);
  struct bpf_map *map = prog->aux->used_maps[0];
  // The first slot carries the low 32 bits. Comparing them with the complete pointer assumes a
  // kernel address that fits in 32 bits.
  KT_EXPECT_EQ(t, (unsigned long)(u32)prog->insnsi[0].imm, (unsigned long)map);
  // One reference belongs to the descriptor and one to the program. Counting each of the two loads
  // would give 3.
  KT_EXPECT_EQ(t, atomic64_read(&map->refs), 2);
  // With the program kept, this test does the release that run() does otherwise: the map reference
  // first, then the list, then the program.
  bpf_map_put(map);
  kfree(prog->aux->used_maps);
  prog->aux->used_maps = nullptr;
  prog->aux->used_map_cnt = 0;
  bpf_prog_free_memory(prog);
  // A value offset past the value is refused with the map's reason.
  twice[3].imm = 4;
  // The value is 4 bytes, so offsets 0 to 3 lie inside it and 4 is the first one refused.
  KT_EXPECT_EQ(t, run(twice, 6, true, &attr), -EINVAL);
  KT_EXPECT_TRUE(t, has_line(&win.obj<char>(0), "invalid access to map value pointer, value_size=4 off=4"));
  // 1 << 29 is 536870912. An offset this large meets a general limit with its own message, not the
  // map's complaint about its value size.
  twice[3].imm = 1 << 29;
  KT_EXPECT_EQ(t, run(twice, 6, true, &attr), -EINVAL);
  KT_EXPECT_TRUE(t, has_line(&win.obj<char>(0), "direct value offset of 536870912 is not allowed"));
  // 64 distinct maps are allowed, a 65th is not; refused loads keep no reference.
  auto *insns = (struct bpf_insn *)vzalloc(132 * sizeof(struct bpf_insn));
  KT_ASSERT_TRUE(t, insns != nullptr);
  for (int i = 0; i < 65; i++) {
    insns[2 * i] = I(LDDW, 1, 1, 0, fds[i]);
    insns[2 * i + 1] = I(0);
  }
  insns[130] = I(MOV_K);
  insns[131] = I(EXIT);
  // Starting at insns + 2 skips the load of the first map: 64 loads, 128 slots, and the two final
  // instructions make 130. The full array adds the 65th map.
  KT_EXPECT_EQ(t, run(insns + 2, 130, true, &attr), 0);
  KT_EXPECT_EQ(t, run(insns, 132, true, &attr), -E2BIG);
  vfree(insns);
  struct bpf_map *first = bpf_map_by_fd(fds[0]);
  // bpf_map_by_fd takes a reference of its own, so 2 means the descriptor's and this one. A
  // reference left behind by one of the refused loads above would show as 3.
  KT_EXPECT_EQ(t, atomic64_read(&first->refs), 2);
  bpf_map_put(first);
  // A range with equal ends closes a single descriptor, which drops the reference it held.
  for (int fd : fds) fd_close_range((unsigned int)fd, (unsigned int)fd, 0);
}

// Varies the two properties the access rows depend on, the value size and the flags that restrict
// programs to reading or writing.
int new_map_with(u32 value_size, u32 flags) {
  union bpf_call_attr attr = {};
  attr.create.map_type = MAP_ARRAY;
  attr.create.key_size = 4;
  attr.create.value_size = value_size;
  attr.create.max_entries = 1;
  attr.create.map_flags = flags;
  return (int)bpf_cmd_map_create(&attr, nullptr);
}

// Rows whose wide loads name maps by a marker immediate: MAP_MARK for the
// first descriptor, one less for the second, and so on.
constexpr s32 MAP_MARK = -100;

// The rows are constant tables written before any descriptor exists, so each program is copied and
// its markers replaced just before the run. The caller must have the log window mapped already,
// since the text is reached through the fixed address. The array fds always has three entries,
// even when the rows use one map.
void run_map_rows(struct ktest *t, const corpus_case *cases, size_t count, const int fds[3]) {
  auto *text = (char *)LOG_UADDR;
  for (size_t k = 0; k < count; k++) {
    const corpus_case &c = cases[k];
    struct bpf_insn insns[ARRAY_SIZE(c.insns)];
    memcpy(insns, c.insns, sizeof(insns));
    // Markers -100, -101 and -102 give the indexes 0, 1 and 2: for -101, MAP_MARK - imm is -100 +
    // 101 = 1. The test of the opcode leaves other instructions with the same immediates alone,
    // and real descriptors are not negative, so they cannot be taken for markers.
    for (u32 i = 0; i < c.n; i++)
      if (insns[i].code == LDDW && insns[i].imm <= MAP_MARK && insns[i].imm > MAP_MARK - 3)
        insns[i].imm = fds[MAP_MARK - insns[i].imm];
    // As in corpus(), the text is wiped for each row so that an older line cannot match.
    memset(text, 0, LOG_BYTES);
    struct verify_attr attr = log_attr(4);
    int got = run(insns, c.n, c.privileged, &attr);
    if (got != c.verdict) KT_FAIL(t, "%s: verdict %d, want %d", c.name, got, c.verdict);
    if (!has_line(text, c.line)) KT_FAIL(t, "%s: no line \"%s\" in:\n%s", c.name, c.line, text);
  }
}

// Map-value accesses: the programs name maps by a marker immediate that
// is replaced by the descriptor of a fresh 8-byte array (MAP), of one
// read-only for programs (RO) or write-only for programs (WO).
void map_value_corpus(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  // These marker values must stay in the order of the descriptors in fds3 below.
  constexpr s32 MAP = MAP_MARK, RO = MAP_MARK - 1, WO = MAP_MARK - 2;
  int map_fd = new_map_with(8, 0), ro_fd = new_map_with(8, MAP_F_PROG_READ_ONLY),
      wo_fd = new_map_with(8, MAP_F_PROG_WRITE_ONLY);
  KT_ASSERT_GE(t, map_fd, 0);
  KT_ASSERT_GE(t, ro_fd, 0);
  KT_ASSERT_GE(t, wo_fd, 0);
  // The second slot's immediate and the instruction's offset add up: 4 + 0 reads bytes 4 to 7, the
  // last word, while 4 + 2 starts at 6 and would end at 10 in an 8-byte value. That refusal writes
  // two lines, so the program appears twice, once for each. The wide load counts as one
  // instruction, so four slots report 3.
  static const corpus_case cases[] = {
      {"last word of the value", PROG(I(LDDW, 1, 2, 0, MAP), I(0, 0, 0, 0, 4), I(LDX_W, 0, 1, 0), I(EXIT)), 4, false,
       0, "processed 3 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"word across the value's end", PROG(I(LDDW, 1, 2, 0, MAP), I(0, 0, 0, 0, 4), I(LDX_W, 0, 1, 2), I(EXIT)), 4,
       true, -EACCES, "invalid access to map value, value_size=8 off=6 size=4"},
      {"word across the end, range line", PROG(I(LDDW, 1, 2, 0, MAP), I(0, 0, 0, 0, 4), I(LDX_W, 0, 1, 2), I(EXIT)), 4,
       true, -EACCES, "R1 min value is outside of the allowed memory range"},
      {"store at value_size", PROG(I(LDDW, 1, 2, 0, MAP), I(0), I(ST_B, 1, 0, 8, 1), I(MOV_K), I(EXIT)), 5, false,
       -EACCES, "invalid access to map value, value_size=8 off=8 size=1"},
      {"store before the value", PROG(I(LDDW, 1, 2, 0, MAP), I(0), I(ST_B, 1, 0, -1, 1), I(MOV_K), I(EXIT)), 5, true,
       -EACCES, "invalid access to map value, value_size=8 off=-1 size=1"},
      {"address into the map", PROG(I(LDDW, 1, 2, 0, MAP), I(0), I(STX_DW, 1, 1, 0), I(MOV_K), I(EXIT)), 5, false,
       -EACCES, "R1 leaks addr into map"},
      {"address into the map, privileged", PROG(I(LDDW, 1, 2, 0, MAP), I(0), I(STX_DW, 1, 1, 0), I(MOV_K), I(EXIT)),
       5, true, 0, "processed 4 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"read-only map read", PROG(I(LDDW, 1, 2, 0, RO), I(0), I(LDX_DW, 0, 1, 0), I(EXIT)), 4, false, 0,
       "processed 3 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"read-only map store", PROG(I(LDDW, 1, 2, 0, RO), I(0), I(ST_W, 1, 0, 4, 1), I(MOV_K), I(EXIT)), 5, true,
       -EACCES, "write into map forbidden, value_size=8 off=4 size=4"},
      {"write-only map read", PROG(I(LDDW, 1, 2, 0, WO), I(0), I(LDX_W, 0, 1, 0), I(EXIT)), 4, true, -EACCES,
       "read from map forbidden, value_size=8 off=0 size=4"},
      {"atomic add into the value", PROG(I(LDDW, 1, 2, 0, MAP), I(0), I(MOV_K, 2), I(XADD_DW, 1, 2, 0), I(MOV_K),
       I(EXIT)), 6, false, 0,
       "processed 5 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"misaligned atomic add", PROG(I(LDDW, 1, 2, 0, MAP), I(0), I(MOV_K, 2), I(XADD_W, 1, 2, 2), I(MOV_K), I(EXIT)),
       6, true, -EACCES, "misaligned value access off (0x0; 0x0)+0+2 size 4"},
      {"map object fields", PROG(I(LDDW, 1, 1, 0, MAP), I(0), I(LDX_W, 0, 1, 0), I(EXIT)), 4, true, -ENOTSUPP,
       "map_ptr access not supported without CONFIG_DEBUG_INFO_BTF"},
  };
  // Index 0 answers MAP, 1 answers RO and 2 answers WO.
  const int fds3[] = {map_fd, ro_fd, wo_fd};
  run_map_rows(t, cases, ARRAY_SIZE(cases), fds3);
  auto *text = &win.obj<char>(0);
  // A frozen map that programs only read gives constants: the loaded
  // little-endian word shows in the state.
  struct bpf_map *ro = bpf_map_by_fd(ro_fd);
  KT_ASSERT_TRUE(t, !IS_ERR(ro));
  u64 addr = 0;
  // Yields the kernel address of the value at offset 0, so the test can write bytes that the map's
  // flag forbids programs to write.
  KT_ASSERT_EQ(t, ro->ops->map_direct_value_addr(ro, &addr, 0), 0);
  u8 *value = (u8 *)(unsigned long)addr;
  // The low byte comes first: 0x34 at offset 4 and 0x12 at 5 make the half word 0x1234, which is
  // 4660 in the decimal form the state prints.
  value[4] = 0x34;
  value[5] = 0x12;
  // Set after the bytes are in place. The flag together with the read-only mode for programs is
  // what lets the verifier read the value at load time and treat it as a constant.
  ro->frozen = true;
  bpf_map_put(ro);
  // This program uses the real descriptor, as it does not pass through run_map_rows.
  const struct bpf_insn frozen[] = {I(LDDW, 1, 2, 0, ro_fd), I(0), I(LDX_H, 0, 1, 4), I(EXIT)};
  memset(text, 0, LOG_BYTES);
  struct verify_attr attr = log_attr(2);
  KT_EXPECT_EQ(t, run(frozen, 4, true, &attr), 0);
  // Either spelling of the constant will do, precise or not.
  if (!strstr(text, "R0_w=invP4660") && !strstr(text, "R0_w=inv4660")) KT_FAIL(t, "no constant 0x1234 in:\n%s", text);
  const int fds[] = {map_fd, ro_fd, wo_fd};
  for (int fd : fds) fd_close_range((unsigned int)fd, (unsigned int)fd, 0);
}

// Pointer arithmetic: constant and register moves of value, stack and map
// pointers, the limits of each, and the checks that keep a loader without
// the spectre-v1 exemption inside its object.  MAP is a 16-byte array.
void pointer_arith_corpus(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  constexpr s32 MAP = MAP_MARK;
  // The suffix K means an immediate operand, X a register operand, and the names with 32 act on
  // the lower half of the register.
  constexpr u8 ADD_K = 0x07, ADD_X = 0x0f, SUB_K = 0x17, SUB_X = 0x1f, MUL_K = 0x27, OR_X = 0x4f, AND_K = 0x57,
               ADD32_K = 0x04, SUB32_K = 0x14;
  int map_fd = new_map_with(16, 0);
  KT_ASSERT_GE(t, map_fd, 0);
// Two slots: the address of the first byte of the map's value, in R1. It shifts the index of every
// later instruction by two, which the "5:" searched for below depends on.
#define VALUE_PTR I(LDDW, 1, 2, 0, MAP), I(0)
// Gives R2 an unknown value with known bounds: whatever the context holds, the mask leaves 0 to
// mask at most.
#define CTX_WORD_IN_R2(mask) I(LDX_W, 2, 1, 0), I(AND_K, 2, 0, 0, mask)
  // The mask 15 keeps the offset inside the 16-byte value, while 16 lets it reach value_size,
  // which is refused without privilege even though nothing is read. Masking with 7 and subtracting
  // 4 gives -4 to 3, the mixed sign. The unprivileged move counts 8 instructions where the
  // privileged one counts 6, since the load and the exit after it are walked a second time.
  static const corpus_case cases[] = {
      {"value pointer moved by a constant", PROG(VALUE_PTR, I(ADD_K, 1, 0, 0, 8), I(LDX_DW, 0, 1, 0), I(EXIT)), 5,
       false, 0, "processed 4 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"value pointer moved within the value", PROG(VALUE_PTR, I(LDX_DW, 2, 1, 0), I(AND_K, 2, 0, 0, 15),
       I(ADD_X, 1, 2), I(LDX_B, 0, 1, 0), I(EXIT)), 7, true, 0,
       "processed 6 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      // Without the exemption the path with the offset masked to 0 is walked too.
      {"value pointer moved within the value, nobody", PROG(VALUE_PTR, I(LDX_DW, 2, 1, 0), I(AND_K, 2, 0, 0, 15),
       I(ADD_X, 1, 2), I(LDX_B, 0, 1, 0), I(EXIT)), 7, false, 0,
       "processed 8 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"value pointer may reach value_size", PROG(VALUE_PTR, I(LDX_DW, 2, 1, 0), I(AND_K, 2, 0, 0, 16),
       I(ADD_X, 1, 2), I(MOV_K), I(EXIT)), 7, false, -EACCES,
       "R1 pointer arithmetic of map value goes out of range, prohibited for !root"},
      {"value pointer may reach value_size, privileged", PROG(VALUE_PTR, I(LDX_DW, 2, 1, 0), I(AND_K, 2, 0, 0, 16),
       I(ADD_X, 1, 2), I(MOV_K), I(EXIT)), 7, true, 0,
       "processed 6 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"offset of mixed sign", PROG(VALUE_PTR, I(LDX_DW, 2, 1, 0), I(AND_K, 2, 0, 0, 7), I(SUB_K, 2, 0, 0, 4),
       I(ADD_X, 1, 2), I(MOV_K), I(EXIT)), 8, false, -EACCES,
       "R2 has unknown scalar with mixed signed bounds, pointer arithmetic with it prohibited for !root"},
      {"unbounded offset", PROG(VALUE_PTR, I(LDX_DW, 2, 1, 0), I(ADD_X, 1, 2), I(MOV_K), I(EXIT)), 6, true, -EINVAL,
       "math between map_value pointer and register with unbounded min value is not allowed"},
      {"bitwise or on a pointer", PROG(VALUE_PTR, I(MOV_K, 2, 0, 0, 1), I(OR_X, 1, 2), I(MOV_K), I(EXIT)), 6, true,
       -EACCES, "R1 bitwise operator |= on pointer prohibited"},
      {"multiplied pointer", PROG(I(MOV_X, 1, 10), I(MUL_K, 1, 0, 0, 2), I(MOV_K), I(EXIT)), 4, true, -EACCES,
       "R1 pointer arithmetic with *= operator prohibited"},
      {"32-bit add to the stack pointer", PROG(I(MOV_X, 1, 10), I(ADD32_K, 1, 0, 0, 8), I(MOV_K), I(EXIT)), 4, false,
       -EACCES, "R1 32-bit pointer arithmetic prohibited"},
      {"32-bit subtraction, privileged", PROG(I(MOV_X, 0, 10), I(SUB32_K, 0, 0, 0, 8), I(EXIT)), 3, true, 0,
       "processed 3 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"map object moved by 0", PROG(I(LDDW, 1, 1, 0, MAP), I(0), I(ADD_K, 1, 0, 0, 0), I(MOV_K), I(EXIT)), 5, true,
       0, "processed 4 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"map object moved", PROG(I(LDDW, 1, 1, 0, MAP), I(0), I(ADD_K, 1, 0, 0, 8), I(MOV_K), I(EXIT)), 5, true,
       -EACCES, "R1 pointer arithmetic on map_ptr prohibited"},
      {"stack pointer moved and used", PROG(I(MOV_X, 1, 10), I(ADD_K, 1, 0, 0, -8), I(ST_DW, 1, 0, 0, 0),
       I(LDX_DW, 0, 1, 0), I(EXIT)), 5, false, 0,
       "processed 5 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"stack pointer above the frame", PROG(I(MOV_X, 1, 10), I(ADD_K, 1, 0, 0, 8), I(MOV_K), I(EXIT)), 4, false,
       -EACCES, "R1 stack pointer arithmetic goes out of range, prohibited for !root; off=8"},
      {"stack pointer above the frame, privileged", PROG(I(MOV_X, 1, 10), I(ADD_K, 1, 0, 0, 8), I(MOV_K), I(EXIT)),
       4, true, 0, "processed 4 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"constant subtracted from the stack pointer", PROG(I(MOV_X, 1, 10), I(SUB_K, 1, 0, 0, 8), I(MOV_K), I(EXIT)),
       4, true, -EACCES, "R1 subtraction from stack pointer prohibited"},
      {"scalar minus pointer", PROG(I(MOV_K), I(SUB_X, 0, 10), I(EXIT)), 3, false, -EACCES,
       "R0 tried to subtract pointer from scalar"},
      {"constant beyond the offset window", PROG(I(MOV_X, 1, 10), I(ADD_K, 1, 0, 0, 0x20000000), I(MOV_K), I(EXIT)),
       4, true, -EINVAL, "math between fp pointer and 536870912 is not allowed"},
      {"variable stack offset for nobody", PROG(CTX_WORD_IN_R2(7), I(MOV_X, 1, 10), I(ADD_K, 1, 0, 0, -16),
       I(ADD_X, 1, 2), I(MOV_K), I(EXIT)), 7, false, -EACCES,
       "R1 variable stack access prohibited for !root, var_off=(0x0; 0x7) off=-16"},
      {"deepest stack moved by a register", PROG(CTX_WORD_IN_R2(7), I(MOV_X, 1, 10), I(ADD_K, 1, 0, 0, -512),
       I(ADD_X, 1, 2), I(MOV_K), I(EXIT)), 7, false, -EACCES,
       "R1 tried to add beyond pointer bounds, pointer arithmetic with it prohibited for !root"},
      {"variable stack write and read, privileged", PROG(CTX_WORD_IN_R2(7), I(MOV_X, 1, 10), I(ADD_K, 1, 0, 0, -16),
       I(ADD_X, 1, 2), I(ST_B, 1, 0, 0, 0), I(LDX_B, 0, 1, 0), I(EXIT)), 8, true, 0,
       "processed 8 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"variable stack write past the frame, privileged", PROG(CTX_WORD_IN_R2(15), I(MOV_X, 1, 10),
       I(ADD_K, 1, 0, 0, -8), I(ADD_X, 1, 2), I(ST_B, 1, 0, 0, 0), I(MOV_K), I(EXIT)), 8, true, -EACCES,
       "invalid variable-offset write to stack R1 var_off=(0x0; 0xf) size=1"},
  };
#undef VALUE_PTR
#undef CTX_WORD_IN_R2
  // Only the first marker occurs in these rows; the other two entries just fill the array.
  const int fds[3] = {map_fd, map_fd, map_fd};
  run_map_rows(t, cases, ARRAY_SIZE(cases), fds);
  // The masked path shows in the state trace as speculative execution,
  // starting after the move with the pointer unmoved.
  auto *text = &win.obj<char>(0);
  // Index 2 is the row "value pointer moved within the value, nobody". A row inserted before it
  // would silently change the program the rest of this test examines.
  struct bpf_insn masked[ARRAY_SIZE(cases[2].insns)];
  memcpy(masked, cases[2].insns, sizeof(masked));
  // The row still holds the marker, because run_map_rows changed a copy of its own.
  masked[0].imm = map_fd;
  memset(text, 0, LOG_BYTES);
  struct verify_attr attr = log_attr(2);
  KT_EXPECT_EQ(t, run(masked, cases[2].n, false, &attr), 0);
  bool unmoved = false;
  // Instruction 5 is the byte load after the move, so a line starting with "5: R1" gives the state
  // between the two. The expected pointer has to appear before the end of that same line,
  // otherwise a match from further down the log would count. Several such lines can exist, one for
  // each path, and one with the pointer unmoved is enough.
  for (const char *p = strstr(text, "\n5: R1"); p && !unmoved; p = strstr(p + 1, "\n5: R1")) {
    const char *nl = strchr(p + 1, '\n'), *v = strstr(p, "=map_value(id=0,off=0,ks=4,vs=16,imm=0)");
    unmoved = v && (!nl || v < nl);
  }
  KT_EXPECT_TRUE(t, unmoved);
  // The move is masked at run time to the 15 bytes the value allows.
  struct bpf_prog *prog = nullptr;
  attr = log_attr(1);
  KT_ASSERT_EQ(t, run(masked, cases[2].n, false, &attr, &prog), 0);
  // A register that programs themselves do not use; the rewrite needs it to build the mask.
  constexpr u8 AX = BPF_REG_AX;
  // Worked through for R2 = 3: 15 - 3 is 12, or 3 gives 15, negated it is negative, the shift by
  // 63 spreads the sign to all ones, and the and returns 3. For R2 = 16: 15 - 16 is -1, the or
  // leaves -1, negated it is 1, the shift gives 0, and the pointer moves by 0. Offsets up to 15
  // thus pass unchanged and larger ones become 0.
  const struct bpf_insn mask[] = {I(0xb4, AX, 0, 0, 15), I(MOV32_X, AX, AX, 0, 1), I(0x1f, AX, 2), I(0x4f, AX, 2),
                                  I(0x87, AX), I(0xc7, AX, 0, 0, 63), I(0x5f, AX, 2), I(ADD_X, 1, AX)};
  // The sequence replaces instruction 4, the addition. The length is tested first so that memcmp
  // does not read past the program's end; on a mismatch the whole program is printed.
  if (prog->len < 4 + ARRAY_SIZE(mask) || memcmp(prog->insnsi + 4, mask, sizeof(mask)))
    for (u32 i = 0; i < prog->len; i++)
      KT_FAIL(t, "no mask: %u: %02x %u %u %d %d", i, prog->insnsi[i].code, prog->insnsi[i].dst_reg,
              prog->insnsi[i].src_reg, prog->insnsi[i].off, prog->insnsi[i].imm);
  // Run: the masked move still reaches the byte the index names.
  struct bpf_map *map = prog->aux->used_maps[0];
  u64 addr = 0;
  // The byte values are planted in the same memory the program will read through R1.
  KT_ASSERT_EQ(t, map->ops->map_direct_value_addr(map, &addr, 0), 0);
  u8 *value = (u8 *)(unsigned long)addr;
  // Index 0x13 masked with 15 is 3, so it reads the same byte as index 3. With index 0 the program
  // reads back the index byte itself, which is 0.
  static const struct {
    u8 index, want;
  } runs[] = {{3, 0x33}, {0x13, 0x33}, {0, 0x00}};
  for (const auto &r : runs) {
    // The index is the lowest byte of the 8-byte load, and the marker byte 0x33 sits at offset 3
    // of the same word. The mask with 15 removes it from the index, so it does not disturb the
    // offset.
    memset(value, 0, 16);
    value[0] = r.index;
    value[3] = 0x33;
    // The context may be null because the program's first instruction overwrites R1 without
    // reading through it.
    u32 got = bpf_interp_run_table[15](nullptr, prog->insnsi);
    if (got != r.want) KT_FAIL(t, "index %u read %x, want %x", r.index, got, r.want);
  }
  // The interpreter is done with the value at this point, so the program's map reference can go,
  // then the list, then the program, and the descriptor last.
  bpf_map_put(prog->aux->used_maps[0]);
  kfree(prog->aux->used_maps);
  prog->aux->used_maps = nullptr;
  prog->aux->used_map_cnt = 0;
  bpf_prog_free_memory(prog);
  fd_close_range((unsigned int)map_fd, (unsigned int)map_fd, 0);
}

// Conditional jumps: edges decided by the operands, bounds narrowed on
// each edge and shared with copies, pointer comparisons, and loops that
// the jumps bound.  MAP is a 16-byte array.
void branch_corpus(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  constexpr s32 MAP = MAP_MARK;
  constexpr u8 ADD_K = 0x07, ADD_X = 0x0f, AND_K = 0x57, JEQ_K = 0x15, JEQ_X = 0x1d, JGT_K = 0x25, JGT_X = 0x2d,
               JNE_X = 0x5d, JSGT_K = 0x65, JLT_K = 0xa5, JGT32_K = 0x26, JEQ32_K = 0x16;
  int map_fd = new_map_with(16, 0);
  KT_ASSERT_GE(t, map_fd, 0);
#define VALUE_PTR I(LDDW, 1, 2, 0, MAP), I(0)
// The jump sits at index 3 with offset 3, so when taken it lands on 7, the move that sets R0 to 0.
// Falling through leads to the addition and the byte load, which is where the bound from the jump
// has to hold.
#define CHECKED_INDEX(jump, limit) \
  VALUE_PTR, I(LDX_DW, 2, 1, 0), I(jump, 2, 0, 3, limit), I(ADD_X, 1, 2), I(LDX_B, 0, 1, 0), I(EXIT), I(MOV_K), I(EXIT)
  // With "greater than 15" the fall-through leaves 0 to 15, all inside the value; with 16 the
  // value 16 remains. A signed check leaves negative numbers, and a check of the low half leaves
  // the upper 32 bits unknown, so both end as unbounded. The loop counts 1 move, 1000 rounds of 2
  // and 2 final instructions, 2003 in all. In the decided jump, 5 > 3 skips two instructions, and
  // walking them as well raises 4 to 6.
  static const corpus_case cases[] = {
      {"decided jump, privileged", PROG(I(MOV_K, 1, 0, 0, 5), I(JGT_K, 1, 0, 2, 3), I(MOV_K, 0, 0, 0, 1), I(EXIT),
       I(MOV_K), I(EXIT)), 6, true, 0,
       "processed 4 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      // The edge that cannot happen is still walked as speculative execution.
      {"decided jump, nobody", PROG(I(MOV_K, 1, 0, 0, 5), I(JGT_K, 1, 0, 2, 3), I(MOV_K, 0, 0, 0, 1), I(EXIT),
       I(MOV_K), I(EXIT)), 6, false, 0,
       "processed 6 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"index checked against the last byte", PROG(CHECKED_INDEX(JGT_K, 15)), 9, false, 0,
       "processed 10 insns (limit 1000000) max_states_per_insn 0 total_states 1 peak_states 1 mark_read 0"},
      {"index checked one byte too far", PROG(CHECKED_INDEX(JGT_K, 16)), 9, false, -EACCES,
       "R1 pointer arithmetic of map value goes out of range, prohibited for !root"},
      {"index checked as signed", PROG(CHECKED_INDEX(JSGT_K, 15)), 9, false, -EINVAL,
       "math between map_value pointer and register with unbounded min value is not allowed"},
      {"index checked on its low half", PROG(CHECKED_INDEX(JGT32_K, 15)), 9, false, -EINVAL,
       "math between map_value pointer and register with unbounded min value is not allowed"},
      {"checked copy of the index", PROG(VALUE_PTR, I(LDX_DW, 2, 1, 0), I(MOV_X, 3, 2), I(JGT_K, 2, 0, 3, 15),
       I(ADD_X, 1, 3), I(LDX_B, 0, 1, 0), I(EXIT), I(MOV_K), I(EXIT)), 10, false, 0,
       "processed 11 insns (limit 1000000) max_states_per_insn 0 total_states 1 peak_states 1 mark_read 0"},
      {"index equal to a bounded one", PROG(VALUE_PTR, I(LDX_DW, 2, 1, 0), I(LDX_DW, 3, 1, 8), I(AND_K, 3, 0, 0, 15),
       I(JNE_X, 2, 3, 3), I(ADD_X, 1, 2), I(LDX_B, 0, 1, 0), I(EXIT), I(MOV_K), I(EXIT)), 11, false, 0,
       "processed 12 insns (limit 1000000) max_states_per_insn 0 total_states 1 peak_states 1 mark_read 0"},
      {"value pointer against null", PROG(VALUE_PTR, I(MOV_K), I(JEQ_K, 1, 0, 1, 0), I(LDX_B, 0, 1, 0), I(EXIT)), 6,
       false, 0, "processed 6 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"stack pointer compared, nobody", PROG(I(MOV_K), I(JEQ_K, 10, 0, 0, 0), I(EXIT)), 3, false, -EACCES,
       "R10 pointer comparison prohibited"},
      {"stack pointer compared, privileged", PROG(I(MOV_K), I(JEQ_K, 10, 0, 0, 0), I(EXIT)), 3, true, 0,
       "processed 4 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"pointer as the compared source", PROG(I(MOV_K), I(JGT_X, 0, 10, 0), I(EXIT)), 3, false, -EACCES,
       "R10 pointer comparison prohibited"},
      {"32-bit comparison of a pointer", PROG(I(MOV_K), I(JEQ32_K, 1, 0, 0, 0), I(EXIT)), 3, false, -EACCES,
       "R1 pointer comparison prohibited"},
      {"jump reserved immediate", PROG(I(MOV_K), I(JEQ_X, 0, 0, 0, 1), I(EXIT)), 3, true, -EINVAL,
       "BPF_JMP/JMP32 uses reserved fields"},
      {"jump reserved source", PROG(I(MOV_K), I(JEQ_K, 0, 1, 0, 1), I(EXIT)), 3, true, -EINVAL,
       "BPF_JMP/JMP32 uses reserved fields"},
      {"loop of 1000 rounds", PROG(I(MOV_K, 1), I(ADD_K, 1, 0, 0, 1), I(JLT_K, 1, 0, -2, 1000), I(MOV_K), I(EXIT)), 5,
       true, 0, "processed 2003 insns (limit 1000000) max_states_per_insn 4 total_states 51 peak_states 51 mark_read 1"},
      {"loop that never ends", PROG(I(MOV_K, 1), I(ADD_K, 1, 0, 0, 0), I(JLT_K, 1, 0, -2, 1000), I(MOV_K), I(EXIT)), 5,
       true, -EINVAL, "infinite loop detected at insn 1"},
      // Six independent forks of an unknown scalar never used for a safety
      // decision: the paths after each fork prune against each other.
      {"forks that prune", PROG(I(LDX_W, 1, 1, 0), I(JGT_K, 1, 0, 1, 1), I(MOV_K, 3), I(JGT_K, 1, 0, 1, 2),
       I(MOV_K, 3), I(JGT_K, 1, 0, 1, 3), I(MOV_K, 3), I(JGT_K, 1, 0, 1, 4), I(MOV_K, 3), I(JGT_K, 1, 0, 1, 5),
       I(MOV_K, 3), I(JGT_K, 1, 0, 1, 6), I(MOV_K, 3), I(MOV_K), I(EXIT)), 15, true, 0,
       "processed 57 insns (limit 1000000) max_states_per_insn 2 total_states 7 peak_states 7 mark_read 1"},
      // For nobody every scalar is precise: the narrowed bounds keep paths apart.
      {"forks that prune, nobody", PROG(I(LDX_W, 1, 1, 0), I(JGT_K, 1, 0, 1, 1), I(MOV_K, 3), I(JGT_K, 1, 0, 1, 2),
       I(MOV_K, 3), I(JGT_K, 1, 0, 1, 3), I(MOV_K, 3), I(JGT_K, 1, 0, 1, 4), I(MOV_K, 3), I(JGT_K, 1, 0, 1, 5),
       I(MOV_K, 3), I(JGT_K, 1, 0, 1, 6), I(MOV_K, 3), I(MOV_K), I(EXIT)), 15, false, 0,
       "processed 114 insns (limit 1000000) max_states_per_insn 3 total_states 13 peak_states 13 mark_read 1"},
      // The first path reaches the join with offset 0 and records it; the
      // offset becomes precise there, so the second path's 100 is not
      // taken as equivalent.
      {"precision carried back to a recorded join", PROG(I(LDX_W, 3, 1, 0), VALUE_PTR, I(MOV_K, 4, 0, 0, 1), I(JA),
       I(MOV_K, 2, 0, 0, 100), I(JGT_K, 3, 0, 2, 7), I(MOV_K, 2), I(MOV_K, 5), I(ADD_X, 1, 2), I(LDX_B, 0, 1, 0),
       I(EXIT)), 12, true, -EACCES, "invalid access to map value, value_size=16 off=100 size=1"},
  };
#undef VALUE_PTR
#undef CHECKED_INDEX
  const int fds[3] = {map_fd, map_fd, map_fd};
  run_map_rows(t, cases, ARRAY_SIZE(cases), fds);
  fd_close_range((unsigned int)map_fd, (unsigned int)map_fd, 0);
}

// A pointer added to a scalar register is the pointer moved: the result
// points into the same frame's stack and carries the same reference, so
// that a stack slot is looked up in the frame the pointer came from and a
// copy dies with the record it points into.  RING is a 4096-byte ring.
void moved_pointer_keeps_its_object(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  constexpr s32 RING = MAP_MARK;
  // The value of the source field that makes a call enter a function of the same program.
  constexpr u8 ADD_X = 0x0f, JNE_K = 0x55, PSEUDO_CALL = 1;
  union bpf_call_attr create = {};
  // A ring is described by its size in bytes alone; key and value sizes stay zero.
  create.create.map_type = MAP_RINGBUF;
  create.create.max_entries = 4096;
  int ring_fd = (int)bpf_cmd_map_create(&create, nullptr);
  KT_ASSERT_GE(t, ring_fd, 0);
  // In the first pair the caller writes its own fp-8, then the callee computes fp-8 from its own
  // frame pointer. Looking the slot up in the wrong frame would find it written and accept the
  // read. In the second pair R6 is 0 plus the record's address, so submitting through R1 has to
  // turn R6 into a plain scalar; the same store placed before the submit is accepted.
  static const corpus_case cases[] = {
      // The callee's fp-8 was never written; the caller's was.
      {"callee stack through a scalar plus fp", PROG(I(ST_DW, 10, 0, -8, 0), I(CALL, 0, PSEUDO_CALL, 0, 2), I(MOV_K),
       I(EXIT), I(MOV_K, 0, 0, 0, -8), I(MOV_X, 1, 10), I(ADD_X, 0, 1), I(LDX_DW, 0, 0, 0), I(EXIT)), 9, true,
       -EACCES, "invalid read from stack R0 off=-8 size=8"},
      {"callee stack through fp plus a scalar", PROG(I(ST_DW, 10, 0, -8, 0), I(CALL, 0, PSEUDO_CALL, 0, 2), I(MOV_K),
       I(EXIT), I(MOV_K, 1, 0, 0, -8), I(MOV_X, 0, 10), I(ADD_X, 0, 1), I(LDX_DW, 0, 0, 0), I(EXIT)), 9, true,
       -EACCES, "invalid read from stack R0 off=-8 size=8"},
      {"record written through a copy after submit", PROG(I(LDDW, 1, 1, 0, RING), I(0), I(MOV_K, 2, 0, 0, 8),
       I(MOV_K, 3), I(CALL, 0, 0, 0, 131), I(JNE_K, 0, 0, 2, 0), I(MOV_K), I(EXIT), I(MOV_K, 6), I(ADD_X, 6, 0),
       I(MOV_X, 1, 0), I(MOV_K, 2), I(CALL, 0, 0, 0, 132), I(ST_DW, 6, 0, 0, 1), I(MOV_K), I(EXIT)), 16, true,
       -EACCES, "R6 invalid mem access 'inv'"},
      {"record written through a copy before submit", PROG(I(LDDW, 1, 1, 0, RING), I(0), I(MOV_K, 2, 0, 0, 8),
       I(MOV_K, 3), I(CALL, 0, 0, 0, 131), I(JNE_K, 0, 0, 2, 0), I(MOV_K), I(EXIT), I(MOV_K, 6), I(ADD_X, 6, 0),
       I(ST_DW, 6, 0, 0, 1), I(MOV_X, 1, 0), I(MOV_K, 2), I(CALL, 0, 0, 0, 132), I(MOV_K), I(EXIT)), 16, true,
       0, "processed 15 insns (limit 1000000) max_states_per_insn 0 total_states 1 peak_states 1 mark_read 1"},
  };
  const int fds[3] = {ring_fd, ring_fd, ring_fd};
  run_map_rows(t, cases, ARRAY_SIZE(cases), fds);
  fd_close_range((unsigned int)ring_fd, (unsigned int)ring_fd, 0);
}

// A tail call whose index is one constant on every path is compiled as a
// direct jump to that slot; an index that is not, on any path, keeps the
// call indirect, whichever path the verifier walks first.  The first path
// walked here has a variable index, the second (kept apart by R6, fp-8
// on one path and fp-16 on the other) the constant 2.
void tail_call_key_over_paths(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  auto *text = &win.obj<char>(0);
  // TAIL_CALL is the code a call of helper 12 carries once the rewrites have run, which is what
  // the search below looks for.
  constexpr u8 ADD_K = 0x07, JEQ_K = 0x15, TAIL_CALL = 0xf5;
  union bpf_call_attr create = {};
  create.create.map_type = MAP_PROG_ARRAY;
  create.create.key_size = 4;
  create.create.value_size = 4;
  create.create.max_entries = 4;
  int fd = (int)bpf_cmd_map_create(&create, nullptr);
  KT_ASSERT_GE(t, fd, 0);
  static const struct {
    const char *name;
    s32 first_index;  // -1: the context word
    // Immediate 0 leaves the slot to be looked up at run time; a positive one is a position in the
    // program's table of direct jumps, counted from 1.
    s32 want_imm;     // 0: indirect, 1: the first direct slot
  } cases[] = {{"variable index, then 2", -1, 0}, {"index 2 on both paths", 2, 1}};
  int saved_enable = bpf_jit_enable;
  // Direct slots are expected with the compiler switched on. The old setting is put back after the
  // loop, and a failing row uses continue, not return, so that line is still reached.
  bpf_jit_enable = 1;
  for (const auto &c : cases) {
    // The comparison at index 4 jumps to the wide load at 7 when R3 is 2 and keeps R6 at fp-16;
    // otherwise R6 moves on to fp-8 and that slot is written. The load through R6 after the call
    // keeps R6 and the slot in use, so the two paths cannot be merged before the call. It also
    // gives R0 a value for the case where the tail call falls through.
    struct bpf_insn insns[] = {
        c.first_index < 0 ? I(LDX_W, 3, 1, 0) : I(MOV_K, 3, 0, 0, c.first_index), I(ST_DW, 10, 0, -16, 0),
        I(MOV_X, 6, 10), I(ADD_K, 6, 0, 0, -16), I(JEQ_K, 3, 0, 2, 2), I(ADD_K, 6, 0, 0, 8), I(ST_DW, 6, 0, 0, 0),
        I(LDDW, 2, 1, 0, fd), I(0), I(CALL, 0, 0, 0, 12), I(LDX_DW, 0, 6, 0), I(EXIT)};
    memset(text, 0, LOG_BYTES);
    struct verify_attr attr = log_attr(1);
    struct bpf_prog *prog = nullptr;
    int err = run(insns, ARRAY_SIZE(insns), true, &attr, &prog);
    if (err) {
      KT_FAIL(t, "%s: error %d:\n%s", c.name, err, text);
      continue;
    }
    const struct bpf_insn *call = nullptr;
    // The search ends at the first tail call; the program contains one.
    for (u32 i = 0; i < prog->len && !call; i++)
      if (prog->insnsi[i].code == TAIL_CALL) call = prog->insnsi + i;
    if (!call || call->imm != c.want_imm)
      KT_FAIL(t, "%s: tail call imm %d, want %d", c.name, call ? call->imm : -1, c.want_imm);
    // The program array forgets the program before it goes.
    struct bpf_prog_aux *aux = prog->aux;
    // This has to happen while the program still holds its map references, because each entry
    // reaches the callback through its map. A program with an indirect call has an empty table,
    // and the loop does nothing.
    for (u32 k = 0; k < aux->size_poke_tab; k++) aux->poke_tab[k].map->ops->map_poke_remove(aux->poke_tab[k].map, aux);
    for (u32 i = 0; i < aux->used_map_cnt; i++) bpf_map_put(aux->used_maps[i]);
    aux->used_map_cnt = 0;
    kfree(aux->used_maps);
    aux->used_maps = nullptr;
    bpf_prog_free_memory(prog);
  }
  bpf_jit_enable = saved_enable;
  fd_close_range((unsigned int)fd, (unsigned int)fd, 0);
}

// The key size is a parameter because helper rows check how much of the key on the stack has been
// written. Four entries are enough, as the programs are verified and not run.
int new_hash(u32 key_size, u32 value_size) {
  union bpf_call_attr attr = {};
  attr.create.map_type = MAP_HASH;
  attr.create.key_size = key_size;
  attr.create.value_size = value_size;
  attr.create.max_entries = 4;
  return (int)bpf_cmd_map_create(&attr, nullptr);
}

// Helper calls: arguments against the prototypes, the memory helpers
// read and fill, the maps they may use, and references.  HASH is a hash
// of 8-byte keys and 16-byte values, RO an array read-only for programs.
void helper_corpus(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  constexpr s32 HASH = MAP_MARK, RO = MAP_MARK - 1;
  constexpr u8 ADD_K = 0x07, AND_K = 0x57, JEQ_K = 0x15, JNE_K = 0x55, LDX_DW_ = 0x79;
  // RO has 4-byte keys and 8-byte values, unlike HASH, which is why the rows that use it point R2
  // at fp-4.
  int hash_fd = new_hash(8, 16), ro_fd = new_map_with(8, MAP_F_PROG_READ_ONLY);
  KT_ASSERT_GE(t, hash_fd, 0);
  KT_ASSERT_GE(t, ro_fd, 0);
// Writes all 8 bytes of the key at fp-8 and leaves R2 pointing at them. Three instructions.
#define KEY_AT_FP8 I(ST_DW, 10, 0, -8, 0), I(MOV_X, 2, 10), I(ADD_K, 2, 0, 0, -8)
// R2 must point at the key already. The result in R0 is a value pointer or null, and any access or
// move has to wait for the comparison with 0.
#define LOOKUP(map) I(LDDW, 1, 1, 0, map), I(0), I(CALL, 0, 0, 0, 1)
// R1 still holds the context from entry, R2 and R3 describe the 8 bytes at fp-8, and R4 and R5 are
// set because the prototype has five arguments. The call is instruction 6, the number the
// unreleased-reference line gives as alloc_insn.
#define SK_LOOKUP KEY_AT_FP8, I(MOV_K, 3, 0, 0, 8), I(MOV_K, 4), I(MOV_K, 5), I(CALL, 0, 0, 0, 84)
  // The half-written key fails at -8+4, the first byte the 4-byte store did not reach. The
  // variable size runs from 0 + 1 to 15 + 1, so no byte of the buffer is certain to be filled, and
  // all 16 must be written already; a constant 16 has no such demand. In the last socket row R6 is
  // a copy of the released socket, so it becomes unreadable together with the original.
  static const corpus_case cases[] = {
      {"lookup, null check, read", PROG(KEY_AT_FP8, LOOKUP(HASH), I(JEQ_K, 0, 0, 1, 0), I(LDX_B, 0, 0, 0), I(EXIT)),
       9, false, 0, "processed 9 insns (limit 1000000) max_states_per_insn 0 total_states 1 peak_states 1 mark_read 1"},
      {"lookup, read before the null check", PROG(KEY_AT_FP8, LOOKUP(HASH), I(LDX_B, 0, 0, 0), I(EXIT)), 8, false,
       -EACCES, "R0 invalid mem access 'map_value_or_null'"},
      {"lookup, move before the null check", PROG(KEY_AT_FP8, LOOKUP(HASH), I(ADD_K, 0, 0, 0, 1), I(EXIT)), 8,
       false, -EACCES, "R0 pointer arithmetic on map_value_or_null prohibited, null-check it first"},
      {"lookup with half a key", PROG(I(ST_W, 10, 0, -8, 0), I(MOV_X, 2, 10), I(ADD_K, 2, 0, 0, -8), LOOKUP(HASH),
       I(MOV_K), I(EXIT)), 8, false, -EACCES, "invalid indirect read from stack R2 off -8+4 size 8"},
      {"lookup in the stack pointer", PROG(KEY_AT_FP8, I(MOV_X, 1, 10), I(CALL, 0, 0, 0, 1), I(MOV_K), I(EXIT)), 7,
       false, -EACCES, "R1 type=fp expected=map_ptr"},
      {"key in the context", PROG(I(MOV_X, 2, 1), LOOKUP(HASH), I(MOV_K), I(EXIT)), 6, false, -EACCES,
       "R2 type=ctx expected=fp, pkt, pkt_meta, map_value"},
      {"update of a read-only map", PROG(I(ST_DW, 10, 0, -8, 0), I(MOV_X, 2, 10), I(ADD_K, 2, 0, 0, -4),
       I(MOV_X, 3, 10), I(ADD_K, 3, 0, 0, -8), I(LDDW, 1, 1, 0, RO), I(0), I(MOV_K, 4), I(CALL, 0, 0, 0, 2),
       I(MOV_K), I(EXIT)), 11, true, -EACCES, "write into map forbidden"},
      {"lookup in a read-only map", PROG(I(ST_DW, 10, 0, -8, 0), I(MOV_X, 2, 10), I(ADD_K, 2, 0, 0, -4), LOOKUP(RO),
       I(MOV_K), I(EXIT)), 8, true, 0,
       "processed 7 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"pointer as update flags", PROG(KEY_AT_FP8, I(ST_DW, 10, 0, -16, 0), I(MOV_X, 3, 10), I(ADD_K, 3, 0, 0, -16),
       I(MOV_X, 4, 10), I(LDDW, 1, 1, 0, HASH), I(0), I(CALL, 0, 0, 0, 2), I(MOV_K), I(EXIT)), 12, false, -EACCES, "R4 leaks addr into helper function"},
      {"peek into an array", PROG(I(MOV_X, 2, 10), I(ADD_K, 2, 0, 0, -8), I(LDDW, 1, 1, 0, RO), I(0),
       I(CALL, 0, 0, 0, 89), I(MOV_K), I(EXIT)), 7, true, -EINVAL,
       "cannot pass map_type 2 into func bpf_map_peek_elem#89"},
      // The helper fills the whole constant-sized buffer, written or not.
      {"buffer filled by the helper", PROG(I(MOV_X, 1, 10), I(ADD_K, 1, 0, 0, -16), I(MOV_K, 2, 0, 0, 16),
       I(CALL, 0, 0, 0, 16), I(LDX_DW_, 0, 10, -16), I(EXIT)), 6, false, 0,
       "processed 6 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"buffer of a variable size", PROG(I(LDX_W, 2, 1, 0), I(AND_K, 2, 0, 0, 15), I(ADD_K, 2, 0, 0, 1),
       I(MOV_X, 1, 10), I(ADD_K, 1, 0, 0, -16), I(CALL, 0, 0, 0, 16), I(MOV_K), I(EXIT)), 8, false, -EACCES,
       "invalid indirect read from stack R1 off -16+0 size 16"},
      {"buffer of size 0", PROG(I(MOV_X, 1, 10), I(ADD_K, 1, 0, 0, -16), I(MOV_K, 2), I(CALL, 0, 0, 0, 16), I(MOV_K),
       I(EXIT)), 6, false, -EACCES, "invalid zero-sized read"},
      {"null buffers of size 0", PROG(I(MOV_K, 1), I(MOV_K, 2), I(MOV_K, 3), I(MOV_K, 4), I(MOV_K, 5),
       I(CALL, 0, 0, 0, 28), I(EXIT)), 7, false, 0,
       "processed 7 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"buffer size may be negative", PROG(I(ST_DW, 10, 0, -8, 0), I(LDX_DW_, 2, 10, -8), I(MOV_X, 1, 10),
       I(ADD_K, 1, 0, 0, -8), I(CALL, 0, 0, 0, 16), I(MOV_K), I(EXIT)), 7, false, -EACCES,
       "R2 min value is negative, either use unsigned or 'var &= const'"},
      {"socket never released", PROG(SK_LOOKUP, I(MOV_K), I(EXIT)), 9, false, -EINVAL,
       "Unreleased reference id=2 alloc_insn=6"},
      {"socket released after its null check", PROG(SK_LOOKUP, I(JEQ_K, 0, 0, 2, 0), I(MOV_X, 1, 0),
       I(CALL, 0, 0, 0, 86), I(MOV_K), I(EXIT)), 12, false, 0,
       "processed 13 insns (limit 1000000) max_states_per_insn 0 total_states 1 peak_states 1 mark_read 0"},
      {"socket released without its null check", PROG(SK_LOOKUP, I(MOV_X, 1, 0), I(CALL, 0, 0, 0, 86), I(MOV_K),
       I(EXIT)), 11, false, -EACCES, "R1 type=sock_or_null expected=sock_common, sock, tcp_sock, xdp_sock"},
      {"copy of a released socket", PROG(SK_LOOKUP, I(JNE_K, 0, 0, 1, 0), I(EXIT), I(MOV_X, 6, 0), I(MOV_X, 1, 0),
       I(CALL, 0, 0, 0, 86), I(MOV_X, 0, 6), I(EXIT)), 14, false, -EACCES, "R6 !read_ok"},
      {"spin lock without BTF", PROG(I(LDDW, 1, 2, 0, RO), I(0), I(CALL, 0, 0, 0, 93), I(MOV_K), I(EXIT)), 5, true,
       -EACCES, "map '' has to have BTF in order to use bpf_spin_lock"},
  };
#undef KEY_AT_FP8
#undef LOOKUP
#undef SK_LOOKUP
  const int fds[3] = {hash_fd, ro_fd, ro_fd};
  // The second and third entries are the same descriptor, as the rows use two markers.
  run_map_rows(t, cases, ARRAY_SIZE(cases), fds);
  fd_close_range((unsigned int)hash_fd, (unsigned int)hash_fd, 0);
  fd_close_range((unsigned int)ro_fd, (unsigned int)ro_fd, 0);
}

// Like corpus_case, but the expectation is the program after rewriting instead of a line in the
// log.
struct rewrite_case {
  const char *name;
  struct bpf_insn insns[8];
  u32 n;
  bool privileged;
  // Twice the size of the input, because guards and zero extensions make programs longer: four
  // instructions become nine in the 32-bit modulo row.
  struct bpf_insn want[16];
  u32 want_n;
};

// The program as the rewrites leave it, instruction by instruction.
void rewrites(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  constexpr u8 JEQ_K = 0x15, JNE_K = 0x55, JEQ32_K = 0x16, JNE32_K = 0x56, MOD32_X = 0x9c, DIV64_X = 0x3f,
               MOD64_X = 0x9f, XOR32_X = 0xac, RSH32_K = 0x74, AND32_K = 0x54, ADD32_K = 0x04;
  // A 32-bit move of a register to itself with immediate 1. The immediate sets the inserted
  // extension apart from an ordinary move, so the 32-bit modulo row can expect both forms side by
  // side.
  const struct bpf_insn ZEXT0 = I(MOV32_X, 0, 0, 0, 1), ZEXT2 = I(MOV32_X, 2, 2, 0, 1);
  // In the division row, a nonzero R2 jumps 3 ahead to the division; zero clears R0 and then skips
  // the division. The modulo rows skip the operation and keep the dividend, cut to its low half in
  // the 32-bit case. An unreachable instruction is removed for a privileged loader, along with the
  // jump over it, while for the other it becomes a jump to itself with offset -1. The narrow load
  // at 6 reads the word at 4 and shifts by (6 - 4) * 8 = 16.
  const rewrite_case cases[] = {
      {"dead side dropped, privileged", PROG(I(MOV_K), I(JEQ_K, 0, 0, 1, 0), I(MOV_K, 0, 0, 0, 1), I(EXIT)), 4, true,
       PROG(I(MOV_K), I(EXIT)), 2},
      {"dead side trapped, nobody", PROG(I(MOV_K), I(JEQ_K, 0, 0, 1, 0), I(MOV_K, 0, 0, 0, 1), I(EXIT)), 4, false,
       PROG(I(MOV_K), I(JEQ_K, 0, 0, 1, 0), I(JA, 0, 0, -1), I(EXIT)), 4},
      {"64-bit division guarded", PROG(I(LDX_DW, 2, 1, 0), I(MOV_K, 0, 0, 0, 7), I(DIV64_X, 0, 2), I(EXIT)), 4, true,
       PROG(I(LDX_DW, 2, 1, 0), I(MOV_K, 0, 0, 0, 7), I(JNE_K, 2, 0, 3, 0), I(XOR32_X, 0, 0), ZEXT0, I(JA, 0, 0, 1),
            I(DIV64_X, 0, 2), I(EXIT)), 8},
      {"32-bit modulo guarded", PROG(I(LDX_DW, 2, 1, 0), I(MOV_K, 0, 0, 0, 7), I(MOD32_X, 0, 2), I(EXIT)), 4, true,
       PROG(I(LDX_DW, 2, 1, 0), I(MOV_K, 0, 0, 0, 7), I(JEQ32_K, 2, 0, 3, 0), I(MOD32_X, 0, 2), ZEXT0,
            I(JA, 0, 0, 2), I(MOV32_X, 0, 0), ZEXT0, I(EXIT)), 9},
      {"64-bit modulo guarded", PROG(I(LDX_DW, 2, 1, 0), I(MOV_K, 0, 0, 0, 7), I(MOD64_X, 0, 2), I(EXIT)), 4, true,
       PROG(I(LDX_DW, 2, 1, 0), I(MOV_K, 0, 0, 0, 7), I(JEQ_K, 2, 0, 1, 0), I(MOD64_X, 0, 2), I(EXIT)), 5},
      // A 32-bit result read as 64 bits gets its zero extension; one
      // read on 32 bits only does not.
      {"zero extension", PROG(I(LDX_DW, 2, 1, 0), I(ADD32_K, 2, 0, 0, 1), I(MOV_X, 0, 2), I(EXIT)), 4, true,
       PROG(I(LDX_DW, 2, 1, 0), I(ADD32_K, 2, 0, 0, 1), ZEXT2, I(MOV_X, 0, 2), I(EXIT)), 5},
      {"32-bit value compared on 32 bits", PROG(I(LDX_DW, 2, 1, 0), I(ADD32_K, 2, 0, 0, 1), I(MOV_K),
       I(JNE32_K, 2, 0, 0, 1), I(EXIT)), 5, false,
       PROG(I(LDX_DW, 2, 1, 0), I(ADD32_K, 2, 0, 0, 1), I(MOV_K), I(JNE32_K, 2, 0, 0, 1), I(EXIT)), 5},
      // One byte of a 4-byte field at offset 2 into it: the field is read
      // whole, shifted and masked; each patched 32-bit result is extended.
      {"narrow context load", PROG(I(LDX_B, 0, 1, 6), I(EXIT)), 2, false,
       PROG(I(LDX_W, 0, 1, 4), ZEXT0, I(RSH32_K, 0, 0, 0, 16), ZEXT0, I(AND32_K, 0, 0, 0, 0xff), ZEXT0, I(EXIT)), 7},
  };
  for (const auto &c : cases) {
    struct verify_attr attr = log_attr(1);
    struct bpf_prog *prog = nullptr;
    int got = run(c.insns, c.n, c.privileged, &attr, &prog);
    if (got) {
      KT_FAIL(t, "%s: verdict %d:\n%s", c.name, got, &win.obj<char>(0));
      continue;
    }
    // Length first, then every byte of every instruction, so wrong offsets or registers count as
    // well as wrong codes.
    bool same = prog->len == c.want_n && !memcmp(prog->insnsi, c.want, c.want_n * sizeof(struct bpf_insn));
    if (!same) {
      KT_FAIL(t, "%s: %u instructions, want %u", c.name, prog->len, c.want_n);
      // Printed in the argument order of I(), which makes the output easy to compare with the
      // expected list.
      for (u32 i = 0; i < prog->len; i++)
        KT_FAIL(t, "  %u: %02x %u %u %d %d", i, prog->insnsi[i].code, prog->insnsi[i].dst_reg,
                prog->insnsi[i].src_reg, prog->insnsi[i].off, prog->insnsi[i].imm);
    }
    // None of these programs names a map, so there are no references or map list to release.
    bpf_prog_free_memory(prog);
  }
}

// Divisions by a register holding 0, run in the interpreter after the
// rewrites: a division gives 0, a 32-bit modulo the dividend's low half,
// a 64-bit modulo the dividend unchanged.
void division_by_zero_runs(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  constexpr u8 DIV32_X = 0x3c, MOD32_X = 0x9c, DIV64_X = 0x3f, MOD64_X = 0x9f, RSH_K = 0x77;
  // The dividend is 0x100000007 throughout. The 32-bit modulo keeps its low half, 7, with the
  // upper half cleared; the 64-bit modulo keeps it whole.
  static const struct {
    u8 code;
    u64 want;
  } cases[] = {{DIV32_X, 0}, {MOD32_X, 7}, {DIV64_X, 0}, {MOD64_X, 0x100000007ULL}};
  // The divisor is read from the context, so its value is 0 at run time but unknown to the
  // verifier. A constant zero operand would be refused, as corpus() shows.
  const u32 ctx[2] = {0, 0};
  for (const auto &c : cases) {
    // The interpreter's result is taken as 32 bits, so each operation runs twice, once for each
    // half of R0.
    for (int half = 0; half < 2; half++) {
      // The wide load takes two slots, 7 for the low half and 1 for the high half. The final shift
      // is by 32 to bring the high half down, or by 0 to leave the low half where it is.
      const struct bpf_insn insns[] = {I(LDX_W, 2, 1, 0), I(LDDW, 0, 0, 0, 7), I(0, 0, 0, 0, 1), I(c.code, 0, 2),
                                       I(RSH_K, 0, 0, 0, half ? 32 : 0), I(EXIT)};
      struct verify_attr attr = log_attr(1);
      struct bpf_prog *prog = nullptr;
      int got = run(insns, ARRAY_SIZE(insns), true, &attr, &prog);
      if (got) {
        KT_FAIL(t, "%02x: verdict %d", c.code, got);
        continue;
      }
      u32 ret = bpf_interp_run_table[15](ctx, prog->insnsi);
      // For the 64-bit modulo this expects 7 in the first round and 1 in the second.
      u32 want = half ? (u32)(c.want >> 32) : (u32)c.want;
      if (ret != want) KT_FAIL(t, "%02x %s half: %x, want %x", c.code, half ? "high" : "low", ret, want);
      bpf_prog_free_memory(prog);
    }
  }
  // The narrowed context load reads the byte it named.
  const u8 bytes[8] = {0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
  const struct bpf_insn narrow[] = {I(LDX_B, 0, 1, 6), I(EXIT)};
  struct verify_attr attr = log_attr(1);
  struct bpf_prog *prog = nullptr;
  // This is the "narrow context load" program of rewrites(), here checked by its result instead of
  // its instructions.
  KT_ASSERT_EQ(t, run(narrow, 2, false, &attr, &prog), 0);
  KT_EXPECT_EQ(t, bpf_interp_run_table[15](bytes, prog->insnsi), 0x33u);
  bpf_prog_free_memory(prog);
}

// A patch that would push a jump past 16 bits is refused, and calls
// between functions cannot be mixed with tail calls in the interpreter.
void rewrite_limits(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  // Chosen so that the jump offset N - 4 is 32766, one below the largest value a signed 16-bit
  // field can hold.
  constexpr u32 N = 32770;
  constexpr u8 JEQ_K = 0x15, DIV64_X = 0x3f;
  auto *insns = (struct bpf_insn *)vzalloc(N * sizeof(struct bpf_insn));
  KT_ASSERT_TRUE(t, insns != nullptr);
  insns[0] = I(LDX_DW, 2, 1, 0);
  insns[1] = I(MOV_K);
  // The jump from 2 lands on the last instruction; the guard of the
  // division at 3 would add three instructions under it.
  insns[2] = I(JEQ_K, 2, 0, (s16)(N - 4), 0);
  // The divisor is unknown, so this instruction gets a guard, and it lies between the jump and its
  // target. Three more instructions would need an offset of 32769, past the limit of 32767.
  insns[3] = I(DIV64_X, 0, 2);
  // Filler that keeps the distance; it writes R3, which nothing reads.
  for (u32 i = 4; i < N - 1; i++) insns[i] = I(MOV_K, 3);
  insns[N - 1] = I(EXIT);
  // Ties the program's length to the arithmetic above, so a change of N is noticed here and not as
  // a puzzling verdict.
  KT_ASSERT_EQ(t, (s32)(N - 4), 32766);
  struct verify_attr attr = log_attr(4);
  // The refused patch surfaces as -ENOMEM, the same code as a failed allocation, so the log line
  // is what identifies the cause.
  KT_EXPECT_EQ(t, run(insns, N, true, &attr), -ENOMEM);
  KT_EXPECT_TRUE(t, has_line(&win.obj<char>(0), "insn 3 cannot be patched due to 16-bit range"));
  vfree(insns);
  // Two functions, one of them reaching a tail call.
  auto *env = (struct verify_env *)vzalloc(sizeof(struct verify_env));
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(4), 0);
  KT_ASSERT_TRUE(t, env && prog);
  // Function 0 calls the function at 2 and exits; the second returns 0.
  const struct bpf_insn two[] = {I(CALL, 0, 1, 0, 1), I(EXIT), I(MOV_K), I(EXIT)};
  memcpy(prog->insnsi, two, sizeof(two));
  prog->len = 4;
  env->prog = prog;
  env->has_bpf_cap = true;
  env->log.level = 1;
  env->log.size = LOG_BYTES;
  env->log.user_buf = (char __user *)LOG_UADDR;
  memset(&win.obj<char>(0), 0, LOG_BYTES);
  // finish_calls works on the function list, so the split has to run first.
  KT_ASSERT_EQ(t, split_subprograms(env), 0);
  // Set by hand here; in combined_stack the same flag is set by check_call_chain_stack.
  prog->aux->tail_call_reachable = true;
  KT_EXPECT_EQ(t, finish_calls(env), -EINVAL);
  KT_EXPECT_TRUE(t, has_line(&win.obj<char>(0), "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls"));
  // Without the tail call the call is set up for the interpreter.
  prog->aux->tail_call_reachable = false;
  // The same environment is used again, so this also shows that the refusal above left the call
  // instruction unchanged.
  KT_EXPECT_EQ(t, finish_calls(env), 0);
  // The call now has the interpreter's own opcode, and the distance to the callee, which was the
  // immediate 1, is found in the offset field.
  KT_EXPECT_EQ(t, prog->insnsi[0].code, (u8)(BPF_JMP | 0xe0));
  KT_EXPECT_EQ(t, prog->insnsi[0].off, 1);
  bpf_prog_free_memory(prog);
  vfree(env);
}

// Program-type callbacks in modules write into the log through the kernel's export.
void log_writer_for_modules(struct ktest *t) {
  // Checks that the symbol is in the kernel's export table; nothing is written to a log.
  static const struct ktest_export exports[] = {KTEST_EXPORT(bpf_verifier_log_write)};
  ktest_expect_exported(t, exports);
}

// A map value holding a lock at offset 0: its four bytes cannot be loaded,
// the bytes after it can.  A value pointer moved by an offset that may be
// negative is refused at the access.  LOCK is an 8-byte array with the
// lock, MAP a plain 16-byte one.
void value_lock_and_sign(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  constexpr s32 LOCK = MAP_MARK, MAP = MAP_MARK - 1;
  constexpr u8 ADD_X = 0x0f, SUB_K = 0x17, AND_K = 0x57;
  // The maps of earlier cases may still hold their charge until freed.
  unsigned long &memlock = current_task->signal_group_ref->rlimits[RLIMIT_MEMLOCK].rlim_cur;
  unsigned long saved_memlock = memlock;
  memlock = ~0UL;
  int lock_fd = new_map_with(8, 0), map_fd = new_map_with(16, 0);
  // As in map_references, the limit is back before an assertion can end the test.
  memlock = saved_memlock;
  KT_ASSERT_GE(t, lock_fd, 0);
  KT_ASSERT_GE(t, map_fd, 0);
  struct bpf_map *locked = bpf_map_by_fd(lock_fd);
  KT_ASSERT_TRUE(t, !IS_ERR(locked));
  locked->spin_lock_off = 0;  // as the value's BTF would set it
  // The change outlives this reference because the descriptor keeps the map alive. It has to be
  // made before the rows run, since they rely on the lock being known.
  bpf_map_put(locked);
  // The lock covers offsets 0 to 3, so 3 is the last byte refused and 4 the first accepted. In the
  // third row the mask gives 0 to 7 and the subtraction -4 to 3; a privileged loader may do that
  // addition, and the refusal comes at the load.
  static const corpus_case cases[] = {
      {"last byte of the lock", PROG(I(LDDW, 1, 2, 0, LOCK), I(0), I(LDX_B, 0, 1, 3), I(EXIT)), 4, true, -EACCES,
       "bpf_spin_lock cannot be accessed directly by load/store"},
      {"first byte after the lock", PROG(I(LDDW, 1, 2, 0, LOCK), I(0), I(LDX_B, 0, 1, 4), I(EXIT)), 4, true, 0,
       "processed 3 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0"},
      {"offset from -4 to 3", PROG(I(LDDW, 1, 2, 0, MAP), I(0), I(LDX_DW, 2, 1, 0), I(AND_K, 2, 0, 0, 7),
       I(SUB_K, 2, 0, 0, 4), I(ADD_X, 1, 2), I(LDX_B, 0, 1, 0), I(EXIT)), 8, true, -EACCES,
       "R1 min value is negative, either use unsigned index or do a if (index >=0) check."},
  };
  const int fds[3] = {lock_fd, map_fd, map_fd};
  run_map_rows(t, cases, ARRAY_SIZE(cases), fds);
  fd_close_range((unsigned int)lock_fd, (unsigned int)lock_fd, 0);
  fd_close_range((unsigned int)map_fd, (unsigned int)map_fd, 0);
}

// A function that only a dead branch calls goes with the dead code, and so
// does its type record: the records left name the functions left.
void dead_function_records(struct ktest *t) {
  constexpr u8 JEQ_K = 0x15;
  // Three functions, starting at 0, 5 and 7. R1 is 0, so the jump at 1 skips the call at 2, which
  // would enter 5, and goes to the call at 3, which enters 7.
  const struct bpf_insn insns[] = {I(MOV_K, 1), I(JEQ_K, 1, 0, 1, 0), I(CALL, 0, 1, 0, 2), I(CALL, 0, 1, 0, 3),
                                   I(EXIT), I(MOV_K, 0, 0, 0, 1), I(EXIT), I(MOV_K, 0, 0, 0, 2), I(EXIT)};
  constexpr u32 N = ARRAY_SIZE(insns);
  auto *env = (struct verify_env *)vzalloc(sizeof(struct verify_env));
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(N), 0);
  KT_ASSERT_TRUE(t, env && prog);
  memcpy(prog->insnsi, insns, sizeof(insns));
  prog->len = N;
  env->prog = prog;
  env->has_bpf_cap = true;
  KT_ASSERT_EQ(t, split_subprograms(env), 0);
  // The split counts every call target, reachable or not, so the dead function is still listed
  // here.
  KT_ASSERT_EQ(t, env->subprog_count, 3u);
  // One record for each instruction, as rewrite_program looks them up by index.
  env->insn_meta = (struct insn_meta *)vzalloc(N * sizeof(struct insn_meta));
  prog->aux->func_info = (struct bpf_func_info *)kvcalloc(3, sizeof(struct bpf_func_info), GFP_KERNEL);
  KT_ASSERT_TRUE(t, env->insn_meta && prog->aux->func_info);
  prog->aux->func_info_cnt = 3;
  // Distinct ids 1, 2 and 3 make it possible to tell afterwards which record was dropped.
  for (u32 k = 0; k < 3; k++) prog->aux->func_info[k].type_id = k + 1;
  // The path: 0, 1, the call at 3 into the last function, and back.
  static const u32 path[] = {0, 1, 3, 4, 7, 8};
  // The path walk has not run, so its marks are set by hand; 2, 5 and 6 stay unseen and count as
  // dead.
  for (u32 i : path) env->insn_meta[i].seen = true;
  KT_ASSERT_EQ(t, rewrite_program(env, 0), 0);
  // The rewrite may have replaced the program, so the pointer is read again from the environment
  // before use.
  prog = env->prog;
  // Nine instructions lose the dead 2, 5 and 6, and the jump at 1, which then leads to the next
  // instruction, goes too. What remains is 0, 3, 4, 7 and 8, with the surviving callee starting at
  // 3.
  KT_EXPECT_EQ(t, prog->len, 5u);
  KT_EXPECT_EQ(t, env->subprog_count, 2u);
  KT_EXPECT_EQ(t, env->subprogs[1].start, 3u);
  KT_EXPECT_EQ(t, prog->aux->func_info_cnt, 2u);
  KT_EXPECT_EQ(t, prog->aux->func_info[0].type_id, 1u);
  // The record with id 2 is gone and id 3 has moved up, in step with the function list.
  KT_EXPECT_EQ(t, prog->aux->func_info[1].type_id, 3u);
  vfree(env->insn_meta);
  bpf_prog_free_memory(prog);
  vfree(env);
}

// The stack: a callee writing through its caller's stack pointer deepens
// the caller's frame; a variable-offset read may cover a spilled pointer
// for a loader that may see addresses; a bounded scalar spilled through
// the frame pointer is left to the precision walk, one spilled through
// another register is made precise at once.
void stack_rules(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  constexpr u8 ADD_K = 0x07, ADD_X = 0x0f, AND_K = 0x57;
  auto *text = &win.obj<char>(0);
  // R1 is the caller's fp-8 and the callee stores at R1 - 200, which is the caller's fp-208. The
  // expected "208+0" charges all of it to the caller and nothing to the callee.
  const struct bpf_insn caller_stack[] = {I(MOV_X, 1, 10), I(ADD_K, 1, 0, 0, -8), I(CALL, 0, 1, 0, 2), I(MOV_K),
                                          I(EXIT), I(ST_DW, 1, 0, -200, 0), I(MOV_K), I(EXIT)};
  memset(text, 0, LOG_BYTES);
  struct verify_attr attr = log_attr(4);
  KT_EXPECT_EQ(t, run(caller_stack, ARRAY_SIZE(caller_stack), true, &attr), 0);
  if (!has_line(text, "stack depth 208+0")) KT_FAIL(t, "caller's stack: no \"stack depth 208+0\" in:\n%s", text);
  // fp-8 holds the context pointer and fp-16 a zero. R2 is 0 or 8, so the 8-byte load at fp-16 +
  // R2 hits either slot. R0 is then overwritten, so the loaded value does not reach the exit.
  const struct bpf_insn var_read[] = {I(STX_DW, 10, 1, -8), I(ST_DW, 10, 0, -16, 0), I(LDX_W, 2, 1, 0),
                                      I(AND_K, 2, 0, 0, 8), I(MOV_X, 3, 10), I(ADD_K, 3, 0, 0, -16), I(ADD_X, 3, 2),
                                      I(LDX_DW, 0, 3, 0), I(MOV_K), I(EXIT)};
  memset(text, 0, LOG_BYTES);
  attr = log_attr(1);
  int got = run(var_read, ARRAY_SIZE(var_read), true, &attr);
  if (got) KT_FAIL(t, "variable read over a spilled pointer: %d:\n%s", got, text);
  // Both programs copy the frame pointer to R3 and differ only in the base register of the store,
  // so a difference in the log comes from that alone.
  static const struct {
    const char *name;
    u8 base;
    bool precise_now;
  } spills[] = {{"through the frame pointer", 10, false}, {"through a copy of it", 3, true}};
  for (const auto &c : spills) {
    const struct bpf_insn insns[] = {I(LDX_W, 2, 1, 0), I(AND_K, 2, 0, 0, 7), I(MOV_X, 3, 10),
                                     I(STX_DW, c.base, 2, -8), I(MOV_K), I(EXIT)};
    memset(text, 0, LOG_BYTES);
    attr = log_attr(2);
    KT_EXPECT_EQ(t, run(insns, ARRAY_SIZE(insns), true, &attr), 0);
    // The walk's log line gives registers as a bit mask, and 4 is bit 2, the spilled R2. Level 2
    // is needed for the line to be there.
    if (!!strstr(text, "regs=4 stack=0 before") != c.precise_now)
      KT_FAIL(t, "spill %s: precision walk %s:\n%s", c.name, c.precise_now ? "missing" : "run", text);
  }
}

// A helper reading a read-only buffer raises the buffer's high-water mark
// as a load does: the attachment compares it with the buffer it hands over.
bool rdonly_ctx_access(s32 off, int size, int kind, const struct bpf_prog *, struct ctx_access_info *info) {
  info->ctx_field_size = 4;
  // A word loaded from offset 0 is typed as the address of a read-only buffer that may be null, so
  // the programs below must test it before use.
  info->reg_type = REG_RDONLY_BUF_OR_NULL;
  return off == 0 && size == 4 && kind == ACCESS_READ;
}
// Differs from test_ops only in the context check; the helpers and the conversion are shared.
const struct bpf_verifier_ops rdonly_ops = {test_func_proto, nullptr, rdonly_ctx_access, nullptr, test_ctx_convert};

// verify_program is called directly because run() is tied to test_ops and would not let the mark
// be read for a program it frees.
void buffer_high_water(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR, LOG_BYTES / 4096);
  if (!win) return;
  constexpr u8 JEQ_K = 0x15;
  // The mark is the end of the furthest access. The load reads 4 bytes at offset 8, so 12; the
  // helper gets the buffer with size 16, so 16. In the second program R3 and R4 describe an empty
  // second buffer, and the null check jumps over the call.
  static const struct {
    const char *name;
    struct bpf_insn insns[10];
    u32 n;
    u32 want;
  } cases[] = {
      {"load", PROG(I(LDX_W, 2, 1, 0), I(JEQ_K, 2, 0, 1, 0), I(LDX_W, 0, 2, 8), I(MOV_K), I(EXIT)), 5, 12},
      {"helper", PROG(I(LDX_W, 2, 1, 0), I(JEQ_K, 2, 0, 6, 0), I(MOV_X, 1, 2), I(MOV_K, 2, 0, 0, 16), I(MOV_K, 3),
                      I(MOV_K, 4), I(MOV_K, 5), I(CALL, 0, 0, 0, 28), I(MOV_K), I(EXIT)), 10, 16},
  };
  for (const auto &c : cases) {
    struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(c.n), 0);
    KT_ASSERT_TRUE(t, prog != nullptr);
    prog->len = c.n;
    memcpy(prog->insnsi, c.insns, c.n * sizeof(struct bpf_insn));
    memset(&win.obj<char>(0), 0, LOG_BYTES);
    struct verify_attr attr = log_attr(1);
    int got = verify_program(&prog, &attr, &rdonly_ops);
    // The mark is compared only for an accepted program, since a refused one may have stopped
    // before the access.
    if (got) KT_FAIL(t, "%s: verdict %d:\n%s", c.name, got, &win.obj<char>(0));
    else if (prog->aux->max_rdonly_access != c.want)
      KT_FAIL(t, "%s: high-water mark %u, want %u", c.name, prog->aux->max_rdonly_access, c.want);
    bpf_prog_free_memory(prog);
  }
}

// The order is meaningful in one respect: value_lock_and_sign follows cases that create many maps,
// and lifts the memory limit because their charges may still be outstanding.
const struct ktest_case cases[] = {
    KTEST_CASE(corpus),
    KTEST_CASE(map_value_corpus),
    KTEST_CASE(pointer_arith_corpus),
    KTEST_CASE(branch_corpus),
    KTEST_CASE(helper_corpus),
    KTEST_CASE(moved_pointer_keeps_its_object),
    KTEST_CASE(tail_call_key_over_paths),
    KTEST_CASE(rewrites),
    KTEST_CASE(division_by_zero_runs),
    KTEST_CASE(rewrite_limits),
    KTEST_CASE(frames_through_the_driver),
    KTEST_CASE(combined_stack),
    KTEST_CASE(log_rules),
    KTEST_CASE(map_references),
    KTEST_CASE(log_writer_for_modules),
    KTEST_CASE(value_lock_and_sign),
    KTEST_CASE(dead_function_records),
    KTEST_CASE(stack_rules),
    KTEST_CASE(buffer_high_water),
};

} // namespace

// Registers the table above under the suite name bpf_verifier.
KTEST_SUITE(bpf_verifier, cases);
