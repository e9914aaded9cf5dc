// A device that a test kills at random moments: it opens its messenger,
// then takes in messages and sends its own for ever. After each send that
// returned it writes "sent <id>" on standard output. With "burst" it takes
// messages in once, then only sends, one message right after the other.
// With "accept" it takes messages in, writes "synced", accepts the held
// device named by its identity, writes "accepted" and waits to be killed.
// With "race" two threads send, each with its own copy of the messenger as
// a command holds one, while the main thread ends that messenger again and
// again as the app does: "restart" closes it and opens the next one at
// once, "sign-out" closes it and opens the next one a moment later (the
// next sign-in), "quit" closes it with a time limit and ends the process.
// It writes "opened" for each messenger it opens, and for each send "sent
// <id>" (posted), "kept <id>" (saved as not sent, for the next messenger) or
// "refused <text>" (the messenger was closed).
//
//   kor-messenger-crash-driver <account folder> <conversation id> <label> [burst]
//   kor-messenger-crash-driver <account folder> <conversation id> accept <identity>
//   kor-messenger-crash-driver <account folder> <conversation id> race <restart|sign-out|quit>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "../account.hpp"
#include "messenger/messenger.hpp"

namespace {

using kor::messenger::Messenger;

// The messenger slot of the app's state: taken out to be closed, set anew.
struct Slot {
  std::mutex mu;
  std::condition_variable set_cv;
  std::shared_ptr<Messenger> m;

  std::shared_ptr<Messenger> wait_get() {
    std::unique_lock lock(mu);
    set_cv.wait(lock, [&] { return m != nullptr; });
    return m;
  }
  std::shared_ptr<Messenger> take() {
    std::lock_guard lock(mu);
    return std::exchange(m, nullptr);
  }
  void set(std::shared_ptr<Messenger> next) {
    std::lock_guard lock(mu);
    m = std::move(next);
    set_cv.notify_all();
  }
};

void say(const std::string& line) {
  static std::mutex out_mu;
  std::lock_guard lock(out_mu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int race(const kor::crashtest::Account& account, const std::string& conversation, const std::string& how) {
  auto open = [&] {
    auto m = Messenger::open(account.connect(), account.profile(), [](const std::string&) {});
    try {
      m->sync(false);  // the event pump's first pass: what an earlier one kept goes
    } catch (const std::exception& e) {
      std::fprintf(stderr, "sync: %s\n", e.what());
    }
    say("opened");
    return m;
  };
  Slot slot;
  slot.set(open());
  // A copy serves a few sends, as commands that took theirs before a
  // sign-out still run after it.
  for (int t = 0; t < 2; ++t)
    std::thread([&slot, &conversation, t] {
      std::shared_ptr<Messenger> m;
      for (int n = 0;; ++n) {
        const std::string body =
            "race " + std::to_string(::getpid()) + " t" + std::to_string(t) + " " + std::to_string(n);
        if (n % 3 == 0) m = slot.wait_get();
        try {
          auto sent = m->send_text(conversation, body, std::nullopt);
          say((sent.seq > 0 ? "sent " : "kept ") + sent.id);
        } catch (const std::exception& e) {
          if (std::string(e.what()) == kor::messenger::kMessengerClosed)
            say("refused " + body);
          else
            std::fprintf(stderr, "%s\n", e.what());
        }
      }
    }).detach();
  std::mt19937 rng(std::random_device{}());
  auto pause = [&](int up_to_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, up_to_ms)(rng)));
  };
  for (;;) {
    pause(60);
    std::shared_ptr<Messenger> m = slot.take();
    if (how == "quit") {
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> closed = done->get_future();
      std::thread([m, done] {
        m->close();
        done->set_value();
      }).detach();
      closed.wait_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(rng)));
      std::_Exit(0);
    }
    m->close();
    m.reset();
    if (how == "sign-out") pause(30);
    slot.set(open());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[3]) == "race")
    return race(kor::crashtest::Account::read(argv[1]), argv[2], argv[4]);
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
