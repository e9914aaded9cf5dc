// Device names as a hostile organisation server hands them out, through the
// real tunnel and the test organisation server: every note and list shows
// them without the characters that hide or disguise text, and they read
// back the same after a restart.
#include <gtest/gtest.h>

#include "fixture.hpp"

using namespace kor;
using namespace kor::testmsg;
using messenger::ChatMessage;

namespace {

std::string name_in_list(Person& p, const std::string& id, const std::string& identity) {
  for (auto& d : p->member_devices(id))
    if (d.identity == identity) return d.name;
  return "(not listed)";
}

std::string note_device(const messenger::LocalConversation& c, const std::string& code) {
  for (const ChatMessage& m : c.messages)
    if (m.kind == "system" && m.body == code) return m.device_name;
  return "(no note)";
}

}  // namespace

TEST(DeviceNames, NamesCannotHideWhatTheServerGives) {
  NEED_ROOT();
  World w;
  Person bruno = w.person("bruno", "dev-5"), carol = w.person("carol", "dev-c");
  const std::string id = open_pair(carol, bruno);
  // A soft hyphen, tag characters, a Hangul filler and an overlay; a lone
  // mark, a joiner inside a word and a Braille blank.
  w.org.with_state([&](orgserver::State& st) {
    st.devices["dev-6"].name = "lap\u00ADtop\U000E0061\u3164\u0336";
    st.devices["dev-c"].name = "\u0301Car\u200Dla\u2800";
  });
  Person laptop = w.person("bruno", "dev-6");
  laptop->sync(false);
  bruno->sync(false);
  carol->sync(false);
  const std::string identity = bruno.user_id + ":dev-6";

  EXPECT_EQ(note_device(bruno.conversation(id), "own_device_added"), "laptop");
  EXPECT_EQ(name_in_list(carol, id, identity), "laptop");
  EXPECT_EQ(name_in_list(bruno, id, carol.user_id + ":dev-c"), "Carla");
  // Vouched for under that name, the laptop is named so in Carol's note.
  for (auto& d : bruno->member_devices(id))
    if (d.identity == identity) bruno->accept_key_change(id, identity, d.fingerprint);
  carol->sync(false);
  EXPECT_EQ(note_device(carol.conversation(id), "device_vouched"), "laptop");
  // What was stored reads back unchanged.
  carol.m.reset();
  carol.open();
  EXPECT_EQ(name_in_list(carol, id, identity), "laptop");
  EXPECT_EQ(note_device(carol.conversation(id), "device_vouched"), "laptop");
}
