#!/bin/sh
# Debian's keyutils against the key calls: keyctl adds, prints, shows,
# searches, links, unlinks, times out and revokes keys, cannot print a
# logon key, and request2 runs Debian's /sbin/request-key, which
# instantiates a key through `keyctl instantiate` or, for a handler that
# just exits, leaves a negative key that fails twice after one upcall.
B=/bin/busybox
if [ -z "$KEYUTILS_SESSION" ]; then
  $B mkdir -p /proc /tmp /etc
  $B mount -t proc proc /proc
  $B mount -t tmpfs tmpfs /tmp
fi
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
# The rest runs in one session keyring, which every keyctl below shares as @s.
if [ -z "$KEYUTILS_SESSION" ]; then
  KEYUTILS_SESSION=1 exec keyctl session - /bin/sh /t/keyutils.sh
fi
cat >/etc/request-key.conf <<'CONF'
create user debug:neg* * /t/neg-handler.sh %k
create user debug:* * /bin/keyctl instantiate %k %c %S
CONF
id=$(keyctl add user k1 hello @s)
echo "add-status $?"
echo "print $(keyctl print $id)"
keyctl show @s | $B grep -c ' user: k1$' | $B sed 's/^/show-lists-k1 /'
[ "$(keyctl search @s user k1)" = "$id" ] && echo search-finds-k1
ring=$(keyctl newring r1 @s)
keyctl link $id $ring && echo link-status $?
echo "ring-holds $(keyctl rdescribe $id | $B cut -d';' -f5) in $(keyctl rlist $ring)"
keyctl unlink $id $ring && echo unlink-status $?
$B grep " user      k1: 5" /proc/keys | $B sed 's/^[0-9a-f]* /proc-keys-k1 /'
t=$(keyctl add user timed x @s)
keyctl timeout $t 50
$B grep -c -E " (50|49)s [0-9a-f]+ .* timed: 1$" /proc/keys | $B sed 's/^/timeout-shown /'
keyctl revoke $id
keyctl print $id 2>&1 | $B sed 's/^/revoked: /'
l=$(keyctl add logon svc:pw secret @s)
keyctl print $l >/dev/null 2>&1
echo "logon-print-status $?"
k=$(keyctl request2 user debug:x payload @s)
echo "request2-status $?"
echo "requested $(keyctl print $k)"
keyctl request2 user debug:neg x @s 2>&1 | $B sed 's/^/neg1: /'
keyctl request2 user debug:neg x @s 2>&1 | $B sed 's/^/neg2: /'
echo "upcalls $($B wc -l </tmp/upcalls)"
$B grep " debug:neg" /proc/keys | $B sed 's/^[0-9a-f]* /proc-keys-neg /'
$B cat /proc/keys
echo keyutils-done
