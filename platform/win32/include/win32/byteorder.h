// Byte order of the on-disk, wire and device formats: little-endian (le::)
// and big-endian (be::) fields read and written byte by byte, at any
// alignment, through any byte type (uint8_t, UCHAR, char).
#pragma once
#include <cstddef>
#include <cstdint>

namespace byteorder_detail {
template <class B>
concept Byte = sizeof(B) == 1;
template <class B>
constexpr uint8_t U(B b) {
  return static_cast<uint8_t>(b);
}
}  // namespace byteorder_detail

namespace le {
using byteorder_detail::Byte;
using byteorder_detail::U;

// The n low bytes of v, lowest first.
template <Byte B>
constexpr void Put(B* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<B>(v >> (8 * i));
}
template <Byte B>
constexpr uint64_t Get(const B* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | U(p[i]);
  return v;
}
template <Byte B>
constexpr void Put16(B* p, uint32_t v) {
  Put(p, v, 2);
}
template <Byte B>
constexpr void Put32(B* p, uint32_t v) {
  Put(p, v, 4);
}
template <Byte B>
constexpr void Put64(B* p, uint64_t v) {
  Put(p, v, 8);
}
template <Byte B>
constexpr uint16_t Get16(const B* p) {
  return static_cast<uint16_t>(U(p[0]) | U(p[1]) << 8);
}
template <Byte B>
constexpr uint32_t Get32(const B* p) {
  return uint32_t(U(p[0])) | uint32_t(U(p[1])) << 8 | uint32_t(U(p[2])) << 16 | uint32_t(U(p[3])) << 24;
}
template <Byte B>
constexpr uint64_t Get64(const B* p) {
  return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32;
}

}  // namespace le

namespace be {
using byteorder_detail::Byte;
using byteorder_detail::U;

// The n low bytes of v, highest first.
template <Byte B>
constexpr void Put(B* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<B>(v >> (8 * (n - 1 - i)));
}
template <Byte B>
constexpr uint64_t Get(const B* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | U(p[i]);
  return v;
}
template <Byte B>
constexpr void Put16(B* p, uint32_t v) {
  Put(p, v, 2);
}
template <Byte B>
constexpr void Put32(B* p, uint32_t v) {
  Put(p, v, 4);
}
template <Byte B>
constexpr void Put64(B* p, uint64_t v) {
  Put(p, v, 8);
}
template <Byte B>
constexpr uint16_t Get16(const B* p) {
  return static_cast<uint16_t>(U(p[0]) << 8 | U(p[1]));
}
template <Byte B>
constexpr uint32_t Get32(const B* p) {
  return uint32_t(U(p[0])) << 24 | uint32_t(U(p[1])) << 16 | uint32_t(U(p[2])) << 8 | uint32_t(U(p[3]));
}
template <Byte B>
constexpr uint64_t Get64(const B* p) {
  return uint64_t(Get32(p)) << 32 | Get32(p + 4);
}

}  // namespace be
