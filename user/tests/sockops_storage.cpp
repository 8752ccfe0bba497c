// The guest side of the socket-storage step of boot.bpf_sock: run inside
// the control group whose socket-operations program keeps a value in the
// socket storage of every established connection, it opens a pair over lo
// and reads each end's value back by its descriptor from the pinned map
// (state, event, count), then the answers for a socket without a value, a
// descriptor that is no socket, and the next-key walk the map refuses.
#include "../lib/bpf.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/tcp_lo.h"

namespace {

enum : long { MAP_LOOKUP = 1, MAP_NEXT_KEY = 4, OBJ_GET = 7 };
constexpr uint16_t PORT = 7797;
const char PIN[] = "/sys/fs/bpf/opsmaps/store";

struct conn_value {
  uint32_t state, op, count;
};

void say(const char *line) { sys::write(1, line, text::length(line)); }

long lookup(long map, int key, void *value) {
  clear();
  put<uint32_t>(0, (uint32_t)map);
  put<uint64_t>(8, addr(&key));
  put<uint64_t>(16, addr(value));
  return bpf(MAP_LOOKUP);
}

void show(const char *what, long map, int fd) {
  conn_value v = {0xffffffff, 0xffffffff, 0xffffffff};
  long rc = lookup(map, fd, &v);
  char line[96];
  if (rc) tap::format(line, sizeof(line), "%s %ld\n", what, rc);
  else tap::format(line, sizeof(line), "%s 0 state %lu op %lu count %lu\n", what, (unsigned long)v.state,
                   (unsigned long)v.op, (unsigned long)v.count);
  say(line);
}

}  // namespace

extern "C" int main() {
  clear();
  put<uint64_t>(0, addr(PIN));
  long map = bpf(OBJ_GET);
  char line[64];
  tap::format(line, sizeof(line), "store-open %ld\n", map < 0 ? map : 0);
  say(line);
  if (map < 0) return 1;
  {
    tcp_lo::pair p(PORT);
    if (p.a < 0) {
      say("store-pair failed\n");
      return 1;
    }
    show("store-client", map, p.c);
    show("store-accepted", map, p.a);
    show("store-listener", map, p.l);
    show("store-not-socket", map, (int)map);
    int key = p.c, next = 0;
    clear();
    put<uint32_t>(0, (uint32_t)map);
    put<uint64_t>(8, addr(&key));
    put<uint64_t>(16, addr(&next));
    tap::format(line, sizeof(line), "store-next-key %ld\n", bpf(MAP_NEXT_KEY));
    say(line);
  }
  sys::close((int)map);
  return 0;
}
