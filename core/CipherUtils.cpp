/*
 * Signed 32-bit minimum and maximum; on a tie both return b.
 */
#include "core/CipherUtils.h"

int32_t IntMin(int32_t a, int32_t b) {
    return a < b ? a : b;
}
int32_t IntMax(int32_t a, int32_t b) {
    return a > b ? a : b;
}
