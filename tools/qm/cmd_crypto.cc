// qm des, qm rc4, qm conv: the ciphers and the text conversion.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "files.h"
#include "quelmarn.h"
#include "report.h"
#include "text.h"

namespace qmcli {
namespace {

// Both limits count bytes, not characters, and DesEncrypt checks them after the key and text have
// been converted or decoded.
constexpr size_t kDesMaxKey = 7;
constexpr size_t kDesMaxText = 1016;

// Each subcommand has its own instance. A field whose option the subcommand does not offer keeps
// the default given here.
struct CipherArgs {
  std::string input = "-";
  std::string key;
  // Tells an empty key given with --key "" from no --key at all, which key alone cannot do.
  bool key_given = false;
  std::string key_env;
  bool hex_in = false;   // the input is hexadecimal
  bool hex = false;      // write the result as hexadecimal
  bool binary = false;   // the DES cipher text as bytes, not hexadecimal
  bool replace = false;  // invalid input becomes U+FFFD (GB18030 conversions)
  std::string output;    // -o FILE
};

// The key from --key or from the variable --key-env names; a usage error
// (false) when neither is given.
bool Key(const CipherArgs& a, std::string* key) {
  if (a.key_given && !a.key_env.empty()) {
    UsageError("give the key once: --key or --key-env");
    return false;
  }
  if (!a.key_env.empty()) {
    // Null means that the variable is not set; one that is set but empty passes here as an empty
    // key.
    const char* value = std::getenv(a.key_env.c_str());
    if (!value) {
      UsageError("$" + a.key_env + " (named by --key-env) is not set");
      return false;
    }
    *key = FromTerminal(value, "the key");
    return true;
  }
  if (!a.key_given) {
    UsageError(
        "a key is needed: --key KEY, or --key-env VARIABLE (which keeps it off the command line)");
    return false;
  }
  *key = FromTerminal(a.key, "the key");
  return true;
}

// The input: its argument, or standard input for "-" (a final line end of
// a typed line is dropped); hexadecimal with --hex-in.
bool Input(const CipherArgs& a, bool text, std::string* out) {
  // With `text`, an argument goes through FromTerminal because it was typed in the terminal's
  // encoding. Standard input and decoded hexadecimal are taken as the bytes they are.
  std::string in = a.input;
  bool from_stdin = in == "-";
  if (from_stdin) {
    in = ReadStdin();
    // Drops every CR and LF at the end, so "abc\r\n" becomes "abc". Hexadecimal input goes to
    // FromHex with its line end still on.
    if (!a.hex_in) {
      while (!in.empty() && (in.back() == '\n' || in.back() == '\r')) in.pop_back();
    }
  }
  if (a.hex_in) {
    if (!FromHex(in, out)) {
      UsageError("the input is not hexadecimal");
      return false;
    }
    return true;
  }
  *out = text && !from_stdin ? FromTerminal(in, "the text") : in;
  return true;
}

// The stream is tested once, after close(). A file that did not open, a short write and a failed
// flush all leave it in a failed state, so one check covers them.
int Write(const CipherArgs& a, const std::string& bytes) {
  if (a.output.empty() || a.output == "-") {
    Data(bytes);
    return kOk;
  }
  std::ofstream out(a.output, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return Problem("cannot write " + a.output);
  return kOk;
}

// A result for people: hexadecimal, or the text in the terminal's
// encoding (escaped unless --raw), one line.
int WriteResult(const CipherArgs& a, const std::string& bytes, bool text) {
  // The bytes need not be valid Unicode, which a JSON string must be, so they travel as
  // hexadecimal. The readable form is added only for results that are text.
  if (Global().json) {
    Json f = {{"hex", ToHex(bytes)}};
    if (text) f["text"] = Gb2312ToUtf8(bytes);
    Event("result", f, "");
    return kOk;
  }
  if (a.hex) return Write(a, ToHex(bytes) + "\n");
  if (!text) return Write(a, bytes);
  // A file gets the exact bytes, with no escaping and no added line end; only standard output gets
  // the form for people.
  if (!a.output.empty() && a.output != "-") return Write(a, bytes);
  return Write(a, Shown(bytes) + "\n");
}

// A decrypted result that is not text is the sign of a wrong key, or of a
// plain text that was bytes: a guess, so a warning that leaves the status
// alone (the call did what was asked).
int CheckText(const std::string& plain) {
  if (!LooksLikeText(plain)) {
    Warn("the decrypted bytes are not text: a wrong key, or not a cipher text of this cipher",
         {{"text", false}});
  }
  return kOk;
}

int DesEncrypt(const CipherArgs& a) {
  std::string key, plain;
  // The key is checked first, so a missing key is reported before standard input is read.
  if (!Key(a, &key) || !Input(a, true, &plain)) return kUsage;
  if (key.size() > kDesMaxKey) {
    return UsageError("the key has " + std::to_string(key.size()) +
                      " bytes; the DES cipher takes at most " + std::to_string(kDesMaxKey));
  }
  if (plain.size() > kDesMaxText) {
    return UsageError("the text has " + std::to_string(plain.size()) +
                      " bytes; the DES cipher takes at most " + std::to_string(kDesMaxText));
  }
  // Filled with zeros because the result is read back as a C string: the end is marked wherever
  // Encrypt stops writing inside the buffer.
  std::vector<char> out(plain.size() + 64, '\0');
  if (!Encrypt(plain.c_str(), out.data(), key.c_str())) {
    return Problem("Encrypt refused the text (false)");
  }
  std::string cipher(out.data());
  if (Global().json) return WriteResult(a, cipher, false);
  // The + binds tighter than ?:, so only the hexadecimal form gets a line end; bytes are written
  // exactly as they are.
  return Write(a, a.binary ? cipher : ToHex(cipher) + "\n");
}

int DesDecrypt(const CipherArgs& a) {
  std::string key;
  if (!Key(a, &key)) return kUsage;
  // Does not go through Input, which would strip line ends: with --binary a last byte of 0x0A may
  // belong to the cipher text.
  std::string in = a.input == "-" ? ReadStdin() : a.input;
  std::string cipher;
  if (a.binary) {
    cipher = in;
  } else if (!FromHex(in, &cipher)) {
    return UsageError("the cipher text is not hexadecimal (give --binary for bytes)");
  }
  if (cipher.empty()) return UsageError("the cipher text is empty");
  std::vector<char> out(cipher.size() + 16, '\0');
  if (!Decrypt(cipher.c_str(), out.data(), key.c_str())) {
    return Problem(
        "Decrypt refused it: not a cipher text of this cipher, or longer than 1023 cipher bytes");
  }
  std::string plain(out.data());
  int rc = WriteResult(a, plain, true);
  // A failed write decides the status. The warning about a wrong key comes only after the result
  // has been written.
  return rc != kOk ? rc : CheckText(plain);
}

// Shared by the rc4 commands: `fn` is the library call to use, and `encrypt` says which side is
// hexadecimal. Encryption takes text and gives hexadecimal; decryption takes hexadecimal and gives
// text.
int StreamCipher(const CipherArgs& a, char*(QM_CALL* fn)(const char*, const char*), bool encrypt) {
  std::string key;
  if (!Key(a, &key)) return kUsage;
  if (key.empty()) {
    return UsageError(
        "the stream cipher needs a key of at least one byte (an empty key leaves the text as it "
        "is)");
  }
  std::string in;
  if (encrypt) {
    if (!Input(a, true, &in)) return kUsage;
  } else {
    in = a.input == "-" ? ReadStdin() : a.input;
    while (!in.empty() && (in.back() == '\n' || in.back() == '\r')) in.pop_back();
    // Lower-case digits are refused as well: "4A6F" passes, "4A6f" fails on its last digit and
    // "4A6" on its odd length. An empty input is caught here too.
    if (in.empty() || in.size() % 2 ||
        in.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
      return UsageError("the cipher text must be upper-case hexadecimal of even length");
    }
  }
  // Only encryption can get here with an empty text, since the branch above has already refused an
  // empty cipher text.
  if (in.empty()) return UsageError("the text is empty");
  const char* result = fn(in.c_str(), key.c_str());
  // A null result becomes an empty string, so the test below handles both. The text is copied
  // here, before anything else is called.
  std::string out = result ? result : "";
  if (out.empty())
    return Problem(encrypt ? "tenpt_1106 gave an empty text" : "the cipher gave an empty text");
  // The result is already hexadecimal text, so it is written or put in JSON directly; passing it
  // through WriteResult would encode it a second time.
  if (encrypt) {
    if (Global().json) {
      Event("result", {{"hex", out}}, "");
      return kOk;
    }
    return Write(a, out + "\n");
  }
  int rc = WriteResult(a, out, true);
  return rc != kOk ? rc : CheckText(out);
}

// The library's own bytes (three-byte UTF-8 for every non-ASCII character),
// for checking what it gives peers; JSON's "text" is the same text in
// standard UTF-8, which JSON needs.
int Gb2Utf8(const CipherArgs& a) {
  std::string in;
  // Passing false keeps an argument's bytes as given instead of treating them as terminal text.
  // The other conversions do the same, since the encoding of the input is what they work on.
  if (!Input(a, false, &in)) return kUsage;
  std::string out = LibraryGb2312ToUtf8(in);
  if (Global().json) {
    Event("result", {{"hex", ToHex(out)}, {"text", Gb2312ToUtf8(in)}}, "");
    return kOk;
  }
  return a.hex ? Write(a, ToHex(out) + "\n") : Write(a, out);
}

int Utf82Gb(const CipherArgs& a) {
  std::string in;
  if (!Input(a, false, &in)) return kUsage;
  size_t lost = 0;
  // Run only for its count of lost characters; the converted text is dropped. The output comes
  // from the library's own conversion on the next line.
  Utf8ToGb2312(in, &lost);
  std::string out = LibraryUtf8ToGb2312(in);
  if (lost > 0) {
    Warn(
        std::to_string(lost) + " character" + (lost == 1 ? "" : "s") + " outside GB2312 became '?'",
        {{"characters_lost", lost}});
  }
  if (Global().json) {
    Event("result", {{"hex", ToHex(out)}}, "");
    return kOk;
  }
  return a.hex ? Write(a, ToHex(out) + "\n") : Write(a, out);
}

// Handles both directions between GB18030 and standard UTF-8. Without --replace, invalid input
// fails the command and nothing is written.
int Standard(const CipherArgs& a, bool to_utf8) {
  std::string in, out;
  if (!Input(a, false, &in)) return kUsage;
  bool ok = to_utf8 ? Gb18030ToStandardUtf8(in, a.replace, &out)
                    : StandardUtf8ToGb18030(in, a.replace, &out);
  if (!ok) {
    return Problem(std::string("the input is not ") + (to_utf8 ? "GB18030" : "standard UTF-8") +
                   " (--replace puts U+FFFD in place of what is not)");
  }
  if (Global().json) {
    Json f = {{"hex", ToHex(out)}};
    std::string text;
    // JSON needs UTF-8. Going to UTF-8, the output itself is the text; going to GB18030, the
    // output is converted back for display, and the field is left out if that fails.
    if (to_utf8 || Gb18030ToStandardUtf8(out, true, &text)) f["text"] = to_utf8 ? out : text;
    Event("result", f, "");
    return kOk;
  }
  return a.hex ? Write(a, ToHex(out) + "\n") : Write(a, out);
}

// --key uses a callback, not a bound field, because it has to set key_given as well. The callback
// keeps the raw pointer, so the CipherArgs must still exist when the command line is parsed.
void AddKey(CLI::App* sub, CipherArgs* a) {
  sub->add_option_function<std::string>(
         "--key",
         [a](const std::string& v) {
           a->key = v;
           a->key_given = true;
         },
         "the key (other users of the machine can read a command line: see --key-env)")
      ->type_name("KEY");
  sub->add_option("--key-env", a->key_env, "environment variable that holds the key");
}

}  // namespace

// Builds the subcommands from one table: a row gives the group, the name, the help, the function
// to run and the options to offer. A new command in an existing group needs only a new row.
void RegisterCrypto(CLI::App& app, Commands* out) {
  using Runner = int (*)(const CipherArgs&);
  struct Spec {
    const char* group;
    const char* name;
    const char* help;
    // A plain function pointer, so the lambdas in the table can stand here only as long as they
    // capture nothing.
    Runner run;
    // Which options the subcommand offers, in this order. The "rc4 encrypt" row has true, true,
    // false, false: it takes a key and --hex-in, but neither --hex nor --binary.
    bool key, hex_in, hex, binary;
  };
  const Spec specs[] = {
      {"des", "encrypt", "encrypt a text with the DES string cipher; prints the cipher text in hex",
       DesEncrypt, true, true, false, true},
      {"des", "decrypt", "decrypt a cipher text of the DES string cipher", DesDecrypt, true, false,
       true, true},
      {"rc4", "encrypt", "encrypt a text with the stream cipher (hex out)",
       [](const CipherArgs& a) { return StreamCipher(a, tenpt_1106, true); }, true, true, false,
       false},
      {"rc4", "decrypt", "decrypt a hex text of the stream cipher",
       [](const CipherArgs& a) { return StreamCipher(a, tdypt_1106, false); }, true, false, true,
       false},
      {"rc4", "decrypt169", "decrypt a hex text made with the stream cipher's state of 169",
       [](const CipherArgs& a) { return StreamCipher(a, tjm2_1106, false); }, true, false, true,
       false},
      {"conv", "gb2utf8",
       "GB2312 to UTF-8 exactly as the library's GB2312ToUTF_8 writes it for its peers: every "
       "non-ASCII character three bytes, also below U+0800 (the middle dot E082B7, which standard "
       "decoders refuse); for standard UTF-8 use gb18030-to-utf8",
       Gb2Utf8, false, true, true, false},
      {"conv", "utf82gb",
       "UTF-8 to GB2312 exactly as the library's UTF_8ToGB2312 writes it (reads its three-byte "
       "forms too; warns of characters GB2312 lacks, written as '?')",
       Utf82Gb, false, true, true, false},
      {"conv", "gb18030-to-utf8",
       "GB18030 to standard UTF-8 with GB18030ToUTF_8: shortest forms (the middle dot C2B7), all "
       "of Unicode",
       [](const CipherArgs& a) { return Standard(a, true); }, false, true, true, false},
      {"conv", "utf8-to-gb18030",
       "standard UTF-8 to GB18030 with UTF_8ToGB18030: all of Unicode, four bytes for what "
       "GBK lacks",
       [](const CipherArgs& a) { return Standard(a, false); }, false, true, true, false},
  };
  const char* group_help[][2] = {
      {"des", "the DES string cipher"},
      {"rc4", "the text stream cipher"},
      {"conv", "text conversion: the library's GB2312 pair, and GB18030 with standard UTF-8"}};
  for (const auto& g : group_help) {
    CLI::App* group = app.add_subcommand(g[0], g[1]);
    // The group name alone is refused at parsing; a subcommand has to follow it.
    group->require_subcommand(1);
    for (const Spec& spec : specs) {
      // Compared as std::string because == on two char pointers would compare addresses, not
      // letters.
      if (std::string(spec.group) != g[0]) continue;
      // The options below hold raw pointers into this object. The lambda stored in `out` shares
      // its ownership, which keeps it alive after this function returns, when the parser fills it
      // in.
      auto args = std::make_shared<CipherArgs>();
      CLI::App* sub = group->add_subcommand(spec.name, spec.help);
      sub->add_option("input", args->input, "the input, or - for standard input (the default)");
      if (spec.key) AddKey(sub, args.get());
      if (spec.hex_in) sub->add_flag("--hex-in", args->hex_in, "the input is hexadecimal");
      if (spec.hex) sub->add_flag("--hex", args->hex, "write the result as hexadecimal");
      // Matches gb18030-to-utf8 and utf8-to-gb18030, the two commands that run Standard, where
      // `replace` is read.
      if (std::string(spec.name).find("18030") != std::string::npos) {
        sub->add_flag("--replace", args->replace,
                      "put U+FFFD in place of invalid input instead of failing");
      }
      if (spec.binary) {
        sub->add_flag("--binary", args->binary, "the cipher text as bytes, not hexadecimal");
      }
      sub->add_option("-o,--output", args->output, "write the result to this file");
      // Copied out of the table because `specs` is local and gone by the time the command runs;
      // the lambda must not refer to `spec`.
      Runner run = spec.run;
      // The stored name joins group and command, as in "des encrypt".
      out->push_back(
          {sub, std::string(spec.group) + " " + spec.name, [args, run] { return run(*args); }});
    }
  }
}

}  // namespace qmcli
