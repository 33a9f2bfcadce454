// Small helpers of the cipher units.
#pragma once

#include <cstdint>

int32_t IntMin(int32_t a, int32_t b);
int32_t IntMax(int32_t a, int32_t b);
