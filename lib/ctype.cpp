// The character-class table: one set of class bits per byte value,
// following ISO 8859-1 (0x80-0x9f carry no class at all).
#include "nolvo/ctype.h"

namespace {
constexpr unsigned char U = CT_UPPER, L = CT_LOWER, D = CT_DIGIT, C = CT_CNTRL, P = CT_PUNCT,
                        S = CT_SPACE, X = CT_HEX, SP = CT_HARDSP;
}

extern "C" const unsigned char _ctype[256] = {
    C, C, C, C, C, C, C, C,  // 00-07
    C, C|S, C|S, C|S, C|S, C|S, C, C,  // 08-0f
    C, C, C, C, C, C, C, C,  // 10-17
    C, C, C, C, C, C, C, C,  // 18-1f
    S|SP, P, P, P, P, P, P, P,  // 20-27
    P, P, P, P, P, P, P, P,  // 28-2f
    D, D, D, D, D, D, D, D,  // 30-37
    D, D, P, P, P, P, P, P,  // 38-3f
    P, U|X, U|X, U|X, U|X, U|X, U|X, U,  // 40-47
    U, U, U, U, U, U, U, U,  // 48-4f
    U, U, U, U, U, U, U, U,  // 50-57
    U, U, U, P, P, P, P, P,  // 58-5f
    P, L|X, L|X, L|X, L|X, L|X, L|X, L,  // 60-67
    L, L, L, L, L, L, L, L,  // 68-6f
    L, L, L, L, L, L, L, L,  // 70-77
    L, L, L, P, P, P, P, C,  // 78-7f
    0, 0, 0, 0, 0, 0, 0, 0,  // 80-87
    0, 0, 0, 0, 0, 0, 0, 0,  // 88-8f
    0, 0, 0, 0, 0, 0, 0, 0,  // 90-97
    0, 0, 0, 0, 0, 0, 0, 0,  // 98-9f
    S|SP, P, P, P, P, P, P, P,  // a0-a7
    P, P, P, P, P, P, P, P,  // a8-af
    P, P, P, P, P, P, P, P,  // b0-b7
    P, P, P, P, P, P, P, P,  // b8-bf
    U, U, U, U, U, U, U, U,  // c0-c7
    U, U, U, U, U, U, U, U,  // c8-cf
    U, U, U, U, U, U, U, P,  // d0-d7
    U, U, U, U, U, U, U, L,  // d8-df
    L, L, L, L, L, L, L, L,  // e0-e7
    L, L, L, L, L, L, L, L,  // e8-ef
    L, L, L, L, L, L, L, P,  // f0-f7
    L, L, L, L, L, L, L, L,  // f8-ff
};
