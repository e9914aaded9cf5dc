/*
 * Runs the key-info and key-test commands as a user would see them, on a terminal, and compares
 * their text and exit codes. A test builds a HID backend, in most cases the soft key or a fixed
 * listing, and in_pty forks a child that runs the command against it while the parent plays the
 * user. The child works on its own copy of the backend, so retries or credentials changed there do
 * not reach the parent, and a test can judge only by the output and the exit code.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "ctap2/keyinfo.hpp"
#include "softkey.hpp"
#include "util/error.hpp"

using namespace kor;

namespace {

// rc stays -1 when the child did not exit by itself, for example after being killed at the time
// limit.
struct PtyRun {
  int rc = -1;
  std::string out;  // carriage returns removed
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after a match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs fn in a child whose controlling terminal (and standard output) is a
// new pseudo-terminal; at each PIN prompt types the next of `typed` once the
// terminal's echo is off.
PtyRun in_pty(const std::function<int()>& fn, const std::vector<std::string>& typed = {}) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    int rc = fn();
    // _exit does not flush stdio, so without this line buffered output would be lost. A plain exit
    // would run the test program's own exit handlers a second time, in the child.
    std::fflush(stdout);
    _exit(rc);
  }
  PtyRun r;
  std::string raw;
  std::size_t answered = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // raw keeps the whole output, so the next line is due once there are more prompts than
    // answers: after one answer, the second prompt releases typed[1].
    if (answered < typed.size() && count_of(raw, "PIN of the security key") > answered) {
      termios t{};
      // Typing before echo is off would put the PIN into the captured output.
      if (tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO)) {
        // With ICRNL set, "1234\r\n" would reach the command as two lines, "1234" and an empty
        // one.
        t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);  // let a carriage return through as it is
        tcsetattr(master, TCSANOW, &t);
        const std::string& line = typed[answered++];
        if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      }
    }
    pollfd p{master, POLLIN, 0};
    // The short wait brings the loop back to the echo check even when the child prints nothing
    // more after its prompt.
    int n = poll(&p, 1, 20);
    if (n > 0) {
      char buf[4096];
      ssize_t got = read(master, buf, sizeof buf);
      if (got <= 0) break;  // the child closed the terminal
      raw.append(buf, static_cast<std::size_t>(got));
    }
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  // This also reaps a child that was just killed; WIFEXITED is then false and rc becomes -1.
  waitpid(pid, &status, 0);
  close(master);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The terminal turns "\n" into "\r\n" on output; dropping the "\r" lets the tests compare with
  // plain newlines.
  for (char c : raw)
    if (c != '\r') r.out += c;
  return r;
}

// The values come from SoftKey::get_info. clientPin=true holds only while a PIN is set, so this
// line belongs with with_pin().
const char* kInfoLine =
    "versions [\"FIDO_2_0\", \"FIDO_2_1\"], AAGUID a0a1a2a3a4a5a6a7a8a9aaabacadaeaf, options [rk=false up=true "
    "clientPin=true pinUvAuthToken=true], PIN/UV protocols [2, 1], minimum PIN 4, firmware 0x50a02";

softkey::Config with_pin() {
  softkey::Config c;
  c.pin = "1234";
  return c;
}

// A backend whose listing is fixed and never opens anything.
struct Listing : ctap2::HidBackend {
  std::vector<ctap2::HidDeviceInfo> list;
  bool fail = false;
  std::vector<ctap2::HidDeviceInfo> enumerate() override {
    if (fail) throw Error("USB HID: hidapi error: no udev");
    return list;
  }
  std::unique_ptr<ctap2::HidLink> open(const ctap2::HidDeviceInfo&) override { throw Error("not here"); }
};

}  // namespace

TEST(KeyCli, KeyInfoDescribesTheKey) {
  softkey::SoftKey key(with_pin());
  PtyRun r = in_pty([&] { return ctap2::key_info(key); });
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, std::string("   found: Soft Key (USB 1050:0407)\nSECURITY KEY: ") + kInfoLine + "\n");
}

TEST(KeyCli, KeyInfoListings) {
  Listing none;
  // Default entries carry no FIDO usage page: they are counted as HID interfaces but not taken for
  // a key.
  none.list.resize(3);
  PtyRun r = in_pty([&] { return ctap2::key_info(none); });
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "SECURITY KEY: none plugged in (USB, FIDO interface; 3 HID interfaces seen)\n");

  Listing yubi;
  ctap2::HidDeviceInfo otp;
  otp.vendor_id = 0x1050;
  otp.product_id = 0x0407;
  otp.manufacturer = "Yubico";
  otp.usage_page = 1;
  otp.usage = 6;
  otp.interface_number = 0;
  // Only otp gets a "seen" line, while the count of 2 includes the blank entry. Its empty product
  // name is printed as "?".
  yubi.list = {ctap2::HidDeviceInfo{}, otp};
  r = in_pty([&] { return ctap2::key_info(yubi); });
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out,
            "SECURITY KEY: a key is plugged in but no FIDO interface is seen (2 HID interfaces in all):\n"
            "   seen: Yubico ? (USB 1050:0407, usage page 0001, usage 06, interface 0)\n"
            "   (FIDO may be disabled on the key: Yubico Authenticator → Interfaces → USB → FIDO2)\n");

  Listing broken;
  broken.fail = true;
  r = in_pty([&] { return ctap2::key_info(broken); });
  // Only a failing listing gives exit code 1; finding no key is a normal answer with 0.
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "SECURITY KEY: USB HID error: USB HID: hidapi error: no udev\n");
}

TEST(KeyCli, KeyInfoWithoutAKeyOnTheRealBus) {
  // This machine has no security key: the hidapi path lists what it sees
  // and reports none plugged in.
  PtyRun r = in_pty([] { return ctap2::key_info(); });
  EXPECT_EQ(r.rc, 0) << r.out;
  // rfind with position 0 tests for a prefix. The interface count that follows depends on the
  // machine, so it is left out.
  EXPECT_EQ(r.out.rfind("SECURITY KEY: none plugged in (USB, FIDO interface; ", 0), 0u) << r.out;
}

TEST(KeyCli, KeyTestRegistersAndSignsInWithThePinFromTheTerminal) {
  softkey::SoftKey key(with_pin());
  // The second line ends in CR LF, both removed; spaces would stay.
  PtyRun r = in_pty([&] { return cli::key_test(key); }, {"1234\n", "1234\r\n"});
  EXPECT_EQ(r.rc, 0) << r.out;
  std::string info = std::string("   security key: ") + kInfoLine + "\n";
  // Both steps show 8 attempts because a correct PIN sets the soft key's count back to 8.
  EXPECT_EQ(r.out, "   found: Soft Key (USB 1050:0407)\n"
                   "== 1. Registration (as the first sign-in)\n" +
                       info +
                       "   PIN of the security key (8 attempts left): \n"
                       "   Touch your security key…\n"
                       "   security key: credential created (packed attestation)\n"
                       "OK   attestation \"packed\" with 0 certificate(s), AAGUID a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n"
                       "== 2. Sign-in\n" +
                       info +
                       "   PIN of the security key (8 attempts left): \n"
                       "   Touch your security key…\n"
                       "   security key: signed in\n"
                       "OK   signature verified, user verified\n"
                       "SECURITY KEY TEST: OK\n");
  EXPECT_EQ(r.out.find("1234"), std::string::npos);  // typed without echo
}

TEST(KeyCli, KeyTestFailures) {
  {
    // An empty line is no PIN: the ceremony ends as cancelled.
    softkey::SoftKey key(with_pin());
    PtyRun r = in_pty([&] { return cli::key_test(key); }, {"\n"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("SECURITY KEY TEST: FAILED: key_cancelled: PIN not entered\n"), std::string::npos) << r.out;
  }
  {
    // A wrong PIN is reported and asked again with the attempts left.
    softkey::SoftKey key(with_pin());
    // Three lines are needed: the wrong PIN, the right one for the registration, and the right one
    // again for the sign-in.
    PtyRun r = in_pty([&] { return cli::key_test(key); }, {"9999\n", "1234\n", "1234\n"});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("   Wrong PIN.\n   PIN of the security key (7 attempts left): "), std::string::npos) << r.out;
  }
  {
    // A key without a PIN: the self-test does not choose one.
    softkey::SoftKey key;
    // Nothing is typed here, so a command that waited for a PIN would run into the 60 second limit
    // and give rc -1.
    PtyRun r = in_pty([&] { return cli::key_test(key); });
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("   This key has no PIN yet: choose one in Korvale (first sign-in) rather than here.\n"
                         "   security key: failed: key_cancelled: PIN not chosen\n"
                         "SECURITY KEY TEST: FAILED: key_cancelled: PIN not chosen\n"),
              std::string::npos)
        << r.out;
  }
}
