// FTP_GetErrMsg: the text of every code and state, as GB2312 bytes, and the
// decimal number of every code without one.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "support/api.h"
#include "support/gb2312.h"

namespace {

struct Row {
  int code;
  const char* utf8;
};

// The message table, written as UTF-8; the expected bytes come from the
// system's own GB2312 conversion.
const Row kRows[] = {
    {-553, "请求操作未被执行。 文件名不允许"},
    {-552, "对请求文件的操作中止。 超出存储分配"},
    {-551, "请求操作中止，页面类型未知"},
    {-550, "文件不存在，或者路径不正确"},
    {-532, "存储文件需要账户信息"},
    {-530, "登录失败"},
    {-504, "由于参数错误，命令未被执行"},
    {-503, "命令的次序错误"},
    {-502, "命令未被执行"},
    {-501, "参数错误导致的语法错误"},
    {-500, "语法错误,不可识别的命令, 这可能是命令行过长"},
    {-452, "请求的操作没有被执行,系统存储空间不足。 文件不可用"},
    {-451, "请求的操作中止,处理中发生本地错误"},
    {-426, "连接关闭，传送中止"},
    {-425, "打开数据连接失败"},
    {-421, "服务不可用，控制连接关闭"},
    {-225, "数据连接已打开，没有进行中的数据传送"},
    {-221, "控制连接关闭"},
    {-211, "系统状态或系统帮助信息回应"},
    {-202, "命令未被执行，此站点不支持此命令"},
    {-38, "要发送的数据为空"},
    {-37, "未读到数据"},
    {-36, "无效的句柄"},
    {-33, "登录密码错误"},
    {-32, "用户名错误"},
    {-27, "不可到达的目的端口"},
    {-26, "socket监听失败"},
    {-25, "socket绑定失败"},
    {-24, "socket已经打开"},
    {-23, "无效的socket"},
    {-22, "socket连接断开"},
    {-21, "读socket失败"},
    {-20, "写socket失败"},
    {-19, "关闭socket失败"},
    {-18, "socket创建失败"},
    {-17, "socket版本号错误"},
    {-5, "写文件失败"},
    {-4, "读文件失败"},
    {-3, "设置文件起点失败"},
    {-2, "文件关闭失败"},
    {-1, "文件打开失败"},
    {113, "空闲"},
    {114, "正在传输"},
    {115, "连接成功"},
    {116, "传输失败"},
    {117, "传输终止"},
    {118, "传输成功"},
    {120, "正在请求连接"},
};

constexpr size_t kRoom = 51;
constexpr size_t kGuard = 16;

// The text written for `code` into a buffer of exactly the documented room;
// fails the test if the result is not 1 or anything lands past the room.
std::string Message(int code) {
  std::string buf(kRoom + kGuard, '\x5A');
  EXPECT_EQ(dll::FTP_GetErrMsg(code, &buf[0]), 1) << code;
  EXPECT_EQ(buf.substr(kRoom), std::string(kGuard, '\x5A')) << "code " << code;
  size_t end = buf.find('\0');
  EXPECT_LT(end, kRoom) << "code " << code << " is not terminated within 51 bytes";
  return buf.substr(0, end);
}

TEST(FtpMessages, EveryCodeWithATextGivesItsGb2312Bytes) {
  size_t longest = 0;
  for (const Row& row : kRows) {
    std::string expected = qmtest::Gb2312(row.utf8);
    ASSERT_FALSE(expected.empty()) << "no GB2312 form for code " << row.code;
    EXPECT_EQ(Message(row.code), expected) << "code " << row.code;
    longest = std::max(longest, expected.size());
  }
  EXPECT_EQ(longest, 50u) << "the longest text with its terminator fills the 51 bytes";
}

TEST(FtpMessages, CodesWithoutATextGiveTheirNumber) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {-331, "-331"},
      {-150, "-150"},
      {0, "0"},
      {1, "1"},
      {119, "119"},
      {-6, "-6"},
      {-39, "-39"},
      {121, "121"},
      {INT_MIN, "-2147483648"},
      {INT_MAX, "2147483647"},
  };
  for (const Case& c : cases) EXPECT_EQ(Message(c.code), c.text);
}

}  // namespace
