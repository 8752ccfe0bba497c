// Bit sets in ethtool messages: a nest describing a bitmap of a given
// number of bits, compact (value and mask as 32-bit words) or verbose (one
// entry per bit, by index and name), with or without a mask.  Writing,
// its size in advance, applying a request's changes to a bitmap and
// reading a request's full wish.
#include "netlink.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Rounds up, so 33 bits need 64 / 32 = 2 words and 0 bits need none. Callers that index the last
// word must therefore allow for a count of 0.
constexpr unsigned int words_of(unsigned int nbits) { return (nbits + 31) / 32; }

// Bit 0 is the lowest bit of the first word: bit 37 is bit 5 of map[1]. There is no bounds check,
// so the caller must keep bit inside the map.
bool bit32_test(const u32 *map, unsigned int bit) { return (map[bit / 32] >> (bit % 32)) & 1; }
void bit32_assign(u32 *map, unsigned int bit, bool on) {
  if (on)
    map[bit / 32] |= 1u << (bit % 32);
  else
    map[bit / 32] &= ~(1u << (bit % 32));
}
// The mask of the valid bits of the last word of nbits bits.
u32 last_word_mask(unsigned int nbits) { return nbits % 32 ? (1u << (nbits % 32)) - 1 : ~0u; }

// Whether a bit at or above from is set in the nbits-bit bitmap.
bool any_bit_from(const u32 *map, unsigned int from, unsigned int nbits) {
  // The range is half open and nbits must not exceed what the map holds. With from at or above
  // nbits nothing is read and the answer is false.
  for (unsigned int i = from; i < nbits; i++)
    if (bit32_test(map, i)) return true;
  return false;
}

// Caps the size attribute while the nest is parsed, before any length is worked out from it. The
// same limit is applied to outgoing bit sets by the length and write functions.
const struct nla_range bitset_size_range = {{.umin = 0}, {.umax = ETHNL_MAX_BITSET_SIZE}};

// Requiring a terminated name is what lets parse_bit compare names without reading past the
// attribute.
const struct nla_policy bit_policy[ETHTOOL_A_BITSET_BIT_MAX + 1] = {
    {},
    {.type = NLA_U32},  // ETHTOOL_A_BITSET_BIT_INDEX
    {.type = NLA_NUL_STRING},  // ETHTOOL_A_BITSET_BIT_NAME
    {.type = NLA_FLAG},  // ETHTOOL_A_BITSET_BIT_VALUE
};

int bitset_parse(struct nlattr **tb, const struct nlattr *attr, struct netlink_extended_ack *extack) {
  return nla_parse_nested(tb, ETHTOOL_A_BITSET_MAX, attr, ethnl_bitset_policy, extack);
}

// The compact form's checks, in order; *attr_nbits gets the request's size.
int compact_sanity_checks(unsigned int nbits, const struct nlattr *nest, struct nlattr **tb,
                          struct netlink_extended_ack *extack, unsigned int *attr_nbits) {
  // The presence of the flag is its whole meaning: the nest is then a plain list, where the value
  // alone describes the full bitmap.
  bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK];
  if (no_mask && tb[ETHTOOL_A_BITSET_MASK]) {
    nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_MASK], "mask not allowed in list bitset");
    return -EINVAL;
  }
  if (!tb[ETHTOOL_A_BITSET_SIZE]) {
    nl_set_err_msg_attr(extack, nest, "missing size in compact bitset");
    return -EINVAL;
  }
  if (!tb[ETHTOOL_A_BITSET_VALUE]) {
    nl_set_err_msg_attr(extack, nest, "missing value in compact bitset");
    return -EINVAL;
  }
  if (!no_mask && !tb[ETHTOOL_A_BITSET_MASK]) {
    nl_set_err_msg_attr(extack, nest, "missing mask in compact nonlist bitset");
    return -EINVAL;
  }
  // Read only after the presence checks above, since tb entries are null for absent attributes.
  unsigned int size = nla_get_u32(tb[ETHTOOL_A_BITSET_SIZE]);
  // Both bitmaps must be exactly as long as the size calls for. A size of 40 demands 2 words, so 8
  // bytes; this is what lets callers index value and mask up to the size without further checks.
  int len = (int)(words_of(size) * sizeof(u32));
  if (nla_len(tb[ETHTOOL_A_BITSET_VALUE]) != len) {
    nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_VALUE], "bitset value length does not match size");
    return -EINVAL;
  }
  if (tb[ETHTOOL_A_BITSET_MASK] && nla_len(tb[ETHTOOL_A_BITSET_MASK]) != len) {
    nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_MASK], "bitset mask length does not match size");
    return -EINVAL;
  }
  // A sender may know more bits than the kernel, provided it does not try to touch the extra ones.
  // With nbits 40 and size 64, bits 40 to 63 must be clear in the mask, or in the value when there
  // is no mask. Under a mask, stray value bits there are tolerated because the mask does not
  // select them.
  if (size > nbits) {
    const struct nlattr *which = no_mask ? tb[ETHTOOL_A_BITSET_VALUE] : tb[ETHTOOL_A_BITSET_MASK];
    if (any_bit_from((const u32 *)nla_data(which), nbits, size)) {
      nl_set_err_msg_attr(extack, which, "cannot modify bits past kernel bitset size");
      return -EINVAL;
    }
  }
  *attr_nbits = size;
  return 0;
}

// One verbose entry: its index in *index and whether it carries the set flag.
int parse_bit(unsigned int *index, bool *val, unsigned int nbits, const struct nlattr *bit_attr, bool is_list,
              const ethtool_gstring *names, struct netlink_extended_ack *extack) {
  struct nlattr *tb[ETHTOOL_A_BITSET_BIT_MAX + 1];
  int ret = nla_parse_nested(tb, ETHTOOL_A_BITSET_BIT_MAX, bit_attr, bit_policy, extack);
  if (ret < 0) return ret;
  const struct nlattr *name_attr = tb[ETHTOOL_A_BITSET_BIT_NAME];
  // The index takes precedence. A name sent along with it serves only as a cross-check, and is
  // ignored when the caller has no name table.
  if (tb[ETHTOOL_A_BITSET_BIT_INDEX]) {
    u32 idx = nla_get_u32(tb[ETHTOOL_A_BITSET_BIT_INDEX]);
    // Must come before names[idx] is read, as the index is taken straight from the request.
    if (idx >= nbits) {
      nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_BIT_INDEX], "bit index too high");
      return -EOPNOTSUPP;
    }
    if (names && name_attr && strncmp(names[idx], (const char *)nla_data(name_attr), ETH_GSTRING_LEN)) {
      nl_set_err_msg_attr(extack, bit_attr, "bit index and name mismatch");
      return -EINVAL;
    }
    *index = idx;
  } else if (name_attr) {
    const char *name = (const char *)nla_data(name_attr);
    // Stays negative both when no name matches and when there is no name table, so the two cases
    // end in the same error.
    int found = -1;
    // A name longer than a table entry is refused here; strncmp below looks at ETH_GSTRING_LEN
    // characters at most and would otherwise accept it on its leading part.
    if (names && strnlen(name, (size_t)nla_len(name_attr)) <= ETH_GSTRING_LEN) {
      // The first match wins if the table holds the same name twice.
      for (unsigned int i = 0; i < nbits; i++) {
        if (!strncmp(names[i], name, ETH_GSTRING_LEN)) {
          found = (int)i;
          break;
        }
      }
    }
    if (found < 0) {
      nl_set_err_msg_attr(extack, name_attr, "bit name not found");
      return -EOPNOTSUPP;
    }
    *index = (unsigned int)found;
  } else {
    nl_set_err_msg_attr(extack, bit_attr, "neither bit index nor name specified");
    return -EINVAL;
  }
  *val = is_list || tb[ETHTOOL_A_BITSET_BIT_VALUE];
  return 0;
}

// The verbose form's checks: no value or mask besides the bits.
int verbose_sanity_checks(struct nlattr **tb, struct netlink_extended_ack *extack) {
  // The size attribute is neither required nor read in this form: each entry is checked against
  // the kernel's own bit count instead.
  if (tb[ETHTOOL_A_BITSET_VALUE]) {
    nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_VALUE], "value only allowed in compact bitset");
    return -EINVAL;
  }
  if (tb[ETHTOOL_A_BITSET_MASK]) {
    nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_MASK], "mask only allowed in compact bitset");
    return -EINVAL;
  }
  return 0;
}

// The nested walk hands over entries of whatever type was sent, so the type is checked here before
// an entry is parsed as a bit.
bool bit_entry_ok(const struct nlattr *bit_attr, struct netlink_extended_ack *extack) {
  if (nla_type(bit_attr) == ETHTOOL_A_BITSET_BITS_BIT) return true;
  nl_set_err_msg_attr(extack, bit_attr, "only ETHTOOL_A_BITSET_BITS_BIT allowed in ETHTOOL_A_BITSET_BITS");
  return false;
}

} // namespace

// Indexed by attribute number, so the order of the entries matters. The two binary attributes
// carry no length limit here; compact_sanity_checks compares their lengths with the size.
const struct nla_policy ethnl_bitset_policy[ETHTOOL_A_BITSET_MAX + 1] = {
    {},
    {.type = NLA_FLAG},  // ETHTOOL_A_BITSET_NOMASK
    {.type = NLA_U32, .validation = NLA_VALIDATE_RANGE_PTR, .len = 0, .range = &bitset_size_range},  // ETHTOOL_A_BITSET_SIZE
    {.type = NLA_NESTED},  // ETHTOOL_A_BITSET_BITS
    {.type = NLA_BINARY},  // ETHTOOL_A_BITSET_VALUE
    {.type = NLA_BINARY},  // ETHTOOL_A_BITSET_MASK
};

// The bounded strnlen copes with a table entry that fills all ETH_GSTRING_LEN characters without a
// terminator. For "lan" the payload is 3 + 1 = 4 bytes, 8 with the attribute header.
int ethnl_strz_size(const char *s) { return nla_total_size((int)strnlen(s, ETH_GSTRING_LEN) + 1); }

int ethnl_put_strz(struct skbuff *skb, u16 attrtype, const char *s) {
  int len = (int)strnlen(s, ETH_GSTRING_LEN);
  // The extra byte is for the terminator, which is written explicitly because the source may not
  // have one within its fixed width.
  struct nlattr *attr = nla_reserve(skb, attrtype, len + 1);
  if (!attr) return -EMSGSIZE;
  memcpy(nla_data(attr), s, (size_t)len);
  ((char *)nla_data(attr))[len] = '\0';
  return 0;
}

// Must count what ethnl_bitset32_write puts, attribute for attribute, given the same arguments;
// change the two together. A masked compact set of 40 bits takes 8 bytes for the size and 12 for
// each of two bitmaps, so 32, and 36 with the outer nest header. A null mask stands for a list.
int ethnl_bitset32_length(const u32 *val, const u32 *mask, unsigned int nbits, const ethtool_gstring *names,
                          bool compact) {
  if (nbits > ETHNL_MAX_BITSET_SIZE) return -EINVAL;
  int len = 0;
  if (!mask) len += nla_total_size(0);  // the list flag
  len += nla_total_size(sizeof(u32));   // the size
  if (compact) {
    int words_len = (int)(words_of(nbits) * sizeof(u32));
    len += (mask ? 2 : 1) * nla_total_size(words_len);
  } else {
    int bits_len = 0;
    for (unsigned int i = 0; i < nbits; i++) {
      // With a mask, the entries are the bits it selects, whatever their value; in a list they are
      // the set bits.
      if (!bit32_test(mask ? mask : val, i)) continue;
      // An index, the name "lan" and a value flag come to 8 + 8 + 4 = 20 bytes, which the entry's
      // own header raises to 24.
      int bit_len = nla_total_size(sizeof(u32));  // the index
      if (names) bit_len += ethnl_strz_size(names[i]);
      if (mask && bit32_test(val, i)) bit_len += nla_total_size(0);
      bits_len += nla_total_size(bit_len);
    }
    len += nla_total_size(bits_len);
  }
  return nla_total_size(len);
}

int ethnl_bitset32_write(struct skbuff *skb, int attrtype, const u32 *val, const u32 *mask, unsigned int nbits,
                         const ethtool_gstring *names, bool compact) {
  if (nbits > ETHNL_MAX_BITSET_SIZE) return -EINVAL;
  struct nlattr *nest = nla_nest_start(skb, attrtype);
  // Nothing has been added at this point, so there is no nest to cancel.
  if (!nest) return -EMSGSIZE;
  if (!mask && nla_put_flag(skb, ETHTOOL_A_BITSET_NOMASK)) goto cancel;
  if (nla_put_u32(skb, ETHTOOL_A_BITSET_SIZE, nbits)) goto cancel;
  if (compact) {
    unsigned int words = words_of(nbits);
    int len = (int)(words * sizeof(u32));
    // The first pass writes the value; the second, made only when there is a mask, writes the
    // mask.
    for (int which = 0; which < (mask ? 2 : 1); which++) {
      const u32 *src = which ? mask : val;
      struct nlattr *attr = nla_reserve(skb, which ? ETHTOOL_A_BITSET_MASK : ETHTOOL_A_BITSET_VALUE, len);
      if (!attr) goto cancel;
      u32 *dst = (u32 *)nla_data(attr);
      for (unsigned int i = 0; i < words; i++) dst[i] = src[i];
      // Clears bits past nbits that the source may hold in its last word: for 40 bits only the low
      // 8 bits of the second word survive. The test on words avoids indexing dst[-1] for an empty
      // set.
      if (words) dst[words - 1] &= last_word_mask(nbits);
    }
  } else {
    struct nlattr *bits = nla_nest_start(skb, ETHTOOL_A_BITSET_BITS);
    if (!bits) goto cancel;
    for (unsigned int i = 0; i < nbits; i++) {
      if (!bit32_test(mask ? mask : val, i)) continue;
      struct nlattr *bit = nla_nest_start(skb, ETHTOOL_A_BITSET_BITS_BIT);
      // The inner nests may still be open on this jump. Cancelling the outer one trims the message
      // back to where it began, which drops them as well.
      if (!bit || nla_put_u32(skb, ETHTOOL_A_BITSET_BIT_INDEX, i)) goto cancel;
      if (names && ethnl_put_strz(skb, ETHTOOL_A_BITSET_BIT_NAME, names[i])) goto cancel;
      // The flag is left out of a list, where being named already means the bit is set.
      if (mask && bit32_test(val, i) && nla_put_flag(skb, ETHTOOL_A_BITSET_BIT_VALUE)) goto cancel;
      nla_nest_end(skb, bit);
    }
    nla_nest_end(skb, bits);
  }
  nla_nest_end(skb, nest);
  return 0;
cancel:
  nla_nest_cancel(skb, nest);
  return -EMSGSIZE;
}

// Returns 0 for success whether or not anything changed. *mod is set to true on a change and
// otherwise left alone, so one flag can gather the outcome of several calls, and the caller has to
// initialise it.
int ethnl_bitset32_apply(u32 *bitmap, unsigned int nbits, const struct nlattr *attr, const ethtool_gstring *names,
                         struct netlink_extended_ack *extack, bool *mod) {
  if (!attr) return 0;
  struct nlattr *tb[ETHTOOL_A_BITSET_MAX + 1];
  int ret = bitset_parse(tb, attr, extack);
  if (ret < 0) return ret;
  bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK];
  bool changed = false;
  if (!tb[ETHTOOL_A_BITSET_BITS]) {
    unsigned int attr_nbits;
    // All checks of this form are done before the first write, so the bitmap can be updated in
    // place without a copy.
    ret = compact_sanity_checks(nbits, attr, tb, extack, &attr_nbits);
    if (ret < 0) return ret;
    const u32 *value = (const u32 *)nla_data(tb[ETHTOOL_A_BITSET_VALUE]);
    const u32 *mask = no_mask ? nullptr : (const u32 *)nla_data(tb[ETHTOOL_A_BITSET_MASK]);
    // The sizes may differ either way, so only the bits both sides have are compared.
    unsigned int n = attr_nbits < nbits ? attr_nbits : nbits;
    for (unsigned int i = 0; i < n; i++) {
      if (mask && !bit32_test(mask, i)) continue;
      bool want = bit32_test(value, i);
      if (bit32_test(bitmap, i) != want) changed = true;
      bit32_assign(bitmap, i, want);
    }
    // A list describes the whole bitmap, so bits beyond its size count as clear: a 32-bit list
    // applied to 64 bits clears bits 32 to 63. With a mask those bits keep their value.
    if (no_mask) {
      for (unsigned int i = attr_nbits; i < nbits; i++) {
        if (bit32_test(bitmap, i)) changed = true;
        bit32_assign(bitmap, i, false);
      }
    }
  } else {
    ret = verbose_sanity_checks(tb, extack);
    if (ret < 0) return ret;
    // Work on a copy, so that a bad entry leaves the bitmap as it was.
    unsigned int words = words_of(nbits);
    // Up to 128 bits fit on the stack; larger bitmaps need an allocation, which can fail.
    u32 stack_copy[4];
    u32 *copy = words <= 4 ? stack_copy : (u32 *)kmalloc(words * sizeof(u32), GFP_KERNEL);
    if (!copy) return -ENOMEM;
    // A list starts from nothing, so bits it does not name end up clear. Otherwise the copy starts
    // from the current state and only the named bits move.
    for (unsigned int i = 0; i < words; i++) copy[i] = no_mask ? 0 : bitmap[i];
    const struct nlattr *bit_attr;
    int rem;
    nla_for_each_nested(bit_attr, tb[ETHTOOL_A_BITSET_BITS], rem) {
      unsigned int idx;
      bool val;
      if (!bit_entry_ok(bit_attr, extack)) {
        ret = -EINVAL;
        break;
      }
      // In a list each accepted entry gives true. Otherwise an entry without the value flag gives
      // false and clears its bit. If a bit is named twice, the later entry decides.
      ret = parse_bit(&idx, &val, nbits, bit_attr, no_mask, names, extack);
      if (ret < 0) break;
      bit32_assign(copy, idx, val);
    }
    if (ret >= 0) {
      // Compared once at the end rather than per entry, so a bit that is cleared and then set
      // again by the same request does not count as a change.
      for (unsigned int i = 0; i < nbits; i++)
        if (bit32_test(copy, i) != bit32_test(bitmap, i)) changed = true;
      for (unsigned int i = 0; i < words; i++) bitmap[i] = copy[i];
    }
    // Reached on success and failure alike, which is why the loop breaks out instead of returning.
    if (copy != stack_copy) kfree(copy);
    if (ret < 0) return ret;
  }
  if (changed) *mod = true;
  return 0;
}

// Unlike the apply function this needs an attribute and touches no existing bitmap. val and mask
// must each hold words_of(nbits) words. A bad entry can leave them partly filled, so they are
// meaningful only when 0 is returned.
int ethnl_bitset32_read_pair(u32 *val, u32 *mask, unsigned int nbits, const struct nlattr *attr,
                             const ethtool_gstring *names, struct netlink_extended_ack *extack) {
  struct nlattr *tb[ETHTOOL_A_BITSET_MAX + 1];
  int ret = bitset_parse(tb, attr, extack);
  if (ret < 0) return ret;
  bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK];
  unsigned int words = words_of(nbits);
  for (unsigned int i = 0; i < words; i++) val[i] = mask[i] = 0;
  if (!tb[ETHTOOL_A_BITSET_BITS]) {
    unsigned int attr_nbits;
    ret = compact_sanity_checks(nbits, attr, tb, extack, &attr_nbits);
    if (ret < 0) return ret;
    const u32 *rvalue = (const u32 *)nla_data(tb[ETHTOOL_A_BITSET_VALUE]);
    const u32 *rmask = no_mask ? nullptr : (const u32 *)nla_data(tb[ETHTOOL_A_BITSET_MASK]);
    unsigned int n = attr_nbits < nbits ? attr_nbits : nbits;
    for (unsigned int i = 0; i < n; i++) {
      // The value is copied as sent, even for bits the mask leaves out, so the caller has to
      // combine the two.
      bit32_assign(val, i, bit32_test(rvalue, i));
      bit32_assign(mask, i, rmask ? bit32_test(rmask, i) : true);
    }
    return 0;
  }
  ret = verbose_sanity_checks(tb, extack);
  if (ret < 0) return ret;
  // A verbose list speaks for every bit: those it names are on and the others are a deliberate
  // off, hence the full mask before the entries are read.
  if (no_mask)
    for (unsigned int i = 0; i < nbits; i++) bit32_assign(mask, i, true);
  const struct nlattr *bit_attr;
  int rem;
  nla_for_each_nested(bit_attr, tb[ETHTOOL_A_BITSET_BITS], rem) {
    unsigned int idx;
    bool bit_val;
    if (!bit_entry_ok(bit_attr, extack)) return -EINVAL;
    ret = parse_bit(&idx, &bit_val, nbits, bit_attr, no_mask, names, extack);
    if (ret < 0) return ret;
    bit32_assign(val, idx, bit_val);
    bit32_assign(mask, idx, true);
  }
  return 0;
}

// Tells which form a request used, so that a reply can be given in the same one. Lengths and
// entries are not examined here, and *compact is written only on success.
int ethnl_bitset_form_compact(const struct nlattr *bitset, bool *compact) {
  struct nlattr *tb[ETHTOOL_A_BITSET_MAX + 1];
  int ret = bitset_parse(tb, bitset, nullptr);
  if (ret < 0) return ret;
  if (tb[ETHTOOL_A_BITSET_BITS]) {
    if (tb[ETHTOOL_A_BITSET_VALUE] || tb[ETHTOOL_A_BITSET_MASK]) return -EINVAL;
    *compact = false;
    return 0;
  }
  if (!tb[ETHTOOL_A_BITSET_SIZE] || !tb[ETHTOOL_A_BITSET_VALUE]) return -EINVAL;
  *compact = true;
  return 0;
}
