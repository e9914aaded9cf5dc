/*
 * Writes a coturn configuration into the harness's directory, starts turnserver inside the test
 * namespace and lets the constructor return only once the UDP port is listening. The relay keeps a
 * reference to the TestNet for its address, so the TestNet must outlive it. The destructor gives
 * the server two seconds to end after SIGTERM before it is killed.
 */
#include "turn_relay.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace kor::testnet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have_turnserver() {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/turnserver").c_str(), X_OK) == 0) return true;
  return false;
}

TurnRelay::TurnRelay(TestNet& net, const std::string& shared_secret) : net_(net) {
  const std::string dir = net.dir() + "/turn";
  fs::create_directories(dir);
  // create_directories follows the umask and leaves an existing directory as it is, so the mode is
  // narrowed explicitly.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  // The secret goes in a configuration file of our own (0600), never on the
  // command line where every user could read it.
  const std::string conf = dir + "/turnserver.conf";
  {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + conf);
    const std::string ip = net.server_tunnel_address();
    std::string text = "listening-ip=" + ip + "\nrelay-ip=" + ip + "\nlistening-port=" + std::to_string(kTurnPort) +
                       "\nmin-port=49160\nmax-port=49400\nuse-auth-secret\nstatic-auth-secret=" + shared_secret +
                       "\nrealm=" + kTurnRealm +
                       "\nno-tls\nno-dtls\nno-tcp-relay\nno-cli\nno-rfc5780\nno-stun-backward-compatibility"
                       "\nno-software-attribute\nfingerprint\nsimple-log\nlog-file=stdout\npidfile=" +
                       dir + "/turnserver.pid\nuserdb=" + dir + "/turndb\n";
    // A short write counts as a failure; the result is kept so that the descriptor is closed
    // before the throw.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + conf);
  }
  log_ = net.dir() + "/turnserver.log";
  child_ = net.spawn_in_ns({"turnserver", "-c", conf});
  try {
    net.wait_listening("udp", kTurnPort, 10s);
  } catch (const std::exception&) {
    // ~TurnRelay does not run when the constructor throws, so the child is ended here.
    child_.kill();
    throw std::runtime_error("coturn did not start (see " + log_ + ")");
  }
}

TurnRelay::~TurnRelay() { child_.stop(SIGTERM, 2s); }

std::string TurnRelay::address() const { return net_.server_tunnel_address() + ":" + std::to_string(kTurnPort); }

}  // namespace kor::testnet
