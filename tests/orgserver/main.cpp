// kor-orgserver: the test organisation server as a program, for tests that
// run it elsewhere (inside a network namespace).
//
//   kor-orgserver [--listen HOST:PORT] [--name NAME] [--ca-cert FILE --ca-key FILE]
//                 [--ca-out FILE] [--device ID[:STATUS]]...
//
// Prints "ready HOST:PORT" on standard output once it accepts connections,
// then serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "orgserver.hpp"

namespace {
// Reads in binary mode so the PEM text arrives byte for byte; a file that cannot be opened throws,
// which main turns into exit status 1.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

int main(int argc, char** argv) {
  using namespace kor;
  try {
    orgserver::Options opts;
    std::string ca_cert, ca_key, ca_out;
    std::vector<std::pair<std::string, std::string>> devices;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // Takes the next argument and moves the loop's own i past it, so the value is not read again
      // as an option.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return argv[++i];
      };
      if (a == "--listen") {
        std::string v = value();
        // Splits at the last colon, so a host may contain colons itself: "::1:8443" gives "::1"
        // and 8443.
        auto colon = v.rfind(':');
        if (colon == std::string::npos) throw std::runtime_error("--listen HOST:PORT");
        opts.host = v.substr(0, colon);
        opts.port = std::stoi(v.substr(colon + 1));
      } else if (a == "--name") {
        opts.name = value();
      } else if (a == "--ca-cert") {
        ca_cert = value();
      } else if (a == "--ca-key") {
        ca_key = value();
      } else if (a == "--ca-out") {
        ca_out = value();
      } else if (a == "--device") {
        std::string v = value();
        // Splits at the first colon: "d1:revoked" adds d1 as revoked, while a plain "d1" is
        // active.
        auto colon = v.find(':');
        devices.emplace_back(v.substr(0, colon), colon == std::string::npos ? "active" : v.substr(colon + 1));
      } else {
        throw std::runtime_error("unknown argument " + a);
      }
    }
    // Certificate and key belong together: with just one of the two options, read_all gets an
    // empty path and throws.
    if (!ca_cert.empty() || !ca_key.empty()) {
      testpki::Authority ca;
      ca.cert = testpki::cert_from_pem(read_all(ca_cert));
      ca.key = testpki::key_from_pem(read_all(ca_key));
      opts.ca = std::move(ca);
    }
    // Blocked before the server exists, because threads inherit the mask of the thread that starts
    // them. Otherwise a signal could end the process in a server thread instead of waiting for
    // sigwait below.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // Copied first, since opts is moved from on the next line.
    const std::string host = opts.host;
    orgserver::OrgServer server(std::move(opts));
    for (const auto& [id, status] : devices) server.add_device(id, status);
    // Written before the ready line, so whoever waits for that line finds the file complete.
    if (!ca_out.empty()) {
      std::ofstream out(ca_out, std::ios::binary);
      out << server.ca_pem();
      if (!out.flush()) throw std::runtime_error("cannot write " + ca_out);
    }
    server.start();
    std::cout << "ready " << host << ":" << server.port() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kor-orgserver: " << e.what() << "\n";
    return 1;
  }
}
