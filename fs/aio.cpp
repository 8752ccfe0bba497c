// Asynchronous I/O contexts, in their smallest form until asynchronous I/O exists.
#include "nolvo/file.h"

// Smallest form: no address space can own an asynchronous I/O context yet, so there is nothing to end.
void aio_contexts_exit(struct mm_struct *mm) { (void)mm; }
