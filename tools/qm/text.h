// Texts between the terminal, the library and JSON: the terminal's
// encoding, GB2312 for the library, escaping of control bytes, hex.
#ifndef QM_TOOLS_QM_TEXT_H_
#define QM_TOOLS_QM_TEXT_H_

#include <cstddef>
#include <cstdio>
#include <string>

namespace qmcli {

// Whether the terminal (the locale, or the Windows console) speaks UTF-8;
// otherwise it is taken to speak the library's code page.
bool TerminalIsUtf8();

// Writes text to stdout or stderr. On a Windows console the characters go
// out as such (UTF-8, or else the GB2312 form), whatever the console's
// code page; elsewhere the bytes go out as they are.
void WriteText(FILE* stream, const std::string& bytes);

// GB2312 bytes as UTF-8 in its shortest form.
std::string Gb2312ToUtf8(const std::string& gb2312);

// UTF-8 as GB2312. `lost` counts the characters that GB2312 lacks (sent
// as '?').
std::string Utf8ToGb2312(const std::string& utf8, std::size_t* lost);

// Exactly what the library's GB2312ToUTF_8 and UTF_8ToGB2312 write (every
// non-ASCII character three bytes of UTF-8, the middle dot E0 82 B7), each
// piece between zero bytes converted on its own.
std::string LibraryGb2312ToUtf8(const std::string& gb2312);
std::string LibraryUtf8ToGb2312(const std::string& utf8);

// GB18030ToUTF_8 and UTF_8ToGB18030 over each piece between zero bytes;
// false (with `out` untouched) when `replace` is false and a piece is not
// valid input.
bool Gb18030ToStandardUtf8(const std::string& gb18030, bool replace, std::string* out);
bool StandardUtf8ToGb18030(const std::string& utf8, bool replace, std::string* out);

// A GB2312 text for the terminal: UTF-8 where the terminal speaks it.
std::string ForTerminal(const std::string& gb2312);

// A text typed at the terminal, for the library in GB2312; warns on stderr
// (once per text) when characters were lost, naming `what`.
std::string FromTerminal(const std::string& typed, const std::string& what);

// Control bytes (below 0x20, 0x7F) and the backslash written as \n, \r,
// \t, \\ and \xHH, so that a received text keeps to one line and cannot
// steer the terminal.
std::string EscapeControls(const std::string& text);

// The form in which qm prints a text from a peer or the library: in the
// terminal's encoding, escaped unless --raw.
std::string Shown(const std::string& gb2312);

// Bytes as upper-case hexadecimal, and back (false on a bad digit or an
// odd count; white space between digits is allowed).
std::string ToHex(const std::string& bytes);
bool FromHex(const std::string& hex, std::string* bytes);

// Whether the bytes read as text of the library's code page: printable
// ASCII, tab, line ends and well-formed double-byte characters.
bool LooksLikeText(const std::string& bytes);

}  // namespace qmcli

#endif  // QM_TOOLS_QM_TEXT_H_
