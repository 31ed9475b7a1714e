// Benchmark: FTP gets and puts of a small and a large file through the
// library, beside curl on the same server and the same files: the curl
// command (active mode), and libcurl in this process (curl_easy, active and
// passive), which starts no process. It starts a vsftpd of its own (a
// config of its own, anonymous users, both modes) in a network namespace of
// its own, so that no byte leaves the machine's loopback, and stops it at
// the end. The scratch folder's kind (tmpfs or disk) is in each title.
//
//   qm_ftp_bench [--tmp DIR] [--rounds N] [--large-rounds N] [--large-mb N]
//
// Each figure is the median wall time of one whole exchange: connect and
// login, the transfer with its progress polled every 0.2 ms until the final
// state, and the close; curl's is its whole run (it does the same steps).
// The rounds of the library and of its anchor alternate. Needs root (port
// 21, the namespace), vsftpd and curl (libcurl where the build found it);
// without them the figures are "-".
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/vfs.h>

#if defined(QM_BENCH_HAVE_LIBCURL)
#include <curl/curl.h>
#endif

#include "quelmarn.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kServer = "127.0.0.1";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The loopback interface of a fresh namespace starts down.
bool LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(s);
  return ok;
}

bool Listening(const char* address, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

bool WriteFile(const std::string& path, std::size_t size, unsigned seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  for (std::size_t done = 0; done < size;) {
    std::size_t n = std::min(block.size(), size - done);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  return static_cast<bool>(out);
}

std::uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  std::uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// Runs a program and waits for it: its exit status, -1 when it did not run.
int Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Vsftpd {
 public:
  bool Start(const fs::path& dir) {
    root_ = dir / "root";
    fs::path pub = root_ / "pub", empty = dir / "empty";
    fs::create_directories(pub);
    fs::create_directories(empty);
    // Anonymous users write only in pub; vsftpd refuses a root they may write.
    if (passwd* ftp = getpwnam("ftp")) {
      if (chown(pub.c_str(), ftp->pw_uid, ftp->pw_gid) != 0) return false;
    } else {
      std::fprintf(stderr, "no user ftp (the vsftpd package makes it)\n");
      return false;
    }
    chmod(pub.c_str(), 0755);
    chmod(root_.c_str(), 0755);
    fs::path conf = dir / "vsftpd.conf";
    std::ofstream out(conf);
    out << "listen=YES\nlisten_ipv6=NO\nlisten_address=" << kServer << "\nlisten_port=21\n"
        << "background=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
        << "anon_upload_enable=YES\nanon_other_write_enable=YES\nanon_world_readable_only=NO\n"
        << "anon_umask=022\nanon_root=" << root_.string()
        << "\nsecure_chroot_dir=" << empty.string()
        << "\nport_enable=YES\nconnect_from_port_20=NO\npasv_enable=YES\n"
        << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\ndirmessage_enable=NO\n"
        << "xferlog_enable=NO\n";
    out.close();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("vsftpd", "vsftpd", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      if (Listening(kServer, 21)) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~Vsftpd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  fs::path Pub(const std::string& name) const { return root_ / "pub" / name; }

 private:
  fs::path root_;
  pid_t pid_ = -1;
};

// One whole exchange through the library: connect, transfer, close. The
// elapsed milliseconds, or -1 when it did not end in success.
double LibraryRound(bool get, const std::string& remote, const std::string& local, int mode = -1) {
  auto t0 = Clock::now();
  int h = mode < 0 ? FTP_ConnectToServer(kServer, "anonymous", "bench@example.invalid")
                   : FTP_ConnectToServerEx(kServer, 21, "anonymous", "bench@example.invalid", mode);
  if (h <= 0) return -1;
  int rc = get ? FTP_DownLoad(h, 0, remote.c_str(), local.c_str())
               : FTP_UpLoad(h, local.c_str(), remote.c_str());
  int percent = 0, state = 0, elapsed = 0;
  if (rc == 1) {
    do {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      FTP_QueryStatus(h, &percent, &state, &elapsed);
    } while (state == 114 || state == 120);
  }
  FTP_CloseConnect(h);
  auto t1 = Clock::now();
  return rc == 1 && state == 118 ? Ms(t1 - t0) : -1;
}

double CurlRound(bool get, const std::string& remote, const std::string& local) {
  std::string url = std::string("ftp://") + kServer + "/" + remote;
  std::vector<std::string> argv = {"curl", "-s", "-S", "-P", kServer};
  if (get) {
    argv.insert(argv.end(), {"-o", local, url});
  } else {
    argv.insert(argv.end(), {"-T", local, url});
  }
  auto t0 = Clock::now();
  int rc = Run(argv);
  auto t1 = Clock::now();
  return rc == 0 ? Ms(t1 - t0) : -1;
}

#if defined(QM_BENCH_HAVE_LIBCURL)
std::size_t WriteToFile(char* data, std::size_t size, std::size_t n, void* file) {
  return std::fwrite(data, size, n, static_cast<FILE*>(file));
}
std::size_t ReadFromFile(char* data, std::size_t size, std::size_t n, void* file) {
  return std::fread(data, size, n, static_cast<FILE*>(file));
}
#endif

// One whole exchange through libcurl in this process, on a fresh handle
// (a connection and login of its own, as the library's round has).
double LibcurlRound(bool get, const std::string& remote, const std::string& local, bool passive) {
#if defined(QM_BENCH_HAVE_LIBCURL)
  std::string url = std::string("ftp://") + kServer + "/" + remote;
  auto t0 = Clock::now();
  FILE* f = std::fopen(local.c_str(), get ? "wb" : "rb");
  if (f == nullptr) return -1;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERPWD, "anonymous:bench@example.invalid");
  if (!passive) curl_easy_setopt(c, CURLOPT_FTPPORT, kServer);
  if (get) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
  } else {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadFromFile);
    curl_easy_setopt(c, CURLOPT_READDATA, f);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(SizeOf(local)));
  }
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  std::fclose(f);
  auto t1 = Clock::now();
  return rc == CURLE_OK ? Ms(t1 - t0) : -1;
#else
  (void)get;
  (void)remote;
  (void)local;
  (void)passive;
  return -1;
#endif
}

struct Case {
  std::string title;
  bool get;
  std::string remote;       // path on the server
  std::string curl_remote;  // curl's (its own name for a put)
  std::string lib_local;    // the library's local file
  std::string curl_local;   // curl's
  std::string check_lib;    // where the library's copy lands, to check its size
  std::string check_curl;
  std::uintmax_t size;
  int rounds;
};

void Print(const std::string& title, double q, double c, const char* anchor = "curl") {
  auto text = [](double v) {
    char buf[32];
    if (v < 0) return std::string("-");
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return std::string(buf);
  };
  std::printf("%s\t%s\t%s\t%s\tms\tlower\n", title.c_str(), text(q).c_str(), anchor,
              text(c).c_str());
  std::fflush(stdout);
}

void RunCase(const Case& c, bool curl_ok) {
  std::vector<double> q, a;
  bool q_failed = false, a_failed = false;
  // A warm-up of each, unmeasured: the page cache, vsftpd's first fork.
  LibraryRound(c.get, c.remote, c.lib_local);
  if (curl_ok) CurlRound(c.get, c.curl_remote, c.curl_local);
  for (int r = 0; r < c.rounds; ++r) {
    double t = LibraryRound(c.get, c.remote, c.lib_local);
    if (t < 0 || SizeOf(c.check_lib) != c.size) q_failed = true;
    q.push_back(t);
    if (curl_ok) {
      t = CurlRound(c.get, c.curl_remote, c.curl_local);
      if (t < 0 || SizeOf(c.check_curl) != c.size) a_failed = true;
      a.push_back(t);
    }
  }
  Print(c.title, q_failed ? -1 : Median(q), !curl_ok || a_failed ? -1 : Median(a));
}

// The same case in one mode beside libcurl in this process, in that mode.
void RunLibcurlCase(const Case& c, bool passive, bool libcurl_ok) {
  int mode = passive ? QM_FTP_MODE_PASSIVE : QM_FTP_MODE_ACTIVE;
  std::string title = c.title + (passive ? " passive" : " active");
  std::vector<double> q, a;
  bool q_failed = false, a_failed = false;
  LibraryRound(c.get, c.remote, c.lib_local, mode);
  if (libcurl_ok) LibcurlRound(c.get, c.curl_remote, c.curl_local, passive);
  for (int r = 0; r < c.rounds; ++r) {
    double t = LibraryRound(c.get, c.remote, c.lib_local, mode);
    if (t < 0 || SizeOf(c.check_lib) != c.size) q_failed = true;
    q.push_back(t);
    if (libcurl_ok) {
      t = LibcurlRound(c.get, c.curl_remote, c.curl_local, passive);
      if (t < 0 || SizeOf(c.check_curl) != c.size) a_failed = true;
      a.push_back(t);
    }
  }
  Print(title, q_failed ? -1 : Median(q), !libcurl_ok || a_failed ? -1 : Median(a), "libcurl");
}

// Every comparison of a case: the curl command (active), then libcurl in
// both modes.
void RunAll(const Case& c, bool curl_ok, bool libcurl_ok) {
  RunCase(c, curl_ok);
  RunLibcurlCase(c, false, libcurl_ok);
  RunLibcurlCase(c, true, libcurl_ok);
}

// "tmpfs" or "disk": where the scratch folder's files live.
std::string KindOf(const std::string& dir) {
  struct statfs st {};
  if (statfs(dir.c_str(), &st) != 0) return "?";
  return st.f_type == 0x01021994 ? "tmpfs" : "disk";  // TMPFS_MAGIC
}

}  // namespace

int main(int argc, char** argv) {
  std::string tmp = fs::temp_directory_path().string();
  int rounds = 21, large_rounds = 7;
  std::size_t large_mb = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--tmp") tmp = argv[i + 1];
    if (opt == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (opt == "--large-rounds") large_rounds = std::atoi(argv[i + 1]);
    if (opt == "--large-mb") large_mb = static_cast<std::size_t>(std::atoll(argv[i + 1]));
  }
  const std::size_t small = 1000 * 1000, large = large_mb * 1000 * 1000;
  const std::string small_label = "1 MB";
  const std::string large_label = large_mb % 1000 == 0 ? std::to_string(large_mb / 1000) + " GB"
                                                       : std::to_string(large_mb) + " MB";
  fs::create_directories(tmp);
  const std::string kind = " (" + KindOf(tmp) + ")";
  std::vector<std::string> titles = {
      "ftp get " + small_label + kind, "ftp put " + small_label + kind,
      "ftp get " + large_label + kind, "ftp put " + large_label + kind};
  auto give_up = [&](const char* why) {
    std::printf("# ftp bench: %s\n", why);
    for (const std::string& t : titles) {
      Print(t, -1, -1);
      Print(t + " active", -1, -1, "libcurl");
      Print(t + " passive", -1, -1, "libcurl");
    }
    return 0;
  };
  if (geteuid() != 0) return give_up("needs root (vsftpd on port 21, a network namespace)");
  // A namespace of its own: whatever the host name resolves to, nothing
  // can leave the machine's loopback.
  if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp())
    return give_up("cannot make a network namespace");
  char local[16] = {};
  GetLocalIP(local);
  if (std::strncmp(local, "127.", 4) != 0) {
    return give_up("the host name does not resolve to a loopback address");
  }
  auto t0 = Clock::now();
  bool curl_ok = Run({"curl", "--version"}) == 0;
  if (curl_ok) {
    std::printf("# curl's figures include starting its process: %.1f ms for curl --version\n",
                Ms(Clock::now() - t0));
  } else {
    std::printf("# curl is missing: scripts/setup --bench installs it\n");
  }

#if defined(QM_BENCH_HAVE_LIBCURL)
  bool libcurl_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
#else
  bool libcurl_ok = false;
  std::printf("# built without libcurl (libcurl4-openssl-dev): no in-process anchor\n");
#endif

  fs::path dir = fs::path(tmp) / ("qm-ftp-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    Vsftpd server;
    if (!server.Start(dir)) {
      fs::remove_all(dir);
      return give_up("vsftpd did not start (scripts/setup installs it)");
    }
    std::string up = (dir / "up.bin").string();
    bool made = WriteFile(server.Pub("small.bin").string(), small, 1) &&
                WriteFile((dir / "small-up.bin").string(), small, 2);
    if (!made) return give_up("cannot write the test files");
    std::string q_out = (dir / "lib-out.bin").string(), c_out = (dir / "curl-out.bin").string();
    RunAll({titles[0], true, "pub/small.bin", "pub/small.bin", q_out, c_out, q_out, c_out, small,
            rounds},
           curl_ok, libcurl_ok);
    RunAll({titles[1], false, "pub/lib-up.bin", "pub/curl-up.bin", (dir / "small-up.bin").string(),
            (dir / "small-up.bin").string(), server.Pub("lib-up.bin").string(),
            server.Pub("curl-up.bin").string(), small, rounds},
           curl_ok, libcurl_ok);
    if (large_rounds > 0) {
      fs::remove(server.Pub("small.bin"));
      bool big = WriteFile(server.Pub("large.bin").string(), large, 3) &&
                 WriteFile((dir / "large-up.bin").string(), large, 4);
      if (!big) {
        std::printf("# cannot write the large files\n");
      } else {
        RunAll({titles[2], true, "pub/large.bin", "pub/large.bin", q_out, c_out, q_out, c_out,
                large, large_rounds},
               curl_ok, libcurl_ok);
        fs::remove(q_out);
        fs::remove(c_out);
        fs::remove(server.Pub("large.bin"));
        RunAll(
            {titles[3], false, "pub/lib-up.bin", "pub/curl-up.bin", (dir / "large-up.bin").string(),
             (dir / "large-up.bin").string(), server.Pub("lib-up.bin").string(),
             server.Pub("curl-up.bin").string(), large, large_rounds},
            curl_ok, libcurl_ok);
      }
    }
  }
  fs::remove_all(dir);
  return 0;
}
