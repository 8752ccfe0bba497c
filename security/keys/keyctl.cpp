// The key system calls: add-key, request-key and the key-control commands.
#include "internal.h"
#include "nolvo/bitops.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/mm_util.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "nolvo/user_namespace.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/ptrace.h"

// Serves three system calls by unpacking saved registers, copying strings and payloads in from
// user space, turning serial numbers into referenced keys and passing the work to the key, keyring
// and credential code. A typical command looks a key up with the permission it needs, acts on it
// and drops the reference the lookup took. Results are serials, sizes or zero, and failures are
// negative error numbers. The instantiate and reject commands depend on earlier state: the
// caller's credentials must already carry an authorisation key, and success takes it away again.
// Payload copies are wiped as they are freed, since they may hold secrets.
#define KEY_MAX_DESC_SIZE 4096
// One byte short of 1 MiB, so a payload of 1048576 bytes is refused. Add-key and both instantiate
// commands share this limit; the update command has a smaller one of its own.
#define KEY_MAX_PAYLOAD 1048575
#define KEYCTL_CAPS0 0xe1
#define KEYCTL_CAPS1 0x03

// ---- copying arguments ---------------------------------------------------------------------------

static int key_get_type_from_user(char *type, const char __user *_type, unsigned len) {
  // strncpy_from_user gives the string length without its NUL, or len when no NUL was found within
  // len bytes, or a negative error.
  long ret = strncpy_from_user(type, _type, len);
  if (ret < 0) return (int)ret;
  // With the 32-byte buffers of the callers, a 31-character name returns 31 and passes, while a
  // longer one returns 32 and is refused rather than cut short, which could make it match a
  // different type. An empty name is refused too.
  if (ret == 0 || ret >= (long)len) return -EINVAL;
  // The dot test comes before the type lookup, so a caller gets -EPERM for such a name whether or
  // not a type is registered under it.
  if (type[0] == '.') return -EPERM;
  type[len - 1] = '\0';
  return 0;
}

// A NUL-terminated copy of at most 4095 characters, or an error pointer.
static char *copy_user_string(const char __user *s) {
  char *p = strndup_user(s, KEY_MAX_DESC_SIZE);
  if (IS_ERR(p) && PTR_ERR(p) == -EINVAL) return (char *)ERR_PTR(-EINVAL);
  return p;
}

// The caller must bound plen first and must later free the result with kvfree_sensitive and the
// same plen. Failure comes back as an error pointer and not as null, so test it with IS_ERR.
static void *copy_payload(const void __user *_payload, size_t plen) {
  void *payload = kvmalloc(plen, GFP_KERNEL);
  if (!payload) return ERR_PTR(-ENOMEM);
  if (_copy_from_user(payload, _payload, plen)) {
    // A failed copy may already have brought in part of the payload, so the buffer is wiped here
    // as well.
    kvfree_sensitive(payload, plen);
    return ERR_PTR(-EFAULT);
  }
  return payload;
}

// ---- add-key and request-key ---------------------------------------------------------------------

static long do_add_key(const char __user *_type, const char __user *_description, const void __user *_payload,
                       size_t plen, s32 ringid) {
  char type[32], *description = nullptr;
  void *payload = nullptr;
  long ret;
  // Checked before anything is copied, so that the length from user space cannot ask for an
  // arbitrarily large allocation.
  if (plen > KEY_MAX_PAYLOAD) return -EINVAL;
  ret = key_get_type_from_user(type, _type, sizeof(type));
  if (ret < 0) return ret;
  if (_description) {
    description = copy_user_string(_description);
    if (IS_ERR(description)) return PTR_ERR(description);
    // An empty description is treated like a missing one: key_create_or_update receives null in
    // both cases.
    if (!*description) {
      kfree(description);
      description = nullptr;
    } else if (description[0] == '.' && strncmp(type, "keyring", 7) == 0) {
      // Callers may not add keyrings with dotted names. The comparison covers 7 characters, so a
      // type name that merely begins with "keyring" falls under the same rule. The description is
      // already allocated, hence the jump to the cleanup.
      ret = -EPERM;
      goto error;
    }
  }
  if (plen) {
    payload = copy_payload(_payload, plen);
    if (IS_ERR(payload)) {
      ret = PTR_ERR(payload);
      // Reset to null, because the cleanup would otherwise pass an error pointer to
      // kvfree_sensitive.
      payload = nullptr;
      goto error;
    }
  }
  {
    // The user copies are complete before the keyring is looked up, so a bad pointer or a failed
    // allocation ends the call with no key reference to drop.
    struct key *keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref)) {
      ret = PTR_ERR(keyring_ref);
      goto error;
    }
    struct key *key_ref = key_create_or_update(keyring_ref, type, description, payload, plen, KEY_PERM_UNDEF, 0);
    if (!IS_ERR(key_ref)) {
      // The serial must be read before key_ref_put, because the key may be gone once the reference
      // is dropped.
      ret = key_ref_to_ptr(key_ref)->serial;
      key_ref_put(key_ref);
    } else {
      ret = PTR_ERR(key_ref);
    }
    key_ref_put(keyring_ref);
  }
error:
  if (payload) kvfree_sensitive(payload, plen);
  kfree(description);
  return ret;
}

extern "C" long sys_add_key(struct saved_regs *regs) {
  // The five arguments arrive in bx, cx, dx, si and di, in that order. The ring id is cast to a
  // signed 32-bit number so that the negative special ids keep their sign.
  return do_add_key((const char *)regs->bx, (const char *)regs->cx, (const void *)regs->dx, regs->si, (s32)regs->di);
}

static long do_request_key(const char __user *_type, const char __user *_description,
                           const char __user *_callout_info, s32 destringid) {
  char type[32], *description, *callout_info = nullptr;
  size_t callout_len = 0;
  struct key *dest_ref = nullptr, *key;
  struct key_type *ktype;
  long ret = key_get_type_from_user(type, _type, sizeof(type));
  if (ret < 0) return ret;
  description = copy_user_string(_description);
  if (IS_ERR(description)) return PTR_ERR(description);
  // Missing callout info and an empty string stay distinct: the first passes on a null pointer,
  // the second a valid pointer, both with length 0.
  if (_callout_info) {
    callout_info = copy_user_string(_callout_info);
    if (IS_ERR(callout_info)) {
      ret = PTR_ERR(callout_info);
      callout_info = nullptr;
      goto error;
    }
    callout_len = strlen(callout_info);
  }
  // A destination id of 0 means that the caller names no keyring; dest_ref then stays null.
  if (destringid) {
    dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(dest_ref)) {
      ret = PTR_ERR(dest_ref);
      dest_ref = nullptr;
      goto error;
    }
  }
  ktype = key_type_find(type);
  if (IS_ERR(ktype)) {
    ret = PTR_ERR(ktype);
    goto error;
  }
  // The type found above must stay held until the request has finished, so its release comes after
  // the wait below.
  key = key_request_and_link(ktype, description, nullptr, callout_info, callout_len, nullptr,
                             key_ref_to_ptr(dest_ref), 0);
  if (IS_ERR(key)) {
    ret = PTR_ERR(key);
  } else {
    // The key may still be under construction by someone else. The serial is returned only if the
    // wait succeeds; otherwise the error from the wait takes its place and the reference to the
    // key is still dropped.
    ret = wait_for_key_construction(key, true);
    if (ret == 0) ret = key->serial;
    key_put(key);
  }
  // The earlier failures jump past this line because they hold no type.
  key_type_release(ktype);
error:
  key_ref_put(dest_ref);
  kfree(callout_info);
  kfree(description);
  return ret;
}

extern "C" long sys_request_key(struct saved_regs *regs) {
  return do_request_key((const char *)regs->bx, (const char *)regs->cx, (const char *)regs->dx, (s32)regs->si);
}

// ---- commands ----------------------------------------------------------------------------------

static long keyctl_get_keyring_id(s32 id, int create) {
  // The result is the real serial behind an id, which is how a caller resolves a special keyring
  // id. The reference is dropped before returning, so the serial by itself does not keep the
  // keyring alive.
  struct key *key_ref = lookup_user_key(id, create ? (unsigned)KEY_LOOKUP_CREATE : 0u, KEY_NEED_SEARCH);
  if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
  long ret = key_ref_to_ptr(key_ref)->serial;
  key_ref_put(key_ref);
  return ret;
}

static long keyctl_join_session_keyring(const char __user *_name) {
  char *name = nullptr;
  if (_name) {
    name = copy_user_string(_name);
    if (IS_ERR(name)) return PTR_ERR(name);
    if (name[0] == '.') {
      kfree(name);
      return -EPERM;
    }
  }
  // A null name is passed on as it is. The copy is freed right after the call, so
  // session_keyring_join must not keep the pointer.
  long ret = session_keyring_join(name);
  kfree(name);
  return ret;
}

static long keyctl_update_key(s32 id, const void __user *_payload, size_t plen) {
  void *payload = nullptr;
  // Much lower than the add-key limit: a key added with 5000 bytes cannot be given another 5000
  // bytes through this command.
  if (plen > 4096) return -EINVAL;
  if (plen) {
    payload = copy_payload(_payload, plen);
    if (IS_ERR(payload)) return PTR_ERR(payload);
  }
  long ret;
  struct key *key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
  if (IS_ERR(key_ref)) {
    ret = PTR_ERR(key_ref);
  } else {
    ret = key_update(key_ref, payload, plen);
    key_ref_put(key_ref);
  }
  if (payload) kvfree_sensitive(payload, plen);
  return ret;
}

static long keyctl_revoke_key(s32 id) {
  struct key *key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
  // Either write permission or permission to set attributes is enough to revoke. The second
  // attempt is made for -EACCES alone; an error such as a missing key is returned at once.
  if (IS_ERR(key_ref) && PTR_ERR(key_ref) == -EACCES) key_ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
  if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
  struct key *key = key_ref_to_ptr(key_ref);
  long ret = 0;
  // KEEP protects a key from being revoked here, and likewise from the invalidate, clear and
  // set-timeout commands.
  if (key_test_flag(key, KEY_FLAG_KEEP)) ret = -EPERM;
  else key_revoke(key);
  key_ref_put(key_ref);
  return ret;
}

// An ordinary caller needs search permission. When that lookup fails, an administrator gets a
// second one with KEY_SYSADMIN_OVERRIDE, which counts only if the key is marked ROOT_CAN_INVAL. If
// the second route fails as well, the error from the first is returned.
static long keyctl_invalidate_key(s32 id) {
  struct key *key_ref = lookup_user_key(id, 0, KEY_NEED_SEARCH);
  if (IS_ERR(key_ref)) {
    long ret = PTR_ERR(key_ref);
    if (!capable(CAP_SYS_ADMIN)) return ret;
    struct key *again = lookup_user_key(id, 0, KEY_SYSADMIN_OVERRIDE);
    if (IS_ERR(again)) return ret;
    if (!key_test_flag(key_ref_to_ptr(again), KEY_FLAG_ROOT_CAN_INVAL)) {
      // The override lookup succeeded and took a reference, which has to be dropped before giving
      // up.
      key_ref_put(again);
      return ret;
    }
    key_ref = again;
  }
  struct key *key = key_ref_to_ptr(key_ref);
  long ret = 0;
  if (key_test_flag(key, KEY_FLAG_KEEP)) ret = -EPERM;
  else key_invalidate(key);
  key_ref_put(key_ref);
  return ret;
}

// Follows the same two-step pattern as keyctl_invalidate_key, but starts from write permission and
// lets an administrator through on ROOT_CAN_CLEAR. A key that is not a keyring gets as far as
// keyring_clear, which answers -ENOTDIR.
static long keyctl_keyring_clear(s32 ringid) {
  struct key *keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
  if (IS_ERR(keyring_ref)) {
    long ret = PTR_ERR(keyring_ref);
    if (!capable(CAP_SYS_ADMIN)) return ret;
    struct key *again = lookup_user_key(ringid, 0, KEY_SYSADMIN_OVERRIDE);
    if (IS_ERR(again)) return ret;
    if (!key_test_flag(key_ref_to_ptr(again), KEY_FLAG_ROOT_CAN_CLEAR)) {
      key_ref_put(again);
      return ret;
    }
    keyring_ref = again;
  }
  struct key *keyring = key_ref_to_ptr(keyring_ref);
  long ret = key_test_flag(keyring, KEY_FLAG_KEEP) ? -EPERM : keyring_clear(keyring);
  key_ref_put(keyring_ref);
  return ret;
}

// Write permission on the keyring and link permission on the key are separate demands, so both
// lookups must succeed. The link takes a reference of its own in keyring_link_commit, which is why
// both lookup references can be dropped here.
static long keyctl_keyring_link(s32 id, s32 ringid) {
  struct key *keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
  if (IS_ERR(keyring_ref)) return PTR_ERR(keyring_ref);
  long ret;
  struct key *key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
  if (IS_ERR(key_ref)) {
    ret = PTR_ERR(key_ref);
  } else {
    ret = key_link(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
    key_ref_put(key_ref);
  }
  key_ref_put(keyring_ref);
  return ret;
}

static long keyctl_keyring_unlink(s32 id, s32 ringid) {
  struct key *keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_WRITE);
  if (IS_ERR(keyring_ref)) return PTR_ERR(keyring_ref);
  long ret;
  struct key *key_ref = lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_NEED_UNLINK);
  if (IS_ERR(key_ref)) {
    ret = PTR_ERR(key_ref);
  } else {
    struct key *keyring = key_ref_to_ptr(keyring_ref), *key = key_ref_to_ptr(key_ref);
    // Refused only when keyring and key both carry KEEP. A KEEP key can still be taken out of an
    // ordinary keyring, and an ordinary key out of a KEEP keyring.
    if (key_test_flag(keyring, KEY_FLAG_KEEP) && key_test_flag(key, KEY_FLAG_KEEP)) ret = -EPERM;
    else ret = key_unlink(keyring, key);
    key_ref_put(key_ref);
  }
  key_ref_put(keyring_ref);
  return ret;
}

static long keyctl_keyring_move(s32 id, s32 from_ringid, s32 to_ringid, unsigned flags) {
  // Unknown flag bits are refused before any lookup, so there is nothing to undo.
  if (flags & ~KEYCTL_MOVE_EXCL) return -EINVAL;
  struct key *key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
  if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
  long ret;
  struct key *from_ref = lookup_user_key(from_ringid, 0, KEY_NEED_WRITE);
  if (IS_ERR(from_ref)) {
    ret = PTR_ERR(from_ref);
    goto out;
  }
  {
    struct key *to_ref = lookup_user_key(to_ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(to_ref)) {
      ret = PTR_ERR(to_ref);
    } else {
      // Three references are held at this point: the key, the source and the destination. They are
      // dropped in the reverse of the order they were taken.
      ret = key_move(key_ref_to_ptr(key_ref), key_ref_to_ptr(from_ref), key_ref_to_ptr(to_ref), flags);
      key_ref_put(to_ref);
    }
    key_ref_put(from_ref);
  }
out:
  key_ref_put(key_ref);
  return ret;
}

// Tries the normal permission and falls back only on -EACCES. If the caller has an authorisation
// key for this id, the lookup is repeated with the override, so a process that is building a key
// can reach it without ordinary permission. The pass_search_error argument selects what a caller
// without such a key sees: the error from key_auth_find, or plain -EACCES.
static struct key *lookup_with_authtoken_override(s32 id, unsigned lflags, enum key_need_perm need,
                                                  bool pass_search_error) {
  struct key *key_ref = lookup_user_key(id, lflags, need);
  if (!IS_ERR(key_ref) || PTR_ERR(key_ref) != -EACCES) return key_ref;
  struct key *instkey = key_auth_find(id);
  if (IS_ERR(instkey)) return pass_search_error ? instkey : (struct key *)ERR_PTR(-EACCES);
  // The authorisation key only serves as proof, so its reference is dropped before the second
  // lookup.
  key_put(instkey);
  return lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_AUTHTOKEN_OVERRIDE);
}

static long keyctl_describe_key(s32 id, char __user *buffer, size_t buflen) {
  struct key *key_ref = lookup_with_authtoken_override(id, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW, false);
  if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
  struct key *key = key_ref_to_ptr(key_ref);
  struct user_namespace *ns = current_user_ns();
  // Builds the text before the description. A key of type user, owned by 0 and 0 with permissions
  // 3f010000, gives "user;0;0;3f010000;", which is 18 characters. With the description "foo" and
  // the NUL the result is 18 + 3 + 1 = 22.
  char *info = (char *)kasprintf(GFP_KERNEL, "%s;%d;%d;%08x;", key->index.type->name,
                                 (int)from_kuid_munged(ns, key->uid), (int)from_kgid_munged(ns, key->gid), key->perm);
  long ret = -ENOMEM;
  if (info) {
    size_t infolen = strlen(info), desclen = strlen(key->index.description);
    ret = (long)(infolen + desclen + 1);
    // A buffer that is too small is left untouched, yet the full size is still returned, so the
    // caller can allocate that much and ask again.
    if (buffer && buflen >= (size_t)ret) {
      if (_copy_to_user(buffer, info, infolen) || _copy_to_user(buffer + infolen, key->index.description, desclen + 1))
        ret = -EFAULT;
    }
    kfree(info);
  }
  key_ref_put(key_ref);
  return ret;
}

static long keyctl_keyring_search(s32 ringid, const char __user *_type, const char __user *_description,
                                  s32 destringid) {
  char type[32];
  long ret = key_get_type_from_user(type, _type, sizeof(type));
  if (ret < 0) return ret;
  char *description = copy_user_string(_description);
  if (IS_ERR(description)) return PTR_ERR(description);
  struct key *keyring_ref = nullptr, *dest_ref = nullptr, *key_ref;
  struct key_type *ktype;
  keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_SEARCH);
  if (IS_ERR(keyring_ref)) {
    ret = PTR_ERR(keyring_ref);
    keyring_ref = nullptr;
    goto out;
  }
  if (destringid) {
    dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(dest_ref)) {
      ret = PTR_ERR(dest_ref);
      dest_ref = nullptr;
      goto out;
    }
  }
  ktype = key_type_find(type);
  if (IS_ERR(ktype)) {
    ret = PTR_ERR(ktype);
    goto out;
  }
  key_ref = keyring_search(keyring_ref, ktype, description, true);
  if (IS_ERR(key_ref)) {
    // -EAGAIN is the preset result in keyring_search_rcu and means that no key was found; user
    // space sees it as -ENOKEY. Other errors, such as those for a revoked or expired key, pass
    // through unchanged.
    ret = PTR_ERR(key_ref) == -EAGAIN ? -ENOKEY : PTR_ERR(key_ref);
  } else {
    ret = 0;
    if (dest_ref) {
      // The search established search permission on the key. Linking it into another keyring needs
      // link permission too, which has not been tested up to here.
      ret = key_task_permission(key_ref, current_cred(), KEY_NEED_LINK);
      if (ret == 0) ret = key_link(key_ref_to_ptr(dest_ref), key_ref_to_ptr(key_ref));
    }
    if (ret == 0) ret = key_ref_to_ptr(key_ref)->serial;
    key_ref_put(key_ref);
  }
  key_type_release(ktype);
out:
  key_ref_put(dest_ref);
  key_ref_put(keyring_ref);
  kfree(description);
  return ret;
}

static long key_read_locked(struct key *key, char *buffer, size_t buflen) {
  // The semaphore keeps the payload from changing during the read, and validating under the same
  // lock catches a key that was revoked after the lookup. The type writes to a kernel buffer, so
  // no user page is touched while the lock is held.
  down_read(&key->sem);
  long ret = key_validate(key);
  if (ret == 0) ret = key->index.type->read(key, buffer, buflen);
  up_read(&key->sem);
  return ret;
}

static long keyctl_read_key(s32 keyid, char __user *buffer, size_t buflen) {
  // The permission check is put off so that possession can be weighed below. A failed lookup is
  // reported as -ENOKEY whatever its cause.
  struct key *key_ref = lookup_user_key(keyid, 0, KEY_DEFER_PERM_CHECK);
  if (IS_ERR(key_ref)) return -ENOKEY;
  struct key *key = key_ref_to_ptr(key_ref);
  long ret;
  char *kbuf = nullptr;
  size_t key_data_len;
  // A negative key holds its error number in state, and that number becomes the result.
  ret = key_is_negative(key) ? key->state : 0;
  if (ret) goto out;
  ret = key_task_permission(key_ref, current_cred(), KEY_NEED_READ);
  // Possessing the key makes up for missing read permission, but not for other errors from the
  // permission check.
  if (ret == -EACCES && is_key_possessed(key_ref)) ret = 0;
  if (ret < 0) goto out;
  ret = -EOPNOTSUPP;
  if (!key->index.type->read) goto out;
  // Without a buffer the command is a size query: the type's read method is run with no space and
  // its return value is passed back.
  if (!buffer || !buflen) {
    ret = key_read_locked(key, nullptr, 0);
    goto out;
  }
  // Up to 4096 bytes are allocated straight away. A larger request starts without a buffer to
  // learn the real size, so asking for 1 MiB from a 6000-byte key makes one pass that returns 6000
  // and a second that allocates and reads 6000 bytes.
  key_data_len = buflen <= 4096 ? buflen : 0;
  for (;;) {
    if (key_data_len) {
      kbuf = (char *)kvmalloc(key_data_len, GFP_KERNEL);
      if (!kbuf) {
        ret = -ENOMEM;
        goto out;
      }
    }
    ret = key_read_locked(key, kbuf, key_data_len);
    // Errors, empty payloads and payloads too large for the caller end the loop with nothing
    // copied. A 200-byte key read into a 100-byte buffer returns 200.
    if (ret <= 0 || (size_t)ret > buflen) break;
    // The payload does not fit the kernel buffer, either because this was the sizing pass or
    // because the key grew while the semaphore was free between passes. The loop repeats with the
    // size just reported.
    if ((size_t)ret > key_data_len) {
      kvfree_sensitive(kbuf, key_data_len);
      kbuf = nullptr;
      key_data_len = (size_t)ret;
      continue;
    }
    if (_copy_to_user(buffer, kbuf, (size_t)ret)) ret = -EFAULT;
    break;
  }
  if (kbuf) kvfree_sensitive(kbuf, key_data_len);
out:
  key_ref_put(key_ref);
  return ret;
}

static long keyctl_chown_key(s32 id, u32 user, u32 group) {
  struct user_namespace *ns = current_user_ns();
  u32 uid = make_kuid(ns, user), gid = make_kgid(ns, group);
  // An id of -1 means leave unchanged, so its failure to map is no error. Other ids must map in
  // the caller's user namespace.
  if (user != (u32)-1 && !uid_valid(uid)) return -EINVAL;
  if (group != (u32)-1 && !gid_valid(gid)) return -EINVAL;
  if (user == (u32)-1 && group == (u32)-1) return 0;
  struct key *key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
  if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
  struct key *key = key_ref_to_ptr(key_ref);
  struct key_owner *newowner = nullptr, *zapowner = nullptr;
  long ret = -EACCES;
  down_write(&key->sem);
  // Without CAP_SYS_ADMIN a caller may name only the present owner, and may set the group only to
  // the present one or to a group it belongs to.
  if (!capable(CAP_SYS_ADMIN)) {
    if (user != (u32)-1 && key->uid != uid) goto out;
    if (group != (u32)-1 && gid != key->gid && !in_group_p(gid)) goto out;
  }
  if (user != (u32)-1 && uid != key->uid) {
    ret = -ENOMEM;
    // On success this reference moves into key->owner, and the reference the key held on its old
    // owner moves to zapowner.
    newowner = key_owner_get(uid);
    if (!newowner) goto out;
    if (key_test_flag(key, KEY_FLAG_IN_QUOTA)) {
      int maxkeys = uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys;
      unsigned maxbytes = (unsigned)(uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes);
      ret = -EDQUOT;
      // The counts change under the same lock as at allocation, so that a
      // key made meanwhile by either owner is neither lost nor let past
      // the limits.
      spin_lock(&key_owner_lock);
      // With 100 bytes in use, a key charged 50 and a limit of 140, the sum of 150 is refused. The
      // last comparison catches a sum that wraps around and would look small.
      if (newowner->qnkeys + 1 > maxkeys || newowner->qnbytes + key->quota_len > maxbytes ||
          newowner->qnbytes + key->quota_len < newowner->qnbytes) {
        spin_unlock(&key_owner_lock);
        key_owner_put(newowner);
        goto out;
      }
      newowner->qnkeys++;
      newowner->qnbytes += key->quota_len;
      key->owner->qnkeys--;
      key->owner->qnbytes -= key->quota_len;
      spin_unlock(&key_owner_lock);
    }
    atomic_dec(&key->owner->nkeys);
    atomic_inc(&newowner->nkeys);
    // A key with non-zero state is also counted in nikeys, so that count has to move together with
    // nkeys.
    if (key->state != 0) {
      atomic_dec(&key->owner->nikeys);
      atomic_inc(&newowner->nikeys);
    }
    zapowner = key->owner;
    key->owner = newowner;
    key->uid = uid;
  }
  if (group != (u32)-1) key->gid = gid;
  ret = 0;
out:
  up_write(&key->sem);
  key_owner_put(zapowner);
  key_ref_put(key_ref);
  return ret;
}

static long keyctl_setperm_key(s32 id, u32 perm) {
  // The low six bits of each byte may be set. 0x3f3f3f3f is accepted, while 0x00000040 is refused.
  if (perm & 0xc0c0c0c0u) return -EINVAL;
  struct key *key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
  if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
  struct key *key = key_ref_to_ptr(key_ref);
  long ret = -EACCES;
  down_write(&key->sem);
  if (capable(CAP_SYS_ADMIN) || key->uid == current_cred()->fsuid) {
    key->perm = perm;
    ret = 0;
  }
  up_write(&key->sem);
  key_ref_put(key_ref);
  return ret;
}

// The caller's credentials without the assumed authorisation key.
static int keyctl_change_reqkey_auth(struct key *key) {
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  // The new credentials hold their own reference to the old authorisation key, which is dropped
  // before one on the new key is taken. The caller keeps the reference it passed in. Passing null
  // leaves the task with no assumed authority.
  key_put(n->request_auth_key);
  n->request_auth_key = key_get(key);
  return commit_creds(n);
}

// Chooses where a finished key is linked. Zero means nowhere and succeeds with a null keyring; a
// positive id is looked up with write permission; KEY_SPEC_REQUESTOR_KEYRING and the negative ids
// above it give the destination recorded in the authorisation key. On success the caller owns a
// reference to the keyring it receives.
static int get_instantiation_keyring(s32 ringid, struct key_auth_record *rka, struct key **_dest_keyring) {
  *_dest_keyring = nullptr;
  if (ringid == 0) return 0;
  if (ringid > 0) {
    struct key *dkref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(dkref)) return (int)PTR_ERR(dkref);
    *_dest_keyring = key_ref_to_ptr(dkref);
    return 0;
  }
  // Tested ahead of the range check below, so that this id is refused even if it lies within that
  // range.
  if (ringid == KEY_SPEC_REQKEY_AUTH_KEY) return -EINVAL;
  if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
    *_dest_keyring = key_get(rka->dest_keyring);
    return 0;
  }
  return -ENOKEY;
}

static long keyctl_instantiate_common(s32 id, const void *payload, size_t plen, s32 ringid, bool reject,
                                      unsigned timeout, unsigned error) {
  const struct cred *cred = current_cred();
  struct key *instkey = cred->request_auth_key;
  if (!instkey) return -EPERM;
  struct key_auth_record *rka = (struct key_auth_record *)instkey->payload.data[0];
  // Authority covers a single key. The target is taken from the record and not looked up by id;
  // the id merely has to agree with it.
  if (!rka || rka->target_key->serial != id) return -EPERM;
  struct key *dest_keyring;
  long ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
  if (ret < 0) return ret;
  if (reject) ret = key_reject_and_link(rka->target_key, timeout, error, dest_keyring, instkey);
  else ret = key_instantiate_and_link(rka->target_key, payload, plen, dest_keyring, instkey);
  key_put(dest_keyring);
  // Authority is used up by success. After a failure it stays in place, so the caller can try
  // again.
  if (ret == 0) ret = keyctl_change_reqkey_auth(nullptr);
  return ret;
}

static long keyctl_instantiate_key(s32 id, const void __user *_payload, size_t plen, s32 ringid) {
  if (plen > KEY_MAX_PAYLOAD) return -EINVAL;
  const struct cred *cred = current_cred();
  struct key *instkey = cred->request_auth_key;
  if (!instkey) return -EPERM;
  struct key_auth_record *rka = (struct key_auth_record *)instkey->payload.data[0];
  // The same test is made again in keyctl_instantiate_common. Making it here first means that a
  // caller without authority does not cause a payload to be copied.
  if (!rka || rka->target_key->serial != id) return -EPERM;
  void *payload = nullptr;
  if (_payload && plen) {
    payload = copy_payload(_payload, plen);
    if (IS_ERR(payload)) return PTR_ERR(payload);
  } else {
    // A null pointer with a non-zero length counts as an empty payload.
    plen = 0;
  }
  long ret = keyctl_instantiate_common(id, payload, plen, ringid, false, 0, 0);
  if (payload) kvfree_sensitive(payload, plen);
  return ret;
}

static long keyctl_instantiate_key_iov(s32 id, const struct iovec __user *_payload_iov, unsigned ioc, s32 ringid) {
  if (!_payload_iov) ioc = 0;
  if (ioc > 1024) return -EINVAL;
  struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
  struct iov_iter from;
  if (ioc == 0) return keyctl_instantiate_key(id, nullptr, 0, ringid);
  // import_iovec may point iov at a heap array when there are more than UIO_FASTIOV segments,
  // hence the comparison with iovstack before it is freed at the end.
  ssize_t total = import_iovec(WRITE, _payload_iov, ioc, UIO_FASTIOV, &iov, &from);
  if (total < 0) return total;
  long ret;
  size_t plen = (size_t)total;
  if (plen > KEY_MAX_PAYLOAD) {
    ret = -EINVAL;
  } else {
    const struct cred *cred = current_cred();
    struct key *instkey = cred->request_auth_key;
    struct key_auth_record *rka = instkey ? (struct key_auth_record *)instkey->payload.data[0] : nullptr;
    if (!rka || rka->target_key->serial != id) {
      ret = -EPERM;
    } else {
      // An empty payload is legal and needs no buffer; the tests below therefore look at plen
      // before treating a null payload as a failure.
      void *payload = plen ? kvmalloc(plen, GFP_KERNEL) : nullptr;
      if (plen && !payload) ret = -ENOMEM;
      else if (plen && !_copy_from_iter_full(payload, plen, &from)) ret = -EFAULT;
      else ret = keyctl_instantiate_common(id, payload, plen, ringid, false, 0, 0);
      if (payload) kvfree_sensitive(payload, plen);
    }
  }
  if (iov != iovstack) kfree(iov);
  return ret;
}

static long keyctl_reject_key(s32 id, unsigned timeout, unsigned error, s32 ringid) {
  // The number becomes the key's stored error, so it must lie between 1 and 4094 and not be 512,
  // 513, 514 or 516. The cast also refuses values with the top bit set.
  if ((int)error <= 0 || error >= 4095 || error == 512 || error == 513 || error == 514 || error == 516)
    return -EINVAL;
  return keyctl_instantiate_common(id, nullptr, 0, ringid, true, timeout, error);
}

static long keyctl_set_reqkey_keyring(int reqkey_defl) {
  const struct cred *cur = current_cred();
  int old = cur->default_keyring_choice;
  // This choice turns the command into a query: the present setting is returned and no new
  // credentials are made.
  if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE) return old;
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  int ret = 0;
  // The thread and process keyrings are installed in the new credentials before they become the
  // default. The other valid choices only record a number. An unknown choice discards the new
  // credentials, leaving the old ones in force.
  switch (reqkey_defl) {
  case KEY_REQKEY_DEFL_THREAD_KEYRING: ret = cred_install_thread_keyring(n); break;
  case KEY_REQKEY_DEFL_PROCESS_KEYRING: ret = cred_install_process_keyring(n); break;
  case KEY_REQKEY_DEFL_DEFAULT:
  case KEY_REQKEY_DEFL_SESSION_KEYRING:
  case KEY_REQKEY_DEFL_USER_KEYRING:
  case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
  case KEY_REQKEY_DEFL_REQUESTOR_KEYRING: break;
  default: ret = -EINVAL; break;
  }
  if (ret < 0) {
    abort_creds(n);
    return ret;
  }
  n->default_keyring_choice = (u8)reqkey_defl;
  commit_creds(n);
  return old;
}

// Through the authorisation fallback, a process that is instantiating a key may set its timeout
// without holding permission on it.
static long keyctl_set_timeout(s32 id, unsigned timeout) {
  struct key *key_ref =
      lookup_with_authtoken_override(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR, false);
  if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
  struct key *key = key_ref_to_ptr(key_ref);
  long ret = 0;
  if (key_test_flag(key, KEY_FLAG_KEEP)) ret = -EPERM;
  else key_set_timeout(key, timeout);
  key_ref_put(key_ref);
  return ret;
}

static long keyctl_assume_authority(s32 id) {
  if (id < 0) return -EINVAL;
  // Id 0 gives up whatever authority was assumed. Other valid ids return the serial of the
  // authorisation key, not that of the key to be built.
  if (id == 0) return keyctl_change_reqkey_auth(nullptr);
  struct key *authkey = key_auth_find(id);
  if (IS_ERR(authkey)) return PTR_ERR(authkey);
  long ret = keyctl_change_reqkey_auth(authkey);
  if (ret == 0) ret = authkey->serial;
  key_put(authkey);
  return ret;
}

static long keyctl_get_security(s32 keyid, char __user *buffer, size_t buflen) {
  struct key *key_ref = lookup_with_authtoken_override(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW, true);
  if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
  // The lookup serves as the permission check, so the key is released at once. A permitted caller
  // gets an empty label, and the 1 returned counts its NUL.
  key_ref_put(key_ref);
  if (buffer && buflen > 0) {
    char zero = 0;
    if (_copy_to_user(buffer, &zero, 1)) return -EFAULT;
  }
  return 1;
}

// The parent takes the carried session keyring before it next returns to user mode.
struct session_replacement {
  struct task_work_item work;
  // A reference owned by this record, dropped by the work function or by whoever withdraws the
  // work.
  struct key *keyring;
};

// Runs as work in the parent itself, so current_task is the parent and its own credentials are
// replaced. The install is skipped while the task is exiting, but the keyring reference and the
// record are released on every path.
static void key_change_session_keyring(struct task_work_item *item) {
  struct session_replacement *r = container_of(item, struct session_replacement, work);
  if (!(current_task->flags & PF_EXITING)) {
    struct cred *n = prepare_creds();
    if (n) {
      if (cred_install_session_keyring(n, r->keyring) == 0) commit_creds(n);
      else abort_creds(n);
    }
  }
  key_put(r->keyring);
  kfree(r);
}

static long keyctl_session_to_parent(void) {
  struct key *keyring_r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK);
  if (IS_ERR(keyring_r)) return PTR_ERR(keyring_r);
  struct session_replacement *r = (struct session_replacement *)kzalloc(sizeof(*r), GFP_KERNEL);
  long ret = -ENOMEM;
  if (!r) goto out;
  r->work.func = key_change_session_keyring;
  r->keyring = key_get(key_ref_to_ptr(keyring_r));
  {
    struct task_struct *me = current_task, *parent = me->natural_parent;
    const struct cred *mycred = current_cred(), *pcred;
    ret = -EPERM;
    if (!parent || parent->pid <= 1 || !parent->mm) goto not_permitted;
    if (parent->signal_group_ref && parent->signal_group_ref->thread_count > 1) goto not_permitted;
    pcred = parent->objective_cred;
    // The parent already shares the keyring, so there is nothing to do. The jump reports success
    // despite the label's name and frees the unused record.
    if (pcred == mycred || pcred->keyring_session == mycred->keyring_session) {
      ret = 0;
      goto not_permitted;
    }
    // The parent's real, effective and saved ids must equal the caller's effective ids, which
    // rules out a parent running with mixed or different identities.
    if (pcred->uid != mycred->euid || pcred->euid != mycred->euid || pcred->suid != mycred->euid ||
        pcred->gid != mycred->egid || pcred->egid != mycred->egid || pcred->sgid != mycred->egid)
      goto not_permitted;
    if ((pcred->keyring_session && pcred->keyring_session->uid != mycred->euid) ||
        mycred->keyring_session->uid != mycred->euid)
      goto not_permitted;
    // A replacement still waiting from an earlier call is withdrawn and freed, so the newest
    // keyring takes its place.
    struct task_work_item *old = task_work_cancel_by_func(parent, key_change_session_keyring);
    if (old) {
      struct session_replacement *o = container_of(old, struct session_replacement, work);
      key_put(o->keyring);
      kfree(o);
    }
    ret = task_work_queue(parent, &r->work, TASK_WORK_NOTIFY_RESUME);
    if (ret == 0) {
      // The queued work now owns the record. Null keeps the cleanup below from freeing it a second
      // time.
      r = nullptr;
    }
  }
not_permitted:
  if (r) {
    key_put(r->keyring);
    kfree(r);
  }
out:
  key_ref_put(keyring_r);
  return ret;
}

static long keyctl_restrict_keyring(s32 id, const char __user *_type, const char __user *_restriction) {
  char type[32], *restriction = nullptr;
  long ret;
  // Type and restriction go together. With neither, keyring_restrict receives null for both and
  // closes the keyring to further links.
  if (!!_type != !!_restriction) return -EINVAL;
  struct key *key_ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
  if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
  if (_type) {
    ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0) goto out;
    restriction = copy_user_string(_restriction);
    if (IS_ERR(restriction)) {
      ret = PTR_ERR(restriction);
      restriction = nullptr;
      goto out;
    }
  }
  ret = keyring_restrict(key_ref, _type ? type : nullptr, restriction);
out:
  kfree(restriction);
  key_ref_put(key_ref);
  return ret;
}

// Copies as many of the two bytes as fit and zeroes the rest of a longer buffer, so a caller that
// knows of more bytes reads them as zero. The return value is 2 whatever the buffer size, which
// tells the holder of a 1-byte buffer that there is more.
static long keyctl_capabilities(unsigned char __user *_buffer, size_t buflen) {
  unsigned char caps[2] = {KEYCTL_CAPS0, KEYCTL_CAPS1};
  if (_buffer && buflen > 0) {
    size_t n = buflen < sizeof(caps) ? buflen : sizeof(caps);
    if (_copy_to_user(_buffer, caps, n)) return -EFAULT;
    for (size_t i = n; i < buflen; i++) {
      unsigned char zero = 0;
      if (_copy_to_user(_buffer + i, &zero, 1)) return -EFAULT;
    }
  }
  return sizeof(caps);
}

extern "C" long sys_keyctl(struct saved_regs *regs) {
  // bx holds the command number. The four remaining registers are cast separately for each
  // command, since the same slot may be a serial, a pointer or a length.
  unsigned long a2 = regs->cx, a3 = regs->dx, a4 = regs->si, a5 = regs->di;
  switch ((int)regs->bx) {
  case 0: return keyctl_get_keyring_id((s32)a2, (int)a3);
  case 1: return keyctl_join_session_keyring((const char *)a2);
  case 2: return keyctl_update_key((s32)a2, (const void *)a3, a4);
  case 3: return keyctl_revoke_key((s32)a2);
  case 4: return keyctl_chown_key((s32)a2, (u32)a3, (u32)a4);
  case 5: return keyctl_setperm_key((s32)a2, (u32)a3);
  case 6: return keyctl_describe_key((s32)a2, (char *)a3, a4);
  case 7: return keyctl_keyring_clear((s32)a2);
  case 8: return keyctl_keyring_link((s32)a2, (s32)a3);
  case 9: return keyctl_keyring_unlink((s32)a2, (s32)a3);
  case 10: return keyctl_keyring_search((s32)a2, (const char *)a3, (const char *)a4, (s32)a5);
  case 11: return keyctl_read_key((s32)a2, (char *)a3, a4);
  case 12: return keyctl_instantiate_key((s32)a2, (const void *)a3, a4, (s32)a5);
  // Command 19 with the error fixed to ENOKEY. As no error is passed, the ring id moves up into
  // the fourth argument.
  case 13: return keyctl_reject_key((s32)a2, (unsigned)a3, ENOKEY, (s32)a4);
  case 14: return keyctl_set_reqkey_keyring((int)a2);
  case 15: return keyctl_set_timeout((s32)a2, (unsigned)a3);
  case 16: return keyctl_assume_authority((s32)a2);
  case 17: return keyctl_get_security((s32)a2, (char *)a3, a4);
  case 18: return keyctl_session_to_parent();
  case 19: return keyctl_reject_key((s32)a2, (unsigned)a3, (unsigned)a4, (s32)a5);
  case 20: return keyctl_instantiate_key_iov((s32)a2, (const struct iovec *)a3, (unsigned)a4, (s32)a5);
  case 21: return keyctl_invalidate_key((s32)a2);
  case 24: return a3 != 0 ? -EINVAL : -EOPNOTSUPP;
  case 29: return keyctl_restrict_keyring((s32)a2, (const char *)a3, (const char *)a4);
  case 30: return keyctl_keyring_move((s32)a2, (s32)a3, (s32)a4, (unsigned)a5);
  case 31: return keyctl_capabilities((unsigned char *)a2, a3);
  default: return -EOPNOTSUPP;
  }
}
