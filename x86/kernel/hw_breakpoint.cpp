// Hardware breakpoints, smallest form: the per-CPU DR7 copy; no breakpoint is ever set yet.
unsigned long cpu_dr7;
