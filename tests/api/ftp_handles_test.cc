// Every FTP export that takes a session refuses a handle that no session
// has (-36) and changes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/api.h"

namespace {

TEST(FtpHandles, AnUnknownHandleGivesMinus36Everywhere) {
  for (int h : {0, -1, 1, 12345, 0x7FFFFFFF}) {
    SCOPED_TRACE(h);
    char text[4097];
    std::memset(text, 'u', sizeof text);
    int percent = 7, state = 7, elapsed = 7;
    EXPECT_EQ(dll::FTP_CloseConnect(h), QM_FTP_ERR_BAD_HANDLE);
    EXPECT_EQ(dll::FTP_GetCurrentDir(h, text), QM_FTP_ERR_BAD_HANDLE);
    EXPECT_EQ(dll::FTP_ChangeDir(h, "d"), QM_FTP_ERR_BAD_HANDLE);
    EXPECT_EQ(dll::FTP_CDUP(h), QM_FTP_ERR_BAD_HANDLE);
    EXPECT_EQ(dll::FTP_CreateFileFolder(h, "d"), QM_FTP_ERR_BAD_HANDLE);
    EXPECT_EQ(dll::FTP_DelFileFolder(h, "d"), QM_FTP_ERR_BAD_HANDLE);
    EXPECT_EQ(dll::FTP_DelFile(h, "f"), QM_FTP_ERR_BAD_HANDLE);
    EXPECT_EQ(dll::FTP_ChangeFileFolder(h, "a", "b"), QM_FTP_ERR_BAD_HANDLE);
    EXPECT_EQ(dll::FTP_ChangeName(h, "a", "b"), QM_FTP_ERR_BAD_HANDLE);
    EXPECT_EQ(dll::FTP_GetList(h, text), QM_FTP_ERR_BAD_HANDLE);
    EXPECT_EQ(dll::FTP_DownLoad(h, 0, "r", "l"), QM_FTP_ERR_BAD_HANDLE);
    EXPECT_EQ(dll::FTP_UpLoad(h, "l", "r"), QM_FTP_ERR_BAD_HANDLE);
    EXPECT_EQ(dll::FTP_QueryStatus(h, &percent, &state, &elapsed), QM_FTP_ERR_BAD_HANDLE);
    EXPECT_EQ(dll::FTP_Halt(h), QM_FTP_ERR_BAD_HANDLE);
    EXPECT_EQ(text[0], 'u');
    EXPECT_EQ(percent + state + elapsed, 21) << "the outputs stay as they were";
  }
}

}  // namespace
