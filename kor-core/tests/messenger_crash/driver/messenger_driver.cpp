// A device that a test kills at random moments: it opens its messenger,
// then takes in messages and sends its own for ever. After each send that
// returned it writes "sent <id>" on standard output. With "burst" it takes
// messages in once, then only sends, one message right after the other.
// With "accept" it takes messages in, writes "synced", accepts the held
// device named by its identity, writes "accepted" and waits to be killed.
//
//   kor-messenger-crash-driver <account folder> <conversation id> <label> [burst]
//   kor-messenger-crash-driver <account folder> <conversation id> accept <identity>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "../account.hpp"
#include "messenger/messenger.hpp"

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[3]) == "accept") {
    using namespace kor;
    auto account = crashtest::Account::read(argv[1]);
    auto m = messenger::Messenger::open(account.connect(), account.profile(), [](const std::string&) {});
    m->sync(false);
    std::printf("synced\n");
    std::fflush(stdout);
    m->accept_key_change(argv[2], argv[4], crashtest::shown_fingerprint(*m, argv[2], argv[4]));
    std::printf("accepted\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "burst")) {
    std::fprintf(stderr, "usage: %s ACCOUNT_DIR CONVERSATION LABEL [burst]\n", argv[0]);
    return 2;
  }
  using namespace kor;
  auto account = crashtest::Account::read(argv[1]);
  const std::string conversation = argv[2], label = argv[3];
  const bool burst = argc == 5;
  auto m = messenger::Messenger::open(account.connect(), account.profile(), [](const std::string&) {});
  for (int n = 0;; ++n) {
    try {
      if (!burst || n == 0) m->sync(false);
      auto sent = m->send_text(conversation, label + " " + std::to_string(n), std::nullopt);
      std::printf("sent %s\n", sent.id.c_str());
      std::fflush(stdout);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
  }
}
