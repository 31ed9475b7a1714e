/*
 * Builds both lookup directions at compile time: the cells fill forward and, inverted, reverse;
 * the extras then overwrite entries of reverse alone.
 */
#include "text/cp936.h"

namespace qm::text {
namespace {

#include "text/cp936_table.inc"

constexpr bool IsCell(int lead, int trail) {
  return lead >= 0x81 && lead <= 0xFE && trail >= 0x40 && trail <= 0xFE && trail != 0x7F;
}

constexpr CodePageTables Expand() {
  CodePageTables t{};
  for (int u = 0; u < codepage::kReverseEntries; ++u) t.reverse[u] = u < 0x80 ? u : '?';
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (!IsCell(lead, trail)) continue;
      // The cells have no column for 7F, so trail 0x80 reads column 63, right after 0x7E's 62.
      std::uint16_t unit = kCells[lead - 0x81][trail - 0x40 - (trail > 0x7F)];
      t.forward[(lead - 0x80) * 256 + trail] = unit;
      // When two cells share a unit, the lower pair keeps it, as a stored pair never equals '?'.
      if (unit >= 0x80 && t.reverse[unit] == '?')
        t.reverse[unit] = static_cast<std::uint16_t>(lead << 8 | trail);
    }
  }
  for (const auto& extra : kExtras) t.reverse[extra[0]] = extra[1];
  return t;
}

}  // namespace

constexpr CodePageTables kCp936 = Expand();

}  // namespace qm::text
