// A host of the running test's own, in a network namespace that the test
// creates (tests/support/netns.sh): joined to this system by a veth pair in
// a private subnet that no traffic can leave, it answers echo requests
// until told not to, notes the echo requests it receives, and opens or
// accepts TCP connections on request.
//
// Natively the fixture script runs as a child process; under wine the test
// program starts it as a Unix program, which wine allows. The library under
// test stays in this system's namespace, so a wine program needs no wine
// server of its own. Needs root (or the rights to make namespaces); the
// test is skipped, with the reason, where they are missing.
#ifndef QM_TESTS_SUPPORT_NETNS_H_
#define QM_TESTS_SUPPORT_NETNS_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"

namespace qmtest {

class NetnsHost {
 public:
  // Creates the namespace for the running test (a test with several tells
  // them apart by `tag`). Null, with the reason, when it cannot; *skip
  // tells whether the system does not allow it (skip the test) or the
  // fixture failed (fail the test).
  static std::unique_ptr<NetnsHost> Create(std::string* why, bool* skip,
                                           const std::string& tag = "");
  ~NetnsHost();
  NetnsHost(const NetnsHost&) = delete;
  NetnsHost& operator=(const NetnsHost&) = delete;

  const std::string& Name() const { return name_; }
  // The namespace host's address, and this system's end of the link.
  const std::string& PeerAddress() const { return peer_addr_; }
  const std::string& LocalAddress() const { return local_addr_; }

  // Whether the namespace's system answers echo requests.
  bool AnswerEcho(bool on);
  // The host answers each echo request `delay_ms` late, itself (its
  // system's answers off), until AnswerEcho.
  bool AnswerEchoLate(int delay_ms);
  // Sets a network setting of the namespace (e.g. net.ipv4.ping_group_range).
  bool Sysctl(const std::string& key, const std::string& value);
  // The host opens a connection to host:port and keeps it; its local port,
  // or -1.
  int Connect(const std::string& host, int port);
  // The host accepts connections on its address and port and keeps them,
  // reading and dropping what arrives.
  bool Listen(int port);

  // Gives the host `count` more addresses (at most 1000), consecutive from
  // the returned one, which this system reaches through the host's link;
  // "" on failure.
  std::string AddAddresses(int count);
  // Lets the host reach `address`, an address of this system on another
  // link (another test host's LocalAddress()), through its own link.
  bool RouteTo(const std::string& address);
  // The host opens `count` connections to host:port and keeps them, the
  // i-th from the address `first` + i; false unless all opened.
  bool ConnectMany(const std::string& host, int port, const std::string& first, int count);

  struct EchoRequest {
    int identifier;  // as the sender wrote it, least significant byte first
    int sequence;
  };
  // The echo requests the host received so far, in order.
  std::vector<EchoRequest> EchoRequestsSeen();
  bool ForgetEchoRequests();

  // A lossy link. The host drops `loss` and copies `dup` of every thousand
  // UDP datagrams that cross its link, at random, each datagram at most
  // once each way (0, 0 makes the link whole again). Combined with a
  // relay, every datagram between two endpoints of this system is exposed
  // once to each.
  bool Impair(int loss_per_mille, int dup_per_mille);
  struct Impairment {
    long long dropped = -1;  // -1: not known
    long long copied = -1;
  };
  Impairment Impaired();
  // Forwards UDP between the endpoints a and b of this system (on
  // LocalAddress(), so that the traffic takes the link), through the host:
  // a sends to PeerAddress():*to_b and hears b from there; b sends to
  // PeerAddress():*to_a and hears a from there. Each datagram is held
  // delay_ms give or take jitter_ms (jitter reorders them).
  bool Relay(int a_port, int b_port, int delay_ms, int jitter_ms, int* to_b, int* to_a);

  // Runs this test program's peer `peer` inside the namespace and waits for
  // it; its exit code, or -1 (also where this is not possible: wine). With
  // `as_nobody` the peer runs as uid and gid 65534, without supplementary
  // groups or capabilities: an ordinary user.
  int RunPeerInside(const std::string& peer, const std::vector<std::string>& args, int timeout_ms,
                    bool as_nobody = false);

  // The namespace's system drops every packet that arrives from `address`
  // (from its TCP port `port` only, when not 0): what it hears of a peer
  // that vanished.
  bool DropFrom(const std::string& address, int port = 0);

 private:
  NetnsHost() = default;
  // One command and its reply line ("" when the connection failed).
  std::string Command(const std::string& line);
  // Runs a command of the fixture script whose answer is the one line of
  // the file NAME.<suffix>; "" when it gave none.
  std::string Script(const std::string& command, const std::string& arg, const std::string& suffix);

  std::string name_;
  std::string local_addr_;
  std::string peer_addr_;
  qm::net::Handle control_ = qm::net::kInvalidHandle;
};

}  // namespace qmtest

// Makes `var` a NetnsHost of the running test, or skips or fails the test.
#define QM_NETNS_HOST_OR_SKIP(var) QM_NETNS_TAGGED_HOST_OR_SKIP(var, "")
// The same for one of several hosts of a test, told apart by `tag`.
#define QM_NETNS_TAGGED_HOST_OR_SKIP(var, tag)                       \
  std::unique_ptr<qmtest::NetnsHost> var;                            \
  {                                                                  \
    std::string netns_why_;                                          \
    bool netns_skip_ = false;                                        \
    var = qmtest::NetnsHost::Create(&netns_why_, &netns_skip_, tag); \
    if (!var && netns_skip_) GTEST_SKIP() << netns_why_;             \
    if (!var) FAIL() << netns_why_;                                  \
  }

#endif  // QM_TESTS_SUPPORT_NETNS_H_
