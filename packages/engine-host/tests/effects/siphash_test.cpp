// SipHash: the published SipHash-2-4 vectors (key 00..0f, message 00..n-1) check the
// shared round function and message layout; SipHash-1-3 with zero keys is checked against
// CPython 3.11's hash() of bytes under PYTHONHASHSEED=0, which is that function.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "siphash.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::siphash::siphash13;
using tarvik_engine_host::siphash::siphash24;

std::vector<std::uint8_t> counting(std::size_t n, unsigned mul, unsigned add) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * mul + add) % 256);
  }
  return bytes;
}

TEST(SipHash, ReferenceVectorsOf24) {
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  const std::vector<std::pair<std::size_t, std::uint64_t>> cases{
      {0, 0x726fdb47dd0e0e31ULL}, {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL}};
  for (const auto& [n, expected] : cases) {
    EXPECT_EQ(siphash24(counting(n, 1, 0), k0, k1), expected) << n;
  }
}

TEST(SipHash, OneThreeWithZeroKeysMatchesCPython) {
  // (length, hash(bytes((i * 37 + 11) % 256 for i in range(length))) % 2**64)
  const std::vector<std::pair<std::size_t, std::uint64_t>> cases{
      {1, 2743904303020950620ULL},  {7, 16101335999914735914ULL}, {8, 1425634811386115331ULL},
      {9, 16120049362324831049ULL}, {15, 13743364237823407237ULL}, {16, 6989909122370091394ULL},
      {17, 18015170156907613097ULL}, {64, 2195542348982956310ULL}};
  for (const auto& [n, expected] : cases) {
    EXPECT_EQ(siphash13(counting(n, 37, 11)), expected) << n;
  }
  EXPECT_EQ(siphash13(std::string_view("master\xff\x00", 8)), 5706322382301844230ULL);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
