// Socket-level control messages: writing them into a receive (`put_cmsg`),
// and the credentials and open files a local socket carries with its data
// (parsed on send by `__scm_send`, installed on receive by `scm_detach_fds`).
#pragma once

#include "nolvo/types.h"

struct file;
struct pid;
struct socket;
struct sock_msg;
struct user_struct;

// A control message header (user ABI): the length counts the header.
struct cmsg_header {
  u32 len;
  int level;
  int type;
};
static_assert(sizeof(struct cmsg_header) == 12, "user ABI record");

inline constexpr int SCM_RIGHTS = 1;
inline constexpr int SCM_CREDENTIALS = 2;
// Descriptors one list may carry.
inline constexpr int SCM_MAX_FD = 253;

constexpr size_t cmsg_align(size_t n) { return (n + 3) & ~(size_t)3; }

// The credentials value of a control message (user ABI).
struct ucred_value {
  int pid;
  u32 uid;
  u32 gid;
};
static_assert(sizeof(struct ucred_value) == 12, "user ABI record");

// Open files passed in one message.
struct passed_file_list {
  u16 count;
  u16 max;
  struct user_struct *user;      // the sending user, referenced once a message was taken
  struct file *files[SCM_MAX_FD];
};

// What one send or receive carries besides its data.
struct scm_record {
  struct pid *pid;               // referenced
  struct passed_file_list *fp;
  struct ucred_value creds;      // uid and gid as kernel ids
};

// Writes one control message into a receive: 0 or -EFAULT; a short
// control buffer sets MSG_CTRUNC instead of failing.
int put_cmsg(struct sock_msg *msg, int level, int type, int len, const void *data);
// Parses the socket-level credentials and files of a send into the record.
int __scm_send(struct socket *sock, struct sock_msg *msg, struct scm_record *scm);
void __scm_destroy(struct scm_record *scm);
// Installs the record's files as new descriptors in an SCM_RIGHTS message
// and releases those that did not fit.
void scm_detach_fds(struct sock_msg *msg, struct scm_record *scm);
// A copy with its own file references, or null (none, or no memory).
struct passed_file_list *scm_fp_dup(const struct passed_file_list *fpl);

// The record starts with the sender's thread group and real ids; then the
// control messages (if any) are parsed.
int scm_send(struct socket *sock, struct sock_msg *msg, struct scm_record *scm, bool force_creds);
// Delivers credentials (when the socket passes them) and files, then
// destroys the record.  Without a control buffer MSG_CTRUNC says what was lost.
void scm_recv(struct socket *sock, struct sock_msg *msg, struct scm_record *scm, unsigned int flags);
// Drops the pid reference and releases the files.
void scm_destroy(struct scm_record *scm);
