// qm des, qm rc4, qm conv: the ciphers and the text conversion.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "console.h"
#include "quelmarn.h"

namespace qmcli {
namespace {

// The input of a command: its argument, or standard input for "-" (a final
// line end of a typed line is dropped); hexadecimal with --hex-in.
bool Input(const Invocation& inv, bool text, std::string* out) {
  std::string in = inv.Positional().empty() ? "-" : inv.Positional()[0];
  if (in == "-") {
    in = ReadStdin();
    if (!inv.Has("hex-in")) {
      while (!in.empty() && (in.back() == '\n' || in.back() == '\r')) in.pop_back();
    }
  }
  if (inv.Has("hex-in")) {
    if (!FromHex(in, out)) {
      UsageError("the input is not hexadecimal");
      return false;
    }
    return true;
  }
  *out = text ? FromTerminal(in) : in;
  return true;
}

void Output(const Invocation& inv, const std::string& bytes, bool text) {
  if (inv.Has("hex")) {
    WriteStdout(ToHex(bytes) + "\n");
  } else if (text) {
    WriteStdout(ForTerminal(bytes) + "\n");
  } else {
    WriteStdout(bytes);
  }
}

int DesEncrypt(const Invocation& inv) {
  std::string plain;
  if (!Input(inv, true, &plain)) return kUsage;
  std::string key = FromTerminal(inv.Get("key"));
  std::vector<char> out(plain.size() * 2 + 64, '\0');
  if (!Encrypt(plain.c_str(), out.data(), key.c_str())) {
    std::fprintf(stderr, "qm: Encrypt failed (the key has at most 7 characters, the text at most 1016 bytes)\n");
    return kFailed;
  }
  std::string cipher(out.data());
  // The cipher text is bytes: hexadecimal unless raw bytes are asked for.
  if (inv.Has("raw")) {
    WriteStdout(cipher);
  } else {
    WriteStdout(ToHex(cipher) + "\n");
  }
  return kOk;
}

int DesDecrypt(const Invocation& inv) {
  std::string in = inv.Positional().empty() ? "-" : inv.Positional()[0];
  if (in == "-") in = ReadStdin();
  std::string cipher;
  if (inv.Has("raw")) {
    cipher = in;
  } else if (!FromHex(in, &cipher)) {
    return UsageError("the cipher text is not hexadecimal (give --raw for bytes)");
  }
  std::string key = FromTerminal(inv.Get("key"));
  std::vector<char> out(cipher.size() + 16, '\0');
  if (!Decrypt(cipher.c_str(), out.data(), key.c_str())) {
    std::fprintf(stderr, "qm: Decrypt failed: not a cipher text of this cipher\n");
    return kFailed;
  }
  Output(inv, std::string(out.data()), true);
  return kOk;
}

int StreamCipher(const Invocation& inv, char* (QM_CALL* fn)(const char*, const char*), bool encrypt) {
  std::string in;
  if (encrypt) {
    if (!Input(inv, true, &in)) return kUsage;
  } else {
    in = inv.Positional().empty() ? "-" : inv.Positional()[0];
    if (in == "-") in = ReadStdin();
    while (!in.empty() && (in.back() == '\n' || in.back() == '\r')) in.pop_back();
  }
  std::string key = FromTerminal(inv.Get("key"));
  const char* result = fn(in.c_str(), key.c_str());
  std::string out = result ? result : "";
  if (out.empty() && !in.empty()) {
    std::fprintf(stderr, "qm: %s\n", encrypt ? "nothing to encrypt"
                                             : "not a cipher text (upper-case hexadecimal, even length)");
    return kFailed;
  }
  if (encrypt) {
    WriteStdout(out + "\n");
  } else {
    Output(inv, out, true);
  }
  return kOk;
}

int Rc4Encrypt(const Invocation& inv) { return StreamCipher(inv, tenpt_1106, true); }
int Rc4Decrypt(const Invocation& inv) { return StreamCipher(inv, tdypt_1106, false); }
int Rc4Decrypt169(const Invocation& inv) { return StreamCipher(inv, tjm2_1106, false); }

int Gb2Utf8(const Invocation& inv) {
  std::string in;
  if (!Input(inv, false, &in)) return kUsage;
  std::string out(in.size() * 3 / 2 + 4, '\0');
  int n = GB2312ToUTF_8(&out[0], in.c_str());
  Output(inv, out.substr(0, static_cast<size_t>(n)), false);
  return kOk;
}

int Utf82Gb(const Invocation& inv) {
  std::string in;
  if (!Input(inv, false, &in)) return kUsage;
  std::string out(in.size() + 1, '\0');
  int n = UTF_8ToGB2312(&out[0], in.c_str());
  Output(inv, out.substr(0, static_cast<size_t>(n)), false);
  return kOk;
}

}  // namespace

void RegisterCrypto(std::vector<Command>* out) {
  const Option key = {"key", "KEY", "the key", nullptr};
  const Option hex = {"hex", nullptr, "write the result as hexadecimal", nullptr};
  const Option hex_in = {"hex-in", nullptr, "the input is hexadecimal", nullptr};
  out->push_back({"des", "encrypt", "[TEXT|-]",
                  "encrypt a text with the DES string cipher; prints the cipher text in hex",
                  {key, hex_in, {"raw", nullptr, "write the cipher text as bytes", nullptr}}, 0, 1,
                  DesEncrypt});
  out->push_back({"des", "decrypt", "[HEX|-]", "decrypt a cipher text of the DES string cipher",
                  {key, hex, {"raw", nullptr, "the cipher text is bytes, not hex", nullptr}}, 0, 1,
                  DesDecrypt});
  out->push_back({"rc4", "encrypt", "[TEXT|-]", "encrypt a text with the stream cipher (hex out)",
                  {key, hex_in}, 0, 1, Rc4Encrypt});
  out->push_back({"rc4", "decrypt", "[HEX|-]", "decrypt a hex text of the stream cipher", {key, hex},
                  0, 1, Rc4Decrypt});
  out->push_back({"rc4", "decrypt169", "[HEX|-]",
                  "decrypt a hex text made with the stream cipher's state of 169", {key, hex}, 0, 1,
                  Rc4Decrypt169});
  out->push_back({"conv", "gb2utf8", "[TEXT|-]", "convert GB2312 bytes to the library's UTF-8",
                  {hex, hex_in}, 0, 1, Gb2Utf8});
  out->push_back({"conv", "utf82gb", "[TEXT|-]", "convert UTF-8 bytes to GB2312", {hex, hex_in}, 0, 1,
                  Utf82Gb});
}

}  // namespace qmcli
