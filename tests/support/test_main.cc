// Entry of the test programs: runs a peer when asked to, else runs the
// tests. The suites of the exports load the library under test first.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/net.h"
#include "support/testenv.h"

#if defined(QM_TEST_LOADS_LIBRARY)
#include "support/api.h"
#endif

#if defined(__SANITIZE_THREAD__)
#include <thread>
#endif

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Plain line ends, so that the test list reads the same as on Linux.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
#if defined(QM_TEST_LOADS_LIBRARY)
  std::string error;
  if (!qmtest::LoadLibraryUnderTest(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
#endif
  // A peer starts what it needs itself: some peers show what the library
  // does in a process where nothing started the socket library.
  int exit_code = 0;
  if (qmtest::RunPeerIfAsked(argc, argv, &exit_code)) return exit_code;
  // The tests' own sockets (raw senders, fake servers) need the socket
  // library started in this process.
  qm::net::Startup(2, 2);
  testing::InitGoogleTest(&argc, argv);
  qmtest::TakePortsAtTestStart();
#if defined(_WIN32)
  // GoogleTest keeps per-thread values on Windows with a watcher thread that
  // it starts the first time a thread uses one (SCOPED_TRACE does). A
  // process that exits while that thread is still starting crashes under
  // wine, after its tests passed; start it here, long before the exit.
  { SCOPED_TRACE("starting the watcher thread of per-thread values"); }
  Sleep(20);
#endif
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own when the program creates its
  // first thread. Start it here, so that the tests that count the process's
  // threads count it before and after alike.
  std::thread([] {}).join();
#endif
  return RUN_ALL_TESTS();
}
