/*
 * Turns the result codes of the TCP server and client into GB2312 text for the host program.
 * CodeText searches one constant table and writes the match, or the number, into the caller's
 * buffer; TCP_GetErrMsg exports it.
 */
#include "tcp/codes.h"

#include "frame/code_text.h"
#include "frame/export.h"

namespace qm::tcp {
namespace {

// A Chinese character takes two bytes here, and each text must fit kTextBytes with its zero. The
// longest, for kDestinationUnreachable, has 9 characters and "!": 18 + 1 + 1 = 20, so no room is
// left for a longer one.
constexpr qm::CodeText kTexts[] = {
    {kServerAddressUnreachable, "\xce\xde\xb7\xa8\xb5\xbd\xb4\xef\xb5\xc4IP\xb6\xcb\xbf\xda"},  // 无法到达的IP端口
    {kBadLocalAddress, "\xce\xde\xd0\xa7\xb5\xc4\xb1\xbe\xbb\xfaIP\xb5\xd8\xd6\xb7"},  // 无效的本机IP地址
    {kDestinationUnreachable,
     "\xce\xde\xb7\xa8\xb5\xbd\xb4\xef\xb5\xc4\xc4\xbf\xb5\xc4\xb6\xcb\xbf\xda!"},  // 无法到达的目的端口!
    {kSocketError, "socket\xb4\xed\xce\xf3!"},                         // socket错误!
    {kOpenFailed, "\xb4\xf2\xbf\xaasocket\xca\xa7\xb0\xdc!"},          // 打开socket失败!
    {kPortInUse, "\xb6\xcb\xbf\xda\xb1\xbb\xd5\xbc\xd3\xc3!"},         // 端口被占用!
    {kBindFailed, "\xb0\xf3\xb6\xa8\xca\xa7\xb0\xdc!"},                // 绑定失败!
    {kConnectionBroken, "\xb4\xcb\xc1\xac\xbd\xd3\xd2\xd1\xbe\xad\xb6\xcf\xbf\xaa!"},  // 此连接已经断开!
    {kReceiveFailed, "\xbd\xd3\xca\xd5\xca\xa7\xb0\xdc!"},             // 接收失败!
    {kSendFailed, "\xb7\xa2\xcb\xcd\xca\xa7\xb0\xdc!"},                // 发送失败!
    {kListenFailed, "\xbc\xe0\xcc\xfd\xca\xa7\xb0\xdc!"},              // 监听失败!
    {kConnectFailed, "\xc1\xac\xbd\xd3\xb7\xfe\xce\xf1\xc6\xf7\xca\xa7\xb0\xdc!"},  // 连接服务器失败!
    {kInvalidServer, "\xbc\xe0\xcc\xfd\xb6\xcb\xbf\xda\xbe\xe4\xb1\xfa\xce\xde\xd0\xa7"},  // 监听端口句柄无效
    {kInvalidConnection,
     "\xcd\xa8\xd1\xb6\xb6\xcb\xbf\xda\xbe\xe4\xb1\xfa\xce\xde\xd0\xa7"},  // 通讯端口句柄无效
    {kPortOverflow, "\xb6\xcb\xbf\xda\xba\xc5\xd2\xe7\xb3\xf6"},        // 端口号溢出
};

}  // namespace

// Negated socket errors have no entry, so -10060 is written as "-10060".
void CodeText(int code, char* text) { WriteCodeText(FindCodeText(kTexts, code), code, text); }

}  // namespace qm::tcp

// Returns 1 for a number as well as for a table text, so the result does not tell whether the code
// is known.
extern "C" QM_API int QM_CALL TCP_GetErrMsg(int code, char* text) {
  return qm::Guarded<int>(1, [&] {
    qm::tcp::CodeText(code, text);
    return 1;
  });
}
