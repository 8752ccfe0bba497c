// The out-of-memory path of a user page fault, smallest form: there is no OOM killer yet; the fault is retried on return.
void oom_from_page_fault(void) {}
