// The packet checksums against their bitwise definitions, over random
// lengths and start offsets, so that the folding path, the table path and
// the seams between them (the 64-byte threshold, 16-byte tails) all meet
// the plain algorithm.
#include "tb/crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

std::uint32_t BitwiseCrc32(const unsigned char* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

std::uint16_t BitwiseCrc16(const unsigned char* p, std::size_t n) {
  std::uint16_t c = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
  }
  return c;
}

class CrcDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 random(20240611);
    for (auto& b : bytes_) b = static_cast<unsigned char>(random());
    // Lengths around every seam, then random ones up to a full block.
    for (std::size_t n = 0; n <= 200; ++n) lengths_.push_back(n);
    std::uniform_int_distribution<std::size_t> length(0, 8000);
    for (int i = 0; i < 300; ++i) lengths_.push_back(length(random));
    lengths_.push_back(8000);
  }

  std::vector<unsigned char> bytes_ = std::vector<unsigned char>(8000 + 64);
  std::vector<std::size_t> lengths_;
};

TEST_F(CrcDifferential, Crc32MatchesTheBitwiseDefinition) {
  RecordProperty("path", qm::tb::crc_detail::Folds() ? "carry-less multiply" : "tables");
  std::mt19937 random(5);
  for (std::size_t n : lengths_) {
    std::size_t offset = random() % 64;
    const unsigned char* p = bytes_.data() + offset;
    std::uint32_t expected = BitwiseCrc32(p, n);
    ASSERT_EQ(qm::tb::Crc32(p, n), expected) << "length " << n << " offset " << offset;
    ASSERT_EQ(qm::tb::crc_detail::Crc32Tables(p, n), expected)
        << "tables alone, length " << n << " offset " << offset;
  }
}

TEST_F(CrcDifferential, Crc16MatchesTheBitwiseDefinition) {
  std::mt19937 random(6);
  for (std::size_t n : lengths_) {
    std::size_t offset = random() % 64;
    const unsigned char* p = bytes_.data() + offset;
    std::uint16_t expected = BitwiseCrc16(p, n);
    ASSERT_EQ(qm::tb::Crc16Modbus(p, n), expected) << "length " << n << " offset " << offset;
    ASSERT_EQ(qm::tb::crc_detail::Crc16Tables(p, n), expected)
        << "tables alone, length " << n << " offset " << offset;
  }
}

}  // namespace
