// NMI handlers in four classes and the default dispatch of vector 2.
#pragma once

#include "nolvo/types.h"

// Keeps interrupt handlers in linked lists by class: callers register an nmi_action, and dispatch
// takes a class and the saved registers, which each handler also receives.
struct saved_regs;

enum nmi_class : unsigned int { NMI_LOCAL = 0, NMI_UNKNOWN = 1, NMI_SERR = 2, NMI_IO_CHECK = 3, NMI_CLASSES = 4 };

typedef int (*nmi_handler_t)(unsigned int cls, struct saved_regs *regs);

enum : unsigned long { NMI_FLAG_FIRST = 1 };  // insert at the head of the class

struct nmi_action {
  // The link is inside the caller's object, so an action must stay allocated while registered and
  // can sit in only one class list at a time.
  struct nmi_action *next;
  nmi_handler_t handler;
  u64 max_duration;  // ns
  unsigned long flags;
  const char *name;
};

struct nmi_stats {
  u32 normal;
  u32 unknown;
  u32 external;
  u32 swallow;
};

extern struct nmi_stats nmi_stats;
extern u64 nmi_longest_ns;
extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;

int __register_nmi_handler(unsigned int cls, struct nmi_action *action);
void unregister_nmi_handler(unsigned int cls, const char *name);
void local_touch_nmi(void);
int nmi_dispatch_class(unsigned int cls, struct saved_regs *regs);
void nmi_default_handler(struct saved_regs *regs);
extern "C" void nmi_entry_body(struct saved_regs *regs, unsigned long error_code);
