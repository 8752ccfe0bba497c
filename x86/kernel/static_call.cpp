// Static-call trampolines: rewritten as a jump to the new function, or as a
// return when there is none, under the kernel-text lock.  Call sites are
// not patched (there are no inline static calls here).
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/export.h"
#include "nolvo/mutex.h"
#include "nolvo/x86/alternative.h"

void arch_static_call_transform(void *site, void *tramp, void *func, bool tail) {
  (void)site;
  (void)tail;
  mutex_lock(&kernel_text_lock);
  if (tramp) {
    u8 op = *(const u8 *)tramp;
    WARN_ONCE(op != 0xe9 && op != 0xc3, "unexpected static_call insn opcode 0x%x at %pS\n", op, tramp);
    static_call_rewrite(tramp, func ? STATIC_CALL_JMP : STATIC_CALL_RET, func, false);
  }
  mutex_unlock(&kernel_text_lock);
}
EXPORT_SYMBOL(arch_static_call_transform);

// A trampoline carries the bytes 0x0f 0xb9 0xcc at its offset 5; a return
// destination (the return thunk, or a plain return) turns it into a return.
extern "C" void __x86_return_thunk(void);
bool static_call_trampoline_fixup(void *tramp, u8 op, void *dest) {
  static const u8 mark[3] = {0x0f, 0xb9, 0xcc};
  if (memcmp((const u8 *)tramp + 5, mark, 3)) return false;
  mutex_lock(&kernel_text_lock);
  if (dest == (void *)__x86_return_thunk || op == 0xc3) static_call_rewrite(tramp, STATIC_CALL_RET, nullptr, false);
  mutex_unlock(&kernel_text_lock);
  return true;
}
