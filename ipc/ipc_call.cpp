// The multiplexed System V call: one slot reaching every semaphore,
// message and shared-memory operation, with the old layouts selected by
// the command's version bit and the old 32-bit time-out.
#include "nolvo/kernel.h"
#include "nolvo/time.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "util.h"

// Unpacks six register arguments and routes them by the low 16 bits of the first to one semaphore,
// message or shared-memory helper. The high 16 bits are a version that changes only receive and
// attach. Arguments that are themselves user pointers to small records are copied in here, so the
// helpers get plain values. A helper's result is returned as it stands, except for an attach,
// which stores the address in user memory and returns 0.
enum ipc_call_op : unsigned int {
  IPC_CALL_SEMOP = 1,
  IPC_CALL_SEMGET = 2,
  IPC_CALL_SEMCTL = 3,
  IPC_CALL_SEMTIMEDOP = 4,
  IPC_CALL_MSGSND = 11,
  IPC_CALL_MSGRCV = 12,
  IPC_CALL_MSGGET = 13,
  IPC_CALL_MSGCTL = 14,
  IPC_CALL_SHMAT = 21,
  IPC_CALL_SHMDT = 22,
  IPC_CALL_SHMGET = 23,
  IPC_CALL_SHMCTL = 24,
};

// The old receive's record: the buffer and the type.
struct ipc_msgrcv_args {
  // A 32-bit user pointer to the message buffer, widened again before use.
  u32 msgp;
  s32 msgtyp;
};
static_assert(sizeof(ipc_msgrcv_args) == 8);

// call, first, second, third, pointer, fifth.
extern "C" long sys_ipc(struct saved_regs *regs) {
  unsigned int call = (unsigned int)regs->bx;
  int first = (int)regs->cx;
  unsigned long second = regs->dx;
  unsigned long third = regs->si;
  void __user *ptr = (void __user *)regs->di;
  long fifth = (long)regs->bp;
  // For example, 0x1000C gives version 1 and operation 12, a receive.
  unsigned int version = call >> 16;
  switch (call & 0xffff) {
  case IPC_CALL_SEMOP: return sem_timed_op(first, ptr, (unsigned int)second, nullptr);
  case IPC_CALL_SEMTIMEDOP: {
    struct sec_nsec64 ts;
    // A null time-out skips the copy and makes the call a plain semaphore operation.
    if (fifth && get_old_timespec32(&ts, (const struct old_timespec32 __user *)fifth)) return -EFAULT;
    return sem_timed_op(first, ptr, (unsigned int)second, fifth ? &ts : nullptr);
  }
  case IPC_CALL_SEMGET: return sem_get(first, (int)second, (int)third);
  case IPC_CALL_SEMCTL: {
    // The control argument is passed by reference: ptr leads to a 32-bit word that holds it.
    if (!ptr) return -EINVAL;
    u32 arg;
    if (_copy_from_user(&arg, ptr, sizeof(arg))) return -EFAULT;
    return sem_control_old(first, (int)second, (int)third, arg);
  }
  case IPC_CALL_MSGSND: return msg_send_call(first, ptr, (size_t)second, (int)third);
  case IPC_CALL_MSGRCV:
    // Version 0 packs buffer and type into the record at ptr; later versions pass ptr and fifth
    // directly.
    if (version == 0) {
      if (!ptr) return -EINVAL;
      struct ipc_msgrcv_args args;
      if (_copy_from_user(&args, ptr, sizeof(args))) return -EFAULT;
      return msg_receive_call(first, (void __user *)(unsigned long)args.msgp, (size_t)second, args.msgtyp,
                              (int)third);
    }
    return msg_receive_call(first, ptr, (size_t)second, fifth, (int)third);
  case IPC_CALL_MSGGET: return msg_get(first, (int)second);
  case IPC_CALL_MSGCTL: return msg_control_old(first, (int)second, ptr);
  case IPC_CALL_SHMAT: {
    if (version == 1) return -EINVAL;
    unsigned long addr = 0;
    long err = shm_attach(first, ptr, (int)second, &addr, 4096);
    if (err) return err;
    // The address goes out through third as 32 bits, so the return value can be purely an error
    // code.
    u32 out = (u32)addr;
    return _copy_to_user((void __user *)third, &out, sizeof(out)) ? -EFAULT : 0;
  }
  case IPC_CALL_SHMDT: return shm_detach(ptr);
  case IPC_CALL_SHMGET: return shm_get(first, (size_t)second, (int)third);
  case IPC_CALL_SHMCTL: return shm_control_old(first, (int)second, ptr);
  default: return -ENOSYS;
  }
}
