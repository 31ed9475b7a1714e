// The trace log of a channel: plain-text files beside the host program,
// <folder of the executable>log<sep>MM-DD<sep><port>_send.txt and _rev.txt,
// one line per event: "HH:MM:SS text" and CR LF. It is switched on for the
// whole machine by the value "是" of the key "跟踪日志" in section
// quelmarn of win.ini, read when a channel opens.
//
// The trace never changes an outcome: a line that cannot be written is
// lost. Each line opens, appends to and closes its file.
//
// Thread-safe: lines are written under one process-wide lock.
#ifndef QM_TB_TRACE_H_
#define QM_TB_TRACE_H_

#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace qm::tb {

constexpr int kLogDirRoom = 512;
constexpr int kDateFolderRoom = 6;
constexpr int kPortTextRoom = 10;

// A channel's trace fields.
struct TraceTarget {
  bool on = false;
  char log_dir[kLogDirRoom] = {};  // ends with the separator
  char port_text[kPortTextRoom] = {};
  char date_folder[kDateFolderRoom] = {};  // of the last line; under the trace lock
};

enum class Which { kSend = 0, kReceive = 1 };

// Whether win.ini switches the trace on (also through the UTF-8 spelling
// of the key and the value where the file may be UTF-8).
bool TraceSwitchOn();

// Reads the switch; when it is on, makes the log folder beside the
// executable and stores it. Returns whether the trace is on. A folder whose
// name would not fit the log directory's room leaves the trace off.
bool OpenTraceLog(TraceTarget* target);

// Appends one line (text up to its first zero byte) when the trace is on.
// Never throws: a line that cannot be made or written is lost.
void TraceLog(TraceTarget& target, Which which, const char* text);

// The bytes of one line, as text mode writes them on Windows: every line
// feed of the text becomes CR LF, and CR LF ends the line.
std::string FormatTraceLine(const LocalTime& time, const char* text);

// The lines the channels write.
namespace lines {
// Send trace.
inline constexpr const char* kSendAnsi =
    "\xb7\xa2\xcb\xcd:\xca\xfd\xbe\xdd\xb1\xe0\xc2\xeb\xca\xc7"
    "ansi";  // 发送:数据编码是ansi
inline constexpr const char* kSendUtf8 =
    "send:\xca\xfd\xbe\xdd\xb1\xe0\xc2\xeb\xca\xc7utf8";  // send:数据编码是utf8
inline constexpr const char* kStart = "start:----------";
inline constexpr const char* kEnd = "end:----------";
inline constexpr const char* kSendFailed =
    "send:\xb7\xa2\xcb\xcd\xca\xa7\xb0\xdc!";                        // send:发送失败!
inline constexpr const char* kAckTimeout = "ack:\xb3\xac\xca\xb1!";  // ack:超时!
inline constexpr const char* kAckPeerChecksumFailed =
    "ack:\xb7\xa2\xcb\xcd\xca\xa7\xb0\xdc,\xb6\xd4\xb7\xbd"
    "crc\xd0\xa3\xd1\xe9\xca\xa7\xb0\xdc";  // ack:发送失败,对方crc校验失败
inline constexpr const char* kAckNothingRead =
    "ack:\xc3\xbb\xd3\xd0\xb6\xc1\xb5\xbd\xca\xfd\xbe\xdd!";  // ack:没有读到数据!
inline constexpr const char* kAckReceived =
    "ack:\xbd\xd3\xca\xd5\xb5\xbd\xca\xfd\xbe\xdd!";  // ack:接收到数据!
inline constexpr const char* kAckNotAck =
    "ack:\xb1\xa8\xce\xc4\xcd\xb7\xb2\xbb\xca\xc7"
    "ack\xb1\xea\xca\xb6!";  // ack:报文头不是ack标识!
inline constexpr const char* kAckWrongSender = "ack:IP/port\xb2\xbb\xb6\xd4!";  // ack:IP/port不对!
inline constexpr const char* kAckWrongSerial =
    "ack:\xc1\xf7\xcb\xae\xba\xc5/\xb1\xa8\xce\xc4\xd0\xf2\xba\xc5\xb2\xbb\xd5\xfd\xc8\xb7!";  // ack:流水号/报文序号不正确!
inline constexpr const char* kAckZero =
    "ack:ack\xbb\xd8\xb8\xb4\xc4\xda\xc8\xdd\xb2\xbb\xca\xc7"
    "1\xca\xc7"
    "0";  // ack:ack回复内容不是1是0
inline constexpr const char* kDescriptionFailed =
    "\xb1\xa8\xce\xc4\xc3\xe8\xca\xf6\xb7\xa2\xcb\xcd\xca\xa7\xb0\xdc!";  // 报文描述发送失败!
inline constexpr const char* kWrongNumber = "\xd0\xf2\xba\xc5\xb2\xbb\xb6\xd4!";  // 序号不对!
inline constexpr const char* kReinitialised =
    "\xd6\xd8\xd0\xc2\xb3\xf5\xca\xbc\xbb\xaf";  // 重新初始化
// Receive trace.
inline constexpr const char* kNothingRead =
    "rev:\xc3\xbb\xd3\xd0\xb6\xc1\xb5\xbd\xcf\xfb\xcf\xa2";  // rev:没有读到消息
inline constexpr const char* kReceivedBelow =
    "<<<<\xcf\xc2\xc3\xe6\xce\xaa\xca\xd5\xb5\xbd\xb5\xc4\xca\xfd\xbe\xdd\xa3\xba";  // <<<<下面为收到的数据：
inline constexpr const char* kReceivedEnd = ">>>>";
inline constexpr const char* kFormatAnsi =
    "\xb1\xe0\xc2\xeb\xb8\xf1\xca\xbd\xce\xaa"
    "ansi";  // 编码格式为ansi
inline constexpr const char* kFormatUtf8 =
    "\xbd\xd3\xca\xd5:\xb1\xe0\xc2\xeb\xb8\xf1\xca\xbd\xce\xaautf-8";  // 接收:编码格式为utf-8
inline constexpr const char* kBadHeader =
    "\xbb\xf1\xc8\xa1\xd7\xd6\xcd\xb7\xb2\xbb\xb6\xd4";  // 获取字头不对
inline constexpr const char* kConvertedBegin = "<<<<<<<<<<<<<<";
inline constexpr const char* kConvertedEnd = ">>>>>>>>>>>>";
inline constexpr const char* kZerosLengthMismatch =
    "rev:crc\xce\xaa\xca\xae\xb6\xfe\xb8\xf6"
    "0\xca\xb1,\xb3\xa4\xb6\xc8\xb2\xbb\xd2\xbb\xd6\xc2!";  // rev:crc为十二个0时,长度不一致!
inline constexpr const char* kOurCrc =
    "\xb1\xbe\xb7\xbd"
    "crc";  // 本方crc
inline constexpr const char* kDrainEnded =
    "\xc7\xe5\xc0\xed\xd1\xad\xbb\xb7\xcc\xf8\xb3\xf6";  // 清理循环跳出
inline constexpr const char* kReadTimedOut =
    "rev:\xd7\xdc\xca\xb1\xbc\xe4\xb3\xac\xca\xb1,\xcd\xcb\xb3\xf6";  // rev:总时间超时,退出
inline constexpr const char* kQueueRead =
    "\xbb\xba\xb3\xe5\xc7\xf8\xb6\xc1\xcd\xea\xa3\xac\xcc\xf8\xb3\xf6";  // 缓冲区读完，跳出
inline constexpr const char* kNotShortMessage =
    "\xb2\xbb\xca\xc7\xd3\xd0\xd0\xa7\xb5\xc4\xb6\xcc\xcf\xfb\xcf\xa2";  // 不是有效的短消息
inline constexpr const char* kMessageRead =
    "rev:\xb6\xc1\xb5\xbd\xca\xfd\xbe\xdd!";  // rev:读到数据!
inline constexpr const char* kLengthCheckFailed =
    "rev:\xb3\xa4\xb6\xc8\xb1\xc8\xb6\xd4\xca\xa7\xb0\xdc!";  // rev:长度比对失败!
inline constexpr const char* kChecksumFailed =
    "rev:crc\xd0\xa3\xd1\xe9\xca\xa7\xb0\xdc!";  // rev:crc校验失败!
inline constexpr const char* kReplySent = "ack:\xbb\xd8\xb8\xb4\xb3\xc9\xb9\xa6!";  // ack:回复成功!
inline constexpr const char* kReplyFailed =
    "ack:\xbb\xd8\xb8\xb4\xca\xa7\xb0\xdc!";  // ack:回复失败!
inline constexpr const char* kStateNormal = "\xd7\xb4\xcc\xac\xd5\xfd\xb3\xa3";    // 状态正常
inline constexpr const char* kReceptionDone = "\xbd\xd3\xca\xd5\xb3\xc9\xb9\xa6";  // 接收成功
inline constexpr const char* kCheckingTimeout =
    "\xbc\xec\xb2\xe9\xca\xc7\xb7\xf1\xb3\xac\xca\xb1";             // 检查是否超时
inline constexpr const char* kTimedOut = "\xb3\xac\xca\xb1";        // 超时
inline constexpr const char* kNoData = "\xce\xde\xca\xfd\xbe\xdd";  // 无数据
inline constexpr const char* kDataReceived = "\xca\xd5\xb5\xbd\xca\xfd\xbe\xdd";  // 收到数据
inline constexpr const char* kStoreFailed =
    "\xb0\xd1\xca\xfd\xbe\xdd\xb7\xc5\xc8\xeb\xbb\xba\xb3\xe5\xc7\xf8\xca\xa7\xb0\xdc";  // 把数据放入缓冲区失败
inline constexpr const char* kReplyStart = "\xbf\xaa\xca\xbc\xbb\xd8\xb8\xb4";  // 开始回复
inline constexpr const char* kReplyDone = "\xbb\xd8\xb8\xb4\xb3\xc9\xb9\xa6";   // 回复成功
// Lines of the window between two ends of this library (docs/trace-log.md).
inline constexpr const char* kWindowOffer = "window:offer";  // receiver: its offer went out
inline constexpr const char* kWindowOn = "window:on";        // sender: blocks go in a window
inline constexpr const char* kWindowStaleAck =
    "window:stale ack";  // sender: an ack outside the window, ignored
inline constexpr const char* kWindowGoBack =
    "window:go back";  // sender: time-out, the window goes again
inline constexpr const char* kWindowWrap = "window:wrap";  // block number 65535 was followed by 1
inline constexpr const char* kWindowBehind =
    "window:copy behind";  // receiver: a block stored already, acknowledged cumulatively
}  // namespace lines

// The win.ini setting.
namespace setting {
inline constexpr const char* kSection = "quelmarn";
inline constexpr const char* kKey = "\xb8\xfa\xd7\xd9\xc8\xd5\xd6\xbe";  // 跟踪日志
inline constexpr const char* kKeyUtf8 =
    "\xe8\xb7\x9f\xe8\xb8\xaa\xe6\x97\xa5\xe5\xbf\x97";  // 跟踪日志
inline constexpr const char* kNo = "\xb7\xf1";           // 否
inline constexpr const char* kYes = "\xca\xc7";          // 是
inline constexpr const char* kYesUtf8 = "\xe6\x98\xaf";  // 是
// At most this many bytes of the value are read.
constexpr int kValueRoom = 10;
}  // namespace setting

}  // namespace qm::tb

#endif  // QM_TB_TRACE_H_
