#!/usr/bin/python3
"""Writes the known-answer vectors of the crypto suites as a C++ table.

Run once on a host with Debian's python3-cryptography (38) and check the
output in:  tools/gen-crypto-vectors.py crypto/tests/crypto_vectors.h
Each published vector's inputs are taken from its standard and its output
from the library, which is checked against the published value first.
"""
import hashlib
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM, AESGCM


def h(s):
    return bytes.fromhex(s.replace(" ", ""))


def pattern(n, mul=7, add=3):
    return bytes((i * mul + add) & 0xFF for i in range(n))


def ctr_encrypt(key, counter_block, data):
    enc = Cipher(algorithms.AES(key), modes.CTR(counter_block)).encryptor()
    return enc.update(data) + enc.finalize()


skcipher = []  # (alg, key, iv, ptext, ctext, iv_after)
aead = []      # (alg, key, iv, assoc, ptext, ctext||tag, authsize)
hashes = []    # (alg, key, msg, digest)
sha1 = []      # (msg, digest)

# NIST SP 800-38A F.5.1/F.5.3/F.5.5: CTR-AES128/192/256.
sp38a_iv = h("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
sp38a_pt = h("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
             "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710")
for key, first in (("2b7e151628aed2a6abf7158809cf4f3c", "874d6191b620e3261bef6864990db6ce"),
                   ("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "1abc932417521ca24f2b0459fe7e6e0b"),
                   ("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                    "601ec313775789a5b7a7f504bbf3d228")):
    ct = ctr_encrypt(h(key), sp38a_iv, sp38a_pt)
    assert ct[:16] == h(first)
    skcipher.append(("ctr(aes)", h(key), sp38a_iv, sp38a_pt, ct, None))

# The counter runs over the whole block: ff..ff carries into every byte.
for iv, n in ((h("00000000000000000000000000000000"), 17), (h("000102030405060708090a0bffffffff"), 48),
              (h("ffffffffffffffffffffffffffffffff"), 33)):
    key = pattern(16)
    pt = pattern(n, 11, 5)
    ctr = int.from_bytes(iv, "big")
    after = ((ctr + (n + 15) // 16) % (1 << 128)).to_bytes(16, "big")
    skcipher.append(("ctr(aes)", key, iv, pt, ctr_encrypt(key, iv, pt), after))

# RFC 3686 test vectors 1-3 (AES-128): key || nonce, the 8-byte IV.
for key, nonce, iv, pt, want in (
        ("AE6852F8121067CC4BF7A5765577F39E", "00000030", "0000000000000000", "53696E676C6520626C6F636B206D7367",
         "E4095D4FB7A7B3792D6175A3261311B8"),
        ("7E24067817FAE0D743D6CE1F32539163", "006CB6DB", "C0543B59DA48D90B",
         "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "5104A106168A72D9790D41EE8EDAD388EB2E1EFC46DA57C8FCE630DF9141BE28"),
        ("7691BE035E5020A8AC6E618529F9A0DC", "00E0017B", "27777F3F4A1786F0",
         "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20212223",
         "C1CF48A89F2FFDD9CF4652E9EFDB72D74540A42BDE6D7836D59A5CEAAEF3105325B2072F")):
    ct = ctr_encrypt(h(key), h(nonce) + h(iv) + b"\0\0\0\1", h(pt))
    assert ct == h(want)
    skcipher.append(("rfc3686(ctr(aes))", h(key) + h(nonce), h(iv), h(pt), ct, None))

# NIST SP 800-38D (the GCM paper's test cases 1-4 and 13-14).
gcm_k3 = h("feffe9928665731c6d6a8f9467308308")
gcm_iv3 = h("cafebabefacedbaddecaf888")
gcm_p3 = h("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
           "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255")
gcm_a4 = h("feedfacedeadbeeffeedfacedeadbeefabaddad2")
for key, iv, aad, pt, tag in (
        (bytes(16), bytes(12), b"", b"", "58e2fccefa7e3061367f1d57a4e7455a"),
        (bytes(16), bytes(12), b"", bytes(16), "ab6e47d42cec13bdf53a67b21257bddf"),
        (gcm_k3, gcm_iv3, b"", gcm_p3, "4d5c2af327cd64a62cf35abd2ba6fab4"),
        (gcm_k3, gcm_iv3, gcm_a4, gcm_p3[:60], "5bc94fbc3221a5db94fae95ae7121a47"),
        (bytes(32), bytes(12), b"", b"", "530f8afbc74536b9a963b4f1c4cb738b"),
        (bytes(32), bytes(12), b"", bytes(16), "d0d1c8a799996bf0265b98b5d48ab919")):
    out = AESGCM(key).encrypt(iv, pt, aad)
    assert out[-16:] == h(tag)
    aead.append(("gcm(aes)", key, iv, aad, pt, out, 16))

# Odd lengths: 13 bytes of associated data, 17 of payload; short tags.
odd_key = pattern(16, 5, 1)
odd_iv = pattern(12, 3, 9)
odd_ad = pattern(13, 13, 2)
odd_pt = pattern(17, 17, 4)
for authsize in (16, 13, 4):
    out = AESGCM(odd_key).encrypt(odd_iv, odd_pt, odd_ad)
    aead.append(("gcm(aes)", odd_key, odd_iv, odd_ad, odd_pt, out[:17] + out[17:17 + authsize], authsize))
out = AESGCM(pattern(24, 9, 2)).encrypt(odd_iv, pattern(100, 3, 1), pattern(40, 7, 7))
aead.append(("gcm(aes)", pattern(24, 9, 2), odd_iv, pattern(40, 7, 7), pattern(100, 3, 1), out, 16))

# RFC 3610 packet vectors 1-3: 13-byte nonce (L = 2), 8-byte tags, 8 bytes of AD.
ccm_key = h("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF")
for nonce, n, want in (("00000003020100A0A1A2A3A4A5", 31,
                        "588C979A61C663D2F066D0C2C0F989806D5F6B61DAC38417E8D12CFDF926E0"),
                       ("00000004030201A0A1A2A3A4A5", 32,
                        "72C91A36E135F8CF291CA894085C87E3CC15C439C9E43A3BA091D56E10400916"),
                       ("00000005040302A0A1A2A3A4A5", 33,
                        "51B1E5F44A197D1DA46B0F8E2D282AE871E838BB64DA8596574ADAA76FBD9FB0C5")):
    msg = bytes(range(n))
    out = AESCCM(ccm_key, tag_length=8).encrypt(h(nonce), msg[8:], msg[:8])
    assert out == h(want)
    aead.append(("ccm(aes)", ccm_key, b"\x01" + h(nonce) + b"\0\0", msg[:8], msg[8:], out, 8))

# CCM with other L, odd lengths and every tag size.
for l, authsize, adlen, ptlen in ((4, 16, 13, 17), (8, 4, 0, 1), (3, 6, 31, 0), (2, 14, 1, 40)):
    nonce = pattern(15 - l, 3, l)
    key = pattern(16, 7, authsize)
    out = AESCCM(key, tag_length=authsize).encrypt(nonce, pattern(ptlen, 5, 1), pattern(adlen, 11, 3))
    aead.append(("ccm(aes)", key, bytes([l - 1]) + nonce + bytes(l), pattern(adlen, 11, 3), pattern(ptlen, 5, 1),
                 out, authsize))

# RFC 4106: key || 4-byte salt; the request's AD is the ESP header and the IV.
for hdr_len, authsize, ptlen in ((8, 16, 17), (12, 8, 32), (8, 12, 1)):
    key = pattern(16, 3, hdr_len)
    salt = pattern(4, 5, 7)
    iv = pattern(8, 9, authsize)
    hdr = pattern(hdr_len, 13, 1)
    pt = pattern(ptlen, 7, 2)
    out = AESGCM(key).encrypt(salt + iv, pt, hdr)
    out = out[:ptlen] + out[ptlen:ptlen + authsize]
    aead.append(("rfc4106(gcm(aes))", key + salt, iv, hdr + iv, pt, out, authsize))

# RFC 4309: key || 3-byte salt; the nonce is the salt and the 8-byte IV (L = 4).
for hdr_len, authsize, ptlen in ((8, 16, 17), (12, 8, 32), (8, 12, 5)):
    key = pattern(16, 5, hdr_len)
    salt = pattern(3, 7, 9)
    iv = pattern(8, 3, authsize)
    hdr = pattern(hdr_len, 11, 4)
    pt = pattern(ptlen, 9, 6)
    out = AESCCM(key, tag_length=authsize).encrypt(salt + iv, pt, hdr)
    aead.append(("rfc4309(ccm(aes))", key + salt, iv, hdr + iv, pt, out, authsize))

# RFC 4543: everything (header, IV, payload) authenticated, the payload in clear.
for hdr_len, ptlen in ((8, 17), (12, 0), (8, 64)):
    key = pattern(16, 11, hdr_len)
    salt = pattern(4, 3, 3)
    iv = pattern(8, 5, ptlen)
    hdr = pattern(hdr_len, 7, 8)
    pt = pattern(ptlen, 13, 5)
    tag = AESGCM(key).encrypt(salt + iv, b"", hdr + iv + pt)
    aead.append(("rfc4543(gcm(aes))", key + salt, iv, hdr + iv, pt, pt + tag, 16))

# BLAKE2s of each size, keyed and not, over lengths around the block size.
for size in (16, 20, 28, 32):
    for keylen, msglen in ((0, 0), (0, 3), (0, 64), (0, 65), (32, 0), (1, 64), (17, 129), (32, 200)):
        key = pattern(keylen, 1, 0)
        msg = pattern(msglen, 1, 0)
        d = hashlib.blake2s(msg, digest_size=size, key=key).digest()
        hashes.append(("blake2s-%d" % (size * 8), key, msg, d))

# The CRC hashes over lengths on both sides of the word, 16-byte and three-run
# (768-byte) steps: crc32c keyed (seed, inverted at the end, the register
# from bit-at-a-time shifts checked against the published value first);
# crc32 from zlib, whose seed and result carry the inversion the hash leaves
# to its caller.


def crc32c_register(crc, data):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc


assert crc32c_register(0xFFFFFFFF, b"123456789") ^ 0xFFFFFFFF == 0xE3069283
for n in (0, 3, 17, 769, 2307):
    msg = pattern(n, 13, 7)
    for seed in (None, 0x12345678):
        key = b"" if seed is None else seed.to_bytes(4, "little")
        reg = crc32c_register(0xFFFFFFFF if seed is None else seed, msg)
        hashes.append(("crc32c", key, msg, (reg ^ 0xFFFFFFFF).to_bytes(4, "little")))
    # crc32 with seed s gives the register zlib.crc32 reaches from ~s, inverted.
    seed = 0xFFFFFFFF
    hashes.append(("crc32", seed.to_bytes(4, "little"), msg,
                   (zlib.crc32(msg, seed ^ 0xFFFFFFFF) ^ 0xFFFFFFFF).to_bytes(4, "little")))

# SHA-1 over one and two blocks (padded by the suite).
for n in (0, 3, 55, 56, 63, 64, 100):
    msg = b"abc" if n == 3 else pattern(n, 1, 0x61)
    sha1.append((msg, hashlib.sha1(msg).digest()))
assert sha1[1][1] == h("a9993e364706816aba3e25717850c26c9cd0d89d")


def cstr(b):
    return '"' + b.hex() + '"'


out = ["// Generated by tools/gen-crypto-vectors.py from Debian's python3-cryptography and",
       "// hashlib and zlib; do not edit.  Hexadecimal strings; ctext is the ciphertext and the tag.",
       "#pragma once", "", "struct skcipher_kat {", "  const char *alg, *key, *iv, *ptext, *ctext, *iv_after;", "};",
       "struct aead_kat {", "  const char *alg, *key, *iv, *assoc, *ptext, *ctext;", "  unsigned int authsize;", "};",
       "struct hash_kat {", "  const char *alg, *key, *msg, *digest;", "};",
       "struct sha1_kat {", "  const char *msg, *digest;", "};", "",
       "static const struct skcipher_kat skcipher_kats[] = {"]
for alg, key, iv, pt, ct, after in skcipher:
    out.append('    {"%s", %s, %s, %s, %s, %s},' % (alg, cstr(key), cstr(iv), cstr(pt), cstr(ct),
                                                    cstr(after) if after else "nullptr"))
out += ["};", "", "static const struct aead_kat aead_kats[] = {"]
for alg, key, iv, ad, pt, ct, a in aead:
    out.append('    {"%s", %s, %s, %s, %s, %s, %d},' % (alg, cstr(key), cstr(iv), cstr(ad), cstr(pt), cstr(ct), a))
out += ["};", "", "static const struct hash_kat hash_kats[] = {"]
for alg, key, msg, d in hashes:
    out.append('    {"%s", %s, %s, %s},' % (alg, cstr(key), cstr(msg), cstr(d)))
out += ["};", "", "static const struct sha1_kat sha1_kats[] = {"]
for msg, d in sha1:
    out.append("    {%s, %s}," % (cstr(msg), cstr(d)))
out += ["};", ""]
with open(sys.argv[1], "w") as f:
    f.write("\n".join(out))
