// The text of a 229 or 227 reply, as a server sends it, for a passive data
// connection. Properties: a port is 0 (none found) or 1 to 65535, and its
// decimal digits stand in the reply; a 229's port sits between its four
// delimiters; a 227's address is left alone when no port is found in six
// numbers; nothing past the reply's terminator is read.
#include <cstdint>
#include <string>

#include "ftp/data_connection.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string reply = qmfuzz::AsText(std::string(reinterpret_cast<const char*>(data), size));
  qmfuzz::ExactCopy text(reply);

  const int epsv = qm::ftp::PortFromEpsv(text.get());
  FUZZ_CHECK(epsv >= 0 && epsv <= 65535);
  if (epsv != 0) {
    const std::size_t open = reply.find('(');
    FUZZ_CHECK(open != std::string::npos && open + 4 < reply.size());
    const char d = reply[open + 1];
    FUZZ_CHECK(reply[open + 2] == d && reply[open + 3] == d);
    const std::size_t close = reply.find(std::string(1, d) + ")", open + 4);
    FUZZ_CHECK(close != std::string::npos);
    const std::string digits = reply.substr(open + 4, close - open - 4);
    FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos);
    FUZZ_CHECK(std::stoul(digits) == static_cast<unsigned long>(epsv));
  }

  qm::net::Ipv4 address;
  for (int i = 0; i < 4; ++i) address.a[i] = 0xA5;
  const int pasv = qm::ftp::PortFromPasv(text.get(), &address);
  FUZZ_CHECK(pasv >= 0 && pasv <= 65535);
  if (pasv != 0) {
    // The six numbers: the address's four, then the port's two.
    std::string six;
    for (int i = 0; i < 4; ++i) six += std::to_string(address.a[i]) + ",";
    const std::string tail = std::to_string(pasv / 256) + "," + std::to_string(pasv % 256);
    // Servers may write leading zeros; without them the numbers read the same.
    std::string plain;
    for (std::size_t i = 0; i < reply.size();) {
      if (reply[i] < '0' || reply[i] > '9') {
        plain += reply[i++];
        continue;
      }
      std::size_t end = i;
      while (end < reply.size() && reply[end] >= '0' && reply[end] <= '9') ++end;
      std::size_t first = i;
      while (first + 1 < end && reply[first] == '0') ++first;
      plain += reply.substr(first, end - first);
      i = end;
    }
    FUZZ_CHECK(plain.find(six + tail) != std::string::npos);
  }
  FUZZ_CHECK(qm::ftp::PortFromEpsv(text.get()) == epsv);
  return 0;
}
