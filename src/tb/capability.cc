#include "tb/capability.h"

#include <cstring>

namespace qm::tb::cap {
namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ValidName(const char* name) {
  if (name == nullptr || !IsLower(name[0])) return false;
  int n = 0;
  for (; name[n] != '\0'; ++n) {
    if (n >= kMaxName || !(IsLower(name[n]) || IsDigit(name[n]))) return false;
  }
  return true;
}

bool AddField(Offer* o, const char* name, bool has_value, std::uint32_t value) {
  if (o->count >= kMaxFields || !ValidName(name) || (has_value && value > 999999999u)) {
    return false;
  }
  Field& f = o->fields[o->count++];
  std::memset(f.name, 0, sizeof f.name);
  std::memcpy(f.name, name, std::strlen(name));
  f.has_value = has_value;
  f.value = has_value ? value : 0;
  return true;
}

const Field* Find(const Offer& o, const char* name) {
  for (int i = 0; i < o.count; ++i) {
    if (std::strcmp(o.fields[i].name, name) == 0) return &o.fields[i];
  }
  return nullptr;
}

}  // namespace

bool Offer::Add(const char* name) { return AddField(this, name, false, 0); }
bool Offer::Add(const char* name, std::uint32_t value) { return AddField(this, name, true, value); }
bool Offer::Has(const char* name) const { return Find(*this, name) != nullptr; }

bool Offer::Value(const char* name, std::uint32_t* value) const {
  const Field* f = Find(*this, name);
  if (f == nullptr || !f->has_value) return false;
  *value = f->value;
  return true;
}

int FormatAck(const Offer& offer, char* out, int room) {
  char text[kMaxAckData + 1];
  int n = 0;
  auto put = [&](const char* s, int len) {
    if (n + len > kMaxAckData) return false;
    std::memcpy(text + n, s, static_cast<std::size_t>(len));
    n += len;
    return true;
  };
  if (!put("1", 1) || !put(kMark, static_cast<int>(std::strlen(kMark)))) return -1;
  for (int i = 0; i < offer.count && i < kMaxFields; ++i) {
    const Field& f = offer.fields[i];
    if (!ValidName(f.name)) return -1;
    if (!put(i == 0 ? ":" : ",", 1) || !put(f.name, static_cast<int>(std::strlen(f.name))))
      return -1;
    if (f.has_value) {
      if (f.value > 999999999u) return -1;
      char digits[10];
      int d = 0;
      std::uint32_t v = f.value;
      do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0);
      char value[11];
      value[0] = '=';
      for (int k = 0; k < d; ++k) value[1 + k] = digits[d - 1 - k];
      if (!put(value, d + 1)) return -1;
    }
  }
  if (out == nullptr || n + 1 > room) return -1;
  std::memcpy(out, text, static_cast<std::size_t>(n));
  out[n] = '\0';
  return n;
}

bool ParseAck(const char* data, int length, Offer* offer) {
  *offer = Offer();
  const int mark = static_cast<int>(std::strlen(kMark));
  if (data == nullptr || length < 1 + mark || length > kMaxAckData) return false;
  if (data[0] != '1' || std::memcmp(data + 1, kMark, static_cast<std::size_t>(mark)) != 0) {
    return false;
  }
  int i = 1 + mark;
  if (i == length) return true;
  if (data[i] != ':') return false;
  ++i;
  Offer parsed;
  for (;;) {
    char name[kMaxName + 1] = {};
    int n = 0;
    while (i < length && (IsLower(data[i]) || IsDigit(data[i]))) {
      if (n >= kMaxName) return false;
      name[n++] = data[i++];
    }
    if (n == 0 || !IsLower(name[0])) return false;
    bool has_value = false;
    std::uint32_t value = 0;
    if (i < length && data[i] == '=') {
      ++i;
      int d = 0;
      while (i < length && IsDigit(data[i])) {
        if (++d > 9) return false;
        value = value * 10 + static_cast<std::uint32_t>(data[i++] - '0');
      }
      if (d == 0) return false;
      has_value = true;
    }
    if (!AddField(&parsed, name, has_value, value)) return false;
    if (i == length) break;
    if (data[i] != ',') return false;
    ++i;
  }
  *offer = parsed;
  return true;
}

std::uint16_t MessageNumber(std::int64_t listen_ms) {
  if (listen_ms < 0) listen_ms = 0;
  if (listen_ms > kMaxListenMs) listen_ms = kMaxListenMs;
  return static_cast<std::uint16_t>(kSenderBit |
                                    static_cast<std::uint16_t>(listen_ms / kListenUnitMs));
}

bool ParseMessageNumber(std::uint16_t number, int* listen_ms) {
  if ((number & kSenderBit) == 0) return false;
  *listen_ms = (number & 0x7FFF) * kListenUnitMs;
  return true;
}

}  // namespace qm::tb::cap
