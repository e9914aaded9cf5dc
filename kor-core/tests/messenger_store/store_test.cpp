// The sealed local store: opening after the faults a profile can hold (the
// file on disk checked each time), the owner check, the record form, and
// the search with its folding.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "kor_test/temp_tree.hpp"
#include "messenger/messenger.hpp"
#include "session/connection.hpp"
#include "tpm/sealed.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::messenger;
namespace fs = std::filesystem;

namespace {

using kor::test::TempTree;

// The user and device ids given here decide whose store this is: Messenger::open records them as
// the owner "user:device", so u1 on d1 gives "u1:d1". Tests change one of the two to play a
// stranger or a later enrollment.
std::shared_ptr<session::Connection> offline(const std::string& user, const std::string& device) {
  enroll::DeviceState d;
  d.device_id = device;
  auto c = std::make_shared<session::Connection>(d, nullptr, session::HttpClient(), session::HttpClient(), "");
  c->set_user(session::SessionUser{user, user, "User " + user});
  return c;
}

std::string read(const fs::path& p) { return fsx::read_file(p); }

// A successful open leaves only a temporary Messenger, destroyed at the end of its statement, so a
// call here does not keep the profile held. "<opened>" contains none of the expected error texts,
// so an open that should have failed fails the check. Only Error is caught; another exception ends
// the test.
std::string open_error(const fs::path& dir) {
  try {
    Messenger::open(offline("u1", "d1"), dir);
  } catch (const Error& e) {
    return e.full();
  }
  return "<opened>";
}

// rfind with position 0 can match only at the start of the name, which makes it a prefix test. The
// live messages.secret is not counted, because it lacks the "unreadable-" part.
std::vector<fs::path> kept_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("messages.secret.unreadable-", 0) == 0) out.push_back(e.path());
  return out;
}

// The id follows from the seq, so text(3, ...) is "m3"; edits and search results below rely on
// that. The sender's user id is u2 whatever name is passed.
ChatMessage text(std::int64_t seq, std::string body, std::int64_t sent_at, std::string sender = "Ann") {
  ChatMessage m;
  m.id = "m" + std::to_string(seq);
  m.seq = seq;
  m.sender_user = "u2";
  m.sender_name = std::move(sender);
  m.body = std::move(body);
  m.sent_at = sent_at;
  return m;
}

// Only u2 gets the display name "Ann", every other user is "Me". The title check of the direct
// conversation in the search test depends on this difference.
ConversationInfo info(const std::string& id, const std::string& kind, std::vector<std::string> users) {
  ConversationInfo i;
  i.id = id;
  i.kind = kind;
  i.name = "Name " + id;
  i.epoch = 0;
  for (const auto& u : users) i.members.push_back(Member{u, u, u == "u2" ? "Ann" : "Me", "member", 0, std::nullopt});
  return i;
}

}  // namespace

// Each fault here passes by itself and says nothing about the content of the store, so opening
// must fail with an error instead of starting afresh. Setting the file aside on such a fault would
// cost the user a good store.
TEST(LocalStoreFile, TransientFaultsLeaveTheFileAlone) {
  TempTree t;
  const fs::path file = t.path / "messages.secret";
  // A good store first.
  Messenger::open(offline("u1", "d1"), t.path);
  // The sealed bytes are compared, not the content, so even a rewrite of the same store would be
  // noticed.
  const std::string sealed = read(file);

  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void()> undo;
    const char* expect;
  } cases[] = {
      {"the secrets key is missing", [&] { fs::rename(t.path / "secrets.se", t.path / "secrets.keep"); },
       [&] { fs::rename(t.path / "secrets.keep", t.path / "secrets.se"); }, "the secrets key is missing"},
      {"the secrets key cannot be loaded",
       [&] {
         // The key is moved away, not overwritten: the store was sealed with this very key, and
         // the last open of the test needs it back.
         fs::rename(t.path / "secrets.se", t.path / "secrets.keep");
         std::ofstream(t.path / "secrets.se") << "not a key";
       },
       [&] {
         fs::remove(t.path / "secrets.se");
         fs::rename(t.path / "secrets.keep", t.path / "secrets.se");
       },
       "decrypting"},
      {"the file cannot be read", [&] { fs::permissions(file, fs::perms::none); },
       [&] { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); }, "reading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Permission bits do not bind root, so access() is asked whether the file is in fact still
    // readable. This branch ends with continue, so it has to put everything back itself before the
    // next case.
    if (std::string(c.name) == "the file cannot be read" && ::access(file.c_str(), R_OK) == 0) {
      c.undo();  // root reads anything: make it a folder instead
      fs::rename(file, t.path / "messages.keep");
      fs::create_directory(file);
      EXPECT_NE(open_error(t.path).find("reading"), std::string::npos);
      // fs::remove takes a folder only when it is empty, so this also fails if the refused open
      // had put something inside.
      fs::remove(file);
      fs::rename(t.path / "messages.keep", file);
      continue;
    }
    EXPECT_NE(open_error(t.path).find(c.expect), std::string::npos) << open_error(t.path);
    // The fault is undone before the comparison, since in the last case the test itself could not
    // read the file otherwise.
    c.undo();
    EXPECT_EQ(read(file), sealed);
    EXPECT_TRUE(kept_aside(t.path).empty());
  }
  // Once the fault has passed, the same store opens.
  EXPECT_EQ(Messenger::open(offline("u1", "d1"), t.path)->with_store([](const LocalStore& s) { return s.owner; }),
            "u1:d1");
}

// The counterpart of the transient faults: the key works and the file can be read, but its content
// is no store. Opening then succeeds with a fresh store, and the damaged file stays under another
// name, byte for byte.
TEST(LocalStoreFile, UnreadableStoresAreKeptAside) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> damage;
  } cases[] = {
      {"failed authentication",
       [](const fs::path& f) {
         std::string s = read(f);
         // Flipping one bit keeps the length and everything before the last byte as it was, so
         // only the authentication can tell.
         s[s.size() - 1] ^= 1;
         std::ofstream(f, std::ios::binary | std::ios::trunc) << s;
       }},
      {"not a sealed file", [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << "plain text"; }},
      {"not a store", [](const fs::path& f) { devicekey::write_sealed(f, to_bytes(std::string(R"({"owner":""})"))); }},
      {"text after the store",
       [](const fs::path& f) {
         // This one is sealed correctly and begins with a complete store, so decrypting succeeds
         // and the parser has to refuse the trailing "x".
         devicekey::write_sealed(f, to_bytes(std::string(R"({"owner":"","version":0,"conversations":{}} x)")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    const fs::path file = t.path / "messages.secret";
    // The Messenger is dropped at the end of the statement. If it were kept, the second open below
    // would be refused because the MLS state is still held.
    Messenger::open(offline("u1", "d1"), t.path);
    c.damage(file);
    // Read before the next open, which puts a fresh store at this path.
    const std::string damaged = read(file);
    auto m = Messenger::open(offline("u1", "d1"), t.path);
    auto aside = kept_aside(t.path);
    // An assertion that ends the test, because aside[0] is used next.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), damaged);
    EXPECT_NE(read(file), damaged);  // a fresh store in its place
    auto plain = devicekey::open_sealed(file);
    EXPECT_EQ(LocalStore::parse(std::string(plain.begin(), plain.end())).owner, "u1:d1");
  }
}

// One profile goes through the whole test, and each step starts from the files the step before it
// left. Every Messenger must be released before the next open, or that open fails for the held MLS
// state and not for the owner.
TEST(LocalStoreFile, OwnerCheckAtOpening) {
  TempTree t;
  auto first = Messenger::open(offline("u1", "d1"), t.path);
  first->with_store_mut([](LocalStore& s) {
    // A version other than 0 makes the later reset to 0 visible. Of the three conversations,
    // "mine" lists u1, "theirs" lists only u2 and "bare" has no description at all, so one is left
    // once the owner is missing.
    s.version = 7;
    s.conversations["mine"].info = info("mine", "channel", {"u1", "u2"});
    s.conversations["theirs"].info = info("theirs", "channel", {"u2"});
    s.conversations["bare"];
  });
  first->save();
  first.reset();

  // A store without owner keeps only the conversations of this user.
  auto no_owner = Messenger::open(offline("u1", "d1"), t.path)->with_store([](LocalStore s) { return s; });
  // The lambda took the store by value, so this is a free copy. The Messenger it came from is
  // already gone, and the file can be replaced without a save overwriting it.
  no_owner.owner.clear();
  std::string text = no_owner.serialize();
  devicekey::write_sealed(t.path / "messages.secret", to_bytes(text));
  auto m = Messenger::open(offline("u1", "d1"), t.path);
  m->with_store([](const LocalStore& s) {
    EXPECT_EQ(s.conversations.size(), 1u);
    EXPECT_TRUE(s.conversations.count("mine"));
    EXPECT_EQ(s.version, 0);
    EXPECT_EQ(s.owner, "u1:d1");
  });
  m.reset();

  // Another user on this device: refused, and nothing is deleted or dropped.
  std::ofstream(t.path / "history.secret") << "old";
  // Taken after the previous open, which changed the store file by dropping two conversations and
  // naming the owner.
  const std::string kept = read(t.path / "messages.secret"), kept_mls = read(t.path / "mls.secret");
  // Same device id, other user: this is what separates a refusal from the wipe further down, where
  // the device id differs too.
  auto stranger = offline("u9", "d1");
  try {
    Messenger::open(stranger, t.path);
    ADD_FAILURE() << "opened for another user";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "account_mismatch");
  }
  // The refusal also takes the user off the connection that was passed in, so the caller is left
  // signed out.
  EXPECT_FALSE(stranger->user());
  EXPECT_EQ(read(t.path / "messages.secret"), kept);
  EXPECT_EQ(read(t.path / "mls.secret"), kept_mls);
  EXPECT_EQ(read(t.path / "history.secret"), "old");

  // Without a store to tell whose device this is, the MLS state of its user
  // is not given up for the server's word either.
  fs::rename(t.path / "messages.secret", t.path / "messages.keep");
  try {
    Messenger::open(offline("u9", "d1"), t.path);
    ADD_FAILURE() << "opened over the MLS state of another user";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "account_mismatch");
  }
  EXPECT_EQ(read(t.path / "mls.secret"), kept_mls);
  // The u1 store is put back so that the last opening meets a complete profile of an earlier
  // device, not one with a missing store.
  fs::rename(t.path / "messages.keep", t.path / "messages.secret");

  // Another device id (what an earlier enrollment left): everything goes,
  // with its MLS state and history key.
  auto other = Messenger::open(offline("u9", "d2"), t.path);
  other->with_store([](const LocalStore& s) {
    EXPECT_TRUE(s.conversations.empty());
    EXPECT_EQ(s.owner, "u9:d2");
  });
  EXPECT_FALSE(fs::exists(t.path / "history.secret"));

  // Closed: saves write nothing.
  const std::string before = read(t.path / "messages.secret");
  other->close();
  // The version is changed first so that a save that still wrote would have something new to put
  // into the file.
  other->with_store_mut([](LocalStore& s) { s.version = 99; });
  other->save();
  EXPECT_EQ(read(t.path / "messages.secret"), before);
}

// The first half pins the exact text of a plain message: the key order, and that file, reactions,
// expiry and call are left out when unset. The second half sets all four and checks that reading
// and writing again gives the same bytes.
TEST(LocalStoreRecords, MessageFormRoundTrips) {
  ChatMessage m = text(3, "a \"quoted\"\n\x01 é", 5);
  std::string out;
  m.write(out);
  EXPECT_EQ(out,
            R"({"id":"m3","seq":3,"sender_user":"u2","sender_name":"Ann","body":"a \"quoted\"\n\u0001 é","sent_at":5,)"
            R"("mine":false,"kind":"text","verified":false,"edited":false,"deleted":false})");
  EXPECT_EQ(ChatMessage::from_json(json::parse(out)).body, m.body);
  m.file = FileRef{"f", "a.pdf", 10, "application/pdf", "k", "00"};
  m.reactions = {Reaction{"👍", {"u1"}}};
  m.expires_at = 9;
  m.call = CallLog{"c", true, false, 3};
  out.clear();
  m.write(out);
  ChatMessage back = ChatMessage::from_json(json::parse(out));
  std::string again;
  back.write(again);
  // Comparing the written text covers every written field at once: one that from_json dropped
  // would be missing here.
  EXPECT_EQ(again, out);
  // write and to_json build the same record by two routes, so a field added to one must be added
  // to the other at the same place.
  EXPECT_EQ(json::dump(m.to_json()), out);

  // These wrappers throw the parsed value away, since the table below is only about the error
  // text.
  auto message = [](const json::Json& v) { ChatMessage::from_json(v); };
  auto file = [](const json::Json& v) { FileRef::from_json(v); };
  auto conversation = [](const json::Json& v) { LocalConversation::from_json(v); };
  struct Case {
    const char* json;
    std::function<void(const json::Json&)> read;
    const char* error;
  } refused[] = {
      {R"({"id":"x","seq":1,"sender_user":"","sender_name":"","body":"","sent_at":0,"mine":false,"kind":"text"})",
       message, "missing field `verified`"},
      {R"({"id":"f","name":"n","mime":"m","sha256":"s"})", file, "missing field `size`"},
      {R"(["x"])", message, "invalid length 1, expected struct ChatMessage with 15 elements"},
      {R"(7)", message, "invalid type: integer `7`, expected struct ChatMessage"},
      // An array form holds every element up to the last required one: a
      // file's hash is required, its key is not.
      {R"(["f","n",1,"m","k"])", file, "invalid length 5, expected struct FileRef with 6 elements"},
      {R"([null,1,2])", conversation, "invalid length 3, expected struct LocalConversation with 5 elements"},
      {R"("c")", conversation, "invalid type: string \"c\", expected struct LocalConversation"},
  };
  for (const auto& c : refused) {
    try {
      c.read(json::parse(c.json));
      // Reached only when the parse did not throw; it records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << c.json;
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.error);
    }
  }
  // Optional keys: a FileRef without key, a message without edited.
  EXPECT_EQ(FileRef::from_json(json::parse(R"({"id":"f","name":"n","size":1,"mime":"m","sha256":"s"})")).key, "");
  // The array has nine elements, id to verified, and verified is the last required one. Everything
  // after it, edited first, takes its default, so an array may end here but not earlier.
  EXPECT_FALSE(ChatMessage::from_json(json::parse(R"(["x",1,"u","n","b",0,false,"text",true])")).edited);
}

// What other people name: files, conversations, themselves and reactions
// lose the characters that reorder or hide text (U+202E, U+2066, U+200F,
// BEL, NUL, fillers); the joiner inside an emoji stays.
TEST(LocalStoreRecords, NamesFromOthersLoseHiddenCharacters) {
  // The UTF-8 bytes of U+202E, U+2066 and U+200F, spelled out because the characters themselves
  // would be invisible or would reorder this line in an editor.
  const std::string rlo = "\xE2\x80\xAE", lri = "\xE2\x81\xA6", rlm = "\xE2\x80\x8F";
  json::Json file = json::parse(R"({"id":"f","name":"","size":1,"mime":"m","sha256":"s"})");
  file["name"] = "x" + rlo + "fdp.desktop";
  EXPECT_EQ(FileRef::from_json(file).name, "xfdp.desktop");
  // The literal is split because "\x07b" would be read as one hex escape. The NUL is appended as a
  // string of length 1, since a literal would end at it. In file names such control characters
  // become "_", while the direction mark above vanishes without a trace.
  file["name"] = std::string("a\x07" "b", 3) + std::string(1, '\0') + ".txt";
  EXPECT_EQ(FileRef::from_json(file).name, "a_b_.txt");

  // Unlike in a file name, the BEL in a display name is removed and not replaced: the result is
  // "Ann", not "Ann_".
  json::Json member = {{"user_id", "u2"}, {"username", "ann"}, {"display_name", lri + "Ann\x07" + rlm}, {"role", "member"}};
  EXPECT_EQ(Member::from_json(member).display_name, "Ann");
  json::Json conversation = {{"id", "c"},
                             {"kind", "channel"},
                             {"name", "team" + rlo + "\n"},
                             {"topic", rlm + "t"},
                             {"created_by", "u2"},
                             {"epoch", 0},
                             {"last_seq", 0},
                             {"members", json::Json::array({member})},
                             {"in_group", true},
                             {"group_devices", json::Json::array()},
                             {"pending_removals", json::Json::array()}};
  ConversationInfo read = ConversationInfo::from_json(conversation);
  EXPECT_EQ(read.name, "team");
  EXPECT_EQ(read.topic, "t");
  // Without device names nothing is written of them.
  EXPECT_FALSE(read.to_json().contains("device_names"));
  // The names devices were enrolled under: cleaned and cut short, and only
  // texts of device ids; they read back as written.
  conversation["device_names"] = {{"dev-6", "  laptop "},
                                  {"dev-7", rlo + "carla\n-laptop" + std::string(100, 'x')},
                                  {"dev:8", "not a device id"},
                                  {"dev-9", 9},
                                  {"dev-10", " " + rlm},
                                  {"dev-11", "\u3164\u00A0\u200B"},
                                  {"dev-12", std::string(63, 'x') + "\U0001F469\u200D\U0001F4BB"}};
  read = ConversationInfo::from_json(conversation);
  // (A cut inside an emoji sequence leaves no joiner behind.)
  EXPECT_EQ(read.device_names, (std::map<std::string, std::string>{{"dev-6", "laptop"},
                                                                   {"dev-7", "carla-laptop" + std::string(52, 'x')},
                                                                   {"dev-12", std::string(63, 'x') + "\U0001F469"}}));
  // Cleaning a name that is already clean must not change it, or names would shift each time a
  // store is read and written.
  EXPECT_EQ(ConversationInfo::from_json(json::parse(read.to_json().dump())).device_names, read.device_names);

  std::vector<ChatMessage> messages{text(1, "hi", 5)};
  const std::string woman_technologist = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB";
  // messages is captured by reference, so the reactions add up over the calls: the thumb is stored
  // without its direction mark, the second call has nothing left to store and is refused, and the
  // third adds an entry of its own.
  auto react = [&](const std::string& emoji) {
    return operation_applies(messages, "u3", json::Json{{"type", "reaction"}, {"target", "m1"}, {"emoji", emoji}});
  };
  EXPECT_TRUE(react(rlo + "\xF0\x9F\x91\x8D"));
  EXPECT_FALSE(react(rlo + rlm + "\x07"));
  EXPECT_TRUE(react(woman_technologist));
  ASSERT_EQ(messages[0].reactions.size(), 2u);
  EXPECT_EQ(messages[0].reactions[0].emoji, "\xF0\x9F\x91\x8D");
  EXPECT_EQ(messages[0].reactions[1].emoji, woman_technologist);
}

// Folding maps one character to one letter, so Œ becomes "o" and not "oe", and æ becomes "a".
// Letters such as ß and ø stay. A capital dotted İ keeps its dot as a separate combining mark, and
// a sigma at the end of a word gets no special form.
TEST(Search, FoldingTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"École", "ecole"}, {"CŒUR", "cour"},  {"àáâãäåæ", "aaaaaaa"}, {"Ççñ", "ccn"},   {"ÈÉÊËèéêë", "eeeeeeee"},
      {"ÌÍÎÏ", "iiii"},   {"ÒÓÔÕÖ", "ooooo"}, {"ÙÚÛÜ", "uuuu"},       {"Ýÿ", "yy"},     {"ßðø÷þ", "ßðø÷þ"},
      {"İ", "i\xCC\x87"}, {"ΣΑΣ", "σασ"},     {"ABC xyz", "abc xyz"}, {"Ωмега", "ωмега"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_text(c.in), c.out) << c.in;
  // Long ASCII runs are lowered eight bytes at a time: every byte, the
  // neighbours of 'A' and 'Z', runs broken by other characters at any offset.
  std::string all, lowered;
  // Starts at 1 because the NUL is left out. The 127 bytes make 15 whole blocks of eight and a
  // rest of 7, so both the block path and the tail are run; 'A' (65) becomes 97, while '@' (64)
  // and '[' (91) must not move.
  for (int b = 1; b < 0x80; ++b) {
    all += static_cast<char>(b);
    lowered += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  }
  EXPECT_EQ(fold_text(all), lowered);
  // The literal is split after \x89 because the C of "COLE" would count as a hex digit.
  // \xE2\x84\xAA is the Kelvin sign, which folds to a plain "k", so the output can be shorter than
  // the input.
  EXPECT_EQ(fold_text("@AZ[`az{ MIXED Case \xC3\x89" "COLE MAIS\xC3\x8FS long\xE2\x84\xAA ASCII RUN"),
            "@az[`az{ mixed case ecole maisis longk ascii run");
}

TEST(Search, WordsNewestFirstAndLimits) {
  TempTree t;
  auto m = Messenger::open(offline("u1", "d1"), t.path);
  m->with_store_mut([](LocalStore& s) {
    auto& a = s.conversations["a"];
    a.info = info("a", "direct", {"u1", "u2"});
    a.messages = {text(1, "l'École est fermée", 10), text(2, "quarterly report", 20), text(3, "cœur", 30),
                  text(4, "coeur", 40)};
    // Messages 5 and 7 both have the body "report" but must not be found, the first because it is
    // deleted, the second because it is a call.
    ChatMessage deleted = text(5, "report", 50);
    deleted.deleted = true;
    // The body is empty, so a hit for "pdf" can only come from the file reference. The capitals in
    // the name need folding as well.
    ChatMessage file = text(6, "", 60);
    file.kind = "file";
    file.file = FileRef{"f", "plan.PDF", 1, "application/pdf", "secret-key", "00"};
    ChatMessage call = text(7, "report", 70);
    call.kind = "call";
    a.messages.push_back(deleted);
    a.messages.push_back(file);
    a.messages.push_back(call);
    // This conversation gets messages but no info. It must stay out of the search results,
    // although its text matches and is newer than everything in "a".
    auto& hidden = s.conversations["no-info"];
    hidden.messages = {text(1, "report", 99)};
    auto& many = s.conversations["many"];
    many.info = info("many", "channel", {"u1"});
    // Sixty messages sent at 1000 to 1059. With a limit of 50, newest first, the results run from
    // 1059 down to 1010.
    for (int i = 0; i < 60; ++i) many.messages.push_back(text(i + 1, "bulk word", 1000 + i));
  });
  auto ids = [&](const std::string& q) {
    std::vector<std::string> out;
    for (const auto& h : m->search(q)) out.push_back(h.conversation + "/" + h.message.id);
    return out;
  };
  EXPECT_EQ(ids("ecole"), std::vector<std::string>{"a/m1"});
  // The query folds to "cour", and so does "cœur" in m3. The spelling "coeur" in m4 keeps its "e"
  // and is not found.
  EXPECT_EQ(ids("Cœur"), std::vector<std::string>{"a/m3"});
  // Every word has to match, but not in the same field: "ann" is the sender's name and "report" is
  // in the body. The other messages from Ann lack the second word or are excluded.
  EXPECT_EQ(ids("ann REPORT"), std::vector<std::string>{"a/m2"});
  EXPECT_EQ(ids("pdf"), std::vector<std::string>{"a/m6"});
  // A query of blanks has no words; it finds nothing instead of everything.
  EXPECT_EQ(ids("   "), std::vector<std::string>{});
  EXPECT_EQ(ids(std::string(201, 'o')), std::vector<std::string>{});
  auto bulk = m->search("bulk");
  ASSERT_EQ(bulk.size(), 50u);
  EXPECT_EQ(bulk.front().message.sent_at, 1059);
  EXPECT_EQ(bulk.back().message.sent_at, 1010);
  EXPECT_EQ(bulk.front().conversation_title, "Name many");
  auto pdf = m->search("pdf");
  // A direct conversation is titled with the other member's display name, a channel with its own
  // name. The stored name "Name a" is therefore not shown here.
  EXPECT_EQ(pdf[0].conversation_title, "Ann");
  EXPECT_EQ(pdf[0].message.file->key, "");  // never handed out
  // The views: a conversation without description is only in the message list.
  EXPECT_EQ(m->messages("no-info").size(), 1u);
  // The store holds three conversations, but the one without info is not listed.
  EXPECT_EQ(m->conversations().size(), 2u);
  // By id, "a" would come first; "many" leads because its newest message is from 1059, against 70
  // in "a".
  EXPECT_EQ(m->conversations()[0].id, "many");
}

// The limit picks from the newest end, yet the result stays in stored order, oldest first: a limit
// of 2 gives m4, m5. A limit above the number of messages returns them all, and 0 returns none.
TEST(Views, NewestMessagesUpToALimit) {
  TempTree t;
  auto m = Messenger::open(offline("u1", "d1"), t.path);
  m->with_store_mut([](LocalStore& s) {
    auto& c = s.conversations["c"];
    c.info = info("c", "channel", {"u1"});
    for (int i = 1; i <= 5; ++i) c.messages.push_back(text(i, "body", 10 * i));
    c.messages[1].file = FileRef{"f", "a.txt", 1, "text/plain", "secret-key", "00"};
  });
  struct Case {
    std::size_t limit;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {2, {"m4", "m5"}},
      {5, {"m1", "m2", "m3", "m4", "m5"}},
      {9, {"m1", "m2", "m3", "m4", "m5"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& msg : m->newest_messages("c", c.limit)) ids.push_back(msg.id);
    EXPECT_EQ(ids, c.ids) << c.limit;
  }
  EXPECT_TRUE(m->newest_messages("none", 5).empty());
  // Four of the five messages leave out m1, so index 0 is m2, the one that was given the file.
  EXPECT_EQ(m->newest_messages("c", 4)[0].file->key, "");  // never handed out
}

// A waiting post is stored as its id, its payload text and its lifetime, and the payload must come
// back character for character. The fields that exist only once the MLS message is made stay out
// of the record until then.
TEST(LocalStoreRecords, UnsentPayloadsRoundTripAndAreWrittenOnlyWhenThere) {
  LocalStore s;
  s.conversations["c"].messages.push_back(text(0, "not yet sent", 5));
  std::string plain = s.serialize();
  EXPECT_EQ(plain.find("unsent"), std::string::npos);
  s.conversations["c"].unsent.push_back(Unsent::of("m0", R"({"body":"not yet sent","id":"m0"})", 60));
  s.conversations["c"].unsent[0].digest = "ab12";
  LocalStore back = LocalStore::parse(s.serialize());
  ASSERT_EQ(back.conversations["c"].unsent.size(), 1u);
  const Unsent& u = back.conversations["c"].unsent[0];
  EXPECT_EQ(u.id, "m0");
  EXPECT_EQ(u.payload, R"({"body":"not yet sent","id":"m0"})");
  EXPECT_EQ(u.expires_in, 60u);
  EXPECT_EQ(u.digest, "ab12");
  EXPECT_TRUE(u.wire.empty());
  // The wire key is missing while the message is not yet made, so no empty value is written for
  // it.
  EXPECT_EQ(s.serialize().find("wire"), std::string::npos);
  EXPECT_EQ(back.serialize(), s.serialize());

  // Once made, the MLS message, its epoch and the intake position go along.
  s.conversations["c"].unsent[0].wire = "AAEC";
  // Epoch and position get different values so that a mix-up of the two would show.
  s.conversations["c"].unsent[0].epoch = 7;
  s.conversations["c"].unsent[0].after = 41;
  const Unsent made = LocalStore::parse(s.serialize()).conversations["c"].unsent.at(0);
  EXPECT_EQ(made.wire, "AAEC");
  EXPECT_EQ(made.epoch, 7);
  EXPECT_EQ(made.after, 41);
}

TEST(LocalStoreRecords, TakenDigestsAreKeptBoundedAndWrittenOnlyWhenThere) {
  LocalStore s;
  LocalConversation& c = s.conversations["c"];
  EXPECT_EQ(s.serialize().find("taken"), std::string::npos);
  // The number goes into the first four bytes, lowest first: 258 gives 02 01 00 00, and the rest
  // is 0xEE. Digests of different numbers therefore differ within the 16 bytes that are kept.
  auto digest = [](std::uint32_t n) {
    Bytes d(32, 0xEE);
    for (int i = 0; i < 4; ++i) d[static_cast<size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return d;
  };
  // Numbers 0 to kMaxTaken + 1024 are noted, 1025 more than may be kept. All digests lie end to
  // end in one byte string, so its length is the bound times the size of a digest.
  for (std::uint32_t n = 0; n < LocalConversation::kMaxTaken + 1025; ++n) c.note_taken(digest(n));
  // The oldest went, the newest stayed; only the first 16 bytes count.
  EXPECT_EQ(c.taken.size(), LocalConversation::kMaxTaken * LocalConversation::kTakenDigestBytes);
  EXPECT_FALSE(c.took(digest(0)));
  EXPECT_TRUE(c.took(digest(LocalConversation::kMaxTaken + 1024)));
  // Byte 31 lies beyond the 16 bytes that are kept, so the digest must still count as taken.
  Bytes other_tail = digest(LocalConversation::kMaxTaken);
  other_tail[31] = 0;
  EXPECT_TRUE(c.took(other_tail));
  EXPECT_FALSE(c.took(digest(LocalConversation::kMaxTaken + 5000)));
  LocalStore back = LocalStore::parse(s.serialize());
  EXPECT_EQ(back.conversations["c"].taken, c.taken);

  // Anything but whole digests is refused.
  std::string text = s.serialize();
  // Nine is the length of "taken":" with its quotes and colon, so at points to the first character
  // of the value. The replacement of four characters is too short to encode even one digest.
  size_t at = text.find("\"taken\":\"") + 9;
  std::string cut = text.substr(0, at) + "AAAA" + text.substr(text.find('"', at));
  EXPECT_THROW(LocalStore::parse(cut), Error);
}

TEST(LocalStoreRecords, KeyChangeMarkIsWrittenOnlyWhenSet) {
  LocalStore s;
  s.version = 1;
  s.conversations["c1"] = LocalConversation{};
  EXPECT_EQ(s.serialize().find("key_change"), std::string::npos);
  s.conversations["c1"].key_change = true;
  std::string text = s.serialize();
  // The mark comes last in its conversation, right after logged_calls. Moving it would change the
  // text of stores that are otherwise equal.
  EXPECT_NE(text.find(R"("logged_calls":[],"key_change":true})"), std::string::npos) << text;
  EXPECT_TRUE(LocalStore::parse(text).conversations.at("c1").key_change);
  EXPECT_EQ(LocalStore::parse(text).serialize(), text);
}

// The newest commit epoch the server listed and the mark of a group it went
// on without: absent in older stores, written only when set, the epoch at
// its full width.
TEST(LocalStoreRecords, CommitEpochAndLeftBehindMarkAreWrittenOnlyWhenSet) {
  LocalStore s;
  s.conversations["c1"] = LocalConversation{};
  const std::string bare = s.serialize();
  EXPECT_EQ(bare.find("newest_commit_epoch"), std::string::npos);
  EXPECT_EQ(bare.find("left_behind"), std::string::npos);
  EXPECT_FALSE(LocalStore::parse(bare).conversations.at("c1").newest_commit_epoch);
  // An epoch of 0 must be told apart from no epoch, so the field has to be written when set and
  // not when nonzero. The largest value would be damaged by a detour through a signed or
  // floating-point number.
  for (const std::uint64_t epoch : {std::uint64_t{0}, std::uint64_t{7}, ~std::uint64_t{0}}) {
    s.conversations["c1"].newest_commit_epoch = epoch;
    // The mark is set for epoch 7 only, which shows that either field is stored without needing
    // the other.
    s.conversations["c1"].left_behind = epoch == 7;
    const std::string text = s.serialize();
    const LocalConversation back = LocalStore::parse(text).conversations.at("c1");
    EXPECT_EQ(back.newest_commit_epoch, epoch);
    EXPECT_EQ(back.left_behind, epoch == 7);
    EXPECT_EQ(LocalStore::parse(text).serialize(), text);
  }
}

// The mark of a store whose older copies between direct conversations were
// sorted out: absent in the older version's stores, kept once set.
TEST(LocalStoreRecords, PairsApartMarkIsWrittenOnlyWhenSet) {
  LocalStore s;
  s.conversations["c1"] = LocalConversation{};
  EXPECT_EQ(s.serialize().find("pairs_apart"), std::string::npos);
  EXPECT_FALSE(LocalStore::parse(s.serialize()).pairs_apart);
  s.pairs_apart = true;
  std::string text = s.serialize();
  // The two braces close the conversation and the map of conversations, so the mark belongs to the
  // store as a whole and not to c1.
  EXPECT_TRUE(text.ends_with(R"(}},"pairs_apart":true})")) << text;
  EXPECT_TRUE(LocalStore::parse(text).pairs_apart);
  EXPECT_EQ(LocalStore::parse(text).serialize(), text);
}

TEST(Operations, LeaveTheDevicesOwnNotesAlone) {
  ChatMessage note = text(4, "key_changed", 5);
  note.kind = "system";
  // The operations below come from u2, the sender of this note, so they cannot be refused for a
  // wrong author. What protects the note is its kind, "system".
  note.sender_user = "u2";
  std::vector<ChatMessage> messages = {note};
  for (const char* op : {R"({"type":"delete","target":"m4"})", R"({"type":"reaction","target":"m4","emoji":"x"})"})
    EXPECT_FALSE(operation_applies(messages, "u2", json::parse(op))) << op;
  EXPECT_FALSE(messages[0].deleted);
  EXPECT_TRUE(messages[0].reactions.empty());
}

// Sign-out closes the messenger before the next sign-in opens one on the
// profile: until then a second messenger of the profile is refused, and the
// closed one writes nothing more.
TEST(MessengerStore, OneStateHolderPerProfile) {
  TempTree t;
  auto first = Messenger::open(offline("u1", "d1"), t.path);
  EXPECT_EQ(open_error(t.path), "the MLS state is already open in this program");
  // Closing is enough to free the MLS state; the object itself may live on, as first does while
  // second is open.
  first->close();
  const std::string mls_file = read(t.path / "mls.secret"), store_file = read(t.path / "messages.secret");
  auto second = Messenger::open(offline("u1", "d1"), t.path);
  // Read after the second open, which may itself write the file. A late write by the closed
  // messenger, from its save or its destructor, would show as a difference from this.
  const std::string reopened = read(t.path / "mls.secret");
  first->save();
  first.reset();
  EXPECT_EQ(read(t.path / "mls.secret"), reopened);
  EXPECT_NE(mls_file, "");
  EXPECT_NE(store_file, "");
}
