// Event-poll sets, as the other subsystems see them.
#pragma once

struct file;

// The file registered in the event-poll set `ep` under the target
// descriptor and offset, with a reference, or ERR_PTR(-ENOENT).
struct file *epoll_target_file_get(struct file *ep, int tfd, unsigned long toff);
