// The verifier log: lines formatted into a bounded line buffer and copied
// to the loader's buffer one by one; a full buffer or a failed copy is
// remembered and decides the load's result at the end.
#include "nolvo/bpf_verifier.h"
#include "nolvo/btf.h"
#include "nolvo/export.h"
#include "nolvo/printk.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

bool log_needed(const struct verify_log *log) {
  if (!log || !log->level) return false;
  if (log->level == LOG_LEVEL_KERNEL) return true;
  return log->user_buf && log->used < log->size - 1;
}

void log_vprint(struct verify_log *log, const char *fmt, va_list args) {
  int len = vsnprintf(log->line_buf, sizeof(log->line_buf), fmt, args);
  if (len >= (int)sizeof(log->line_buf) - 1) pr_warn_once("verifier log line truncated - local buffer too short\n");
  u32 n = len < 0 ? 0 : (u32)len;
  if (n > sizeof(log->line_buf) - 1) n = sizeof(log->line_buf) - 1;
  if (log->level == LOG_LEVEL_KERNEL) {
    log->line_buf[n] = 0;
    pr_err("BPF:%s\n", log->line_buf);
    return;
  }
  u32 room = log->size - log->used - 1;
  if (n > room) n = room;
  log->line_buf[n] = 0;
  if (_copy_to_user(log->user_buf + log->used, log->line_buf, n + 1))
    log->user_buf = nullptr;
  else
    log->used += n;
}

int log_result(const struct verify_log *log) {
  if (!log->level) return 0;
  if (log->used >= log->size - 1) return log->user_buf ? -ENOSPC : -EFAULT;
  return log->user_buf ? 0 : -EFAULT;
}

void log_cut(struct verify_log *log, u32 pos) {
  if (!log_needed(log) || log->level == LOG_LEVEL_KERNEL) return;
  log->used = pos;
  char zero = 0;
  if (_copy_to_user(log->user_buf + pos, &zero, 1)) log->user_buf = nullptr;
}

void verbose(struct verify_env *env, const char *fmt, ...) {
  if (!log_needed(&env->log)) return;
  va_list ap;
  va_start(ap, fmt);
  log_vprint(&env->log, fmt, ap);
  va_end(ap);
}

void bpf_verifier_log_write(struct verify_env *env, const char *fmt, ...) {
  if (!log_needed(&env->log)) return;
  va_list ap;
  va_start(ap, fmt);
  log_vprint(&env->log, fmt, ap);
  va_end(ap);
}
EXPORT_SYMBOL_GPL(bpf_verifier_log_write);

void log_print(struct verify_log *log, const char *fmt, ...) {
  if (!log_needed(log)) return;
  va_list ap;
  va_start(ap, fmt);
  log_vprint(log, fmt, ap);
  va_end(ap);
}

// The source line of an instruction, from the program's BTF strings (line
// records come only with a BTF object).
void verbose_linfo(struct verify_env *env, u32 insn, const char *prefix_fmt, ...) {
  struct bpf_prog_aux *aux = env->prog->aux;
  if (!log_needed(&env->log) || !aux->nr_linfo || insn >= env->prog->len) return;
  const struct bpf_line_info *line = nullptr;
  for (u32 lo = 0, hi = aux->nr_linfo; lo < hi;) {
    u32 mid = lo + (hi - lo) / 2;
    if (aux->linfo[mid].insn_off <= insn) {
      line = &aux->linfo[mid];
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (!line || line == env->last_line) return;
  if (prefix_fmt) {
    va_list ap;
    va_start(ap, prefix_fmt);
    log_vprint(&env->log, prefix_fmt, ap);
    va_end(ap);
  }
  const char *text = aux->btf ? btf_string_at(aux->btf, line->line_off) : nullptr;
  if (!text) text = "";
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f') text++;
  verbose(env, "%s\n", text);
  env->last_line = line;
}

// A program loaded for a target program (an extension, a tracing program)
// reaches the packet as the target's type would.
bool may_access_packet(struct verify_env *env, const struct helper_proto *meta, bool write) {
  const struct bpf_prog *target = env->prog->aux->dst_prog;
  switch (target ? target->type : env->prog->type) {
  case 10: case 11: case 19: case 21: case 22: case 8:
    if (write) return false;
    [[fallthrough]];
  case 3: case 4: case 6: case 12: case 14: case 16:
    if (meta) return meta->pkt_access;
    env->writes_packet = true;
    return true;
  case 25:
    if (write) env->writes_packet = true;
    return true;
  default:
    return false;
  }
}
