#pragma once
// 128-bit integers for intermediates of nanosecond arithmetic that can pass
// 64 bits (products, sums of squares). __extension__ keeps -Wpedantic quiet.

namespace velkarin::base {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;

}  // namespace velkarin::base
