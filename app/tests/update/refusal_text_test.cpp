// What the updater says when the system refuses it the app's folder: on this
// system no settings panel grants that, the folder's permissions do.
#include <gtest/gtest.h>

#include <system_error>

#include "update/bundle.hpp"

namespace kor::update {
namespace {

TEST(TextsTrueOnLinux, RefusedSwapNamesWhatThisSystemNeeds) {
  const std::filesystem::path folder = "/opt/apps";
  struct Case {
    std::errc error;
    std::string want;
  };
  const std::string refused = "putting the new version in place: the system refused (";
  const Case cases[] = {
      {std::errc::permission_denied, refused},
      {std::errc::operation_not_permitted, refused},
      {std::errc::no_space_on_device, "putting the new version in place: "},
  };
  for (const auto& c : cases) {
    const std::error_code ec = std::make_error_code(c.error);
    const std::string text = io_context("putting the new version in place", ec, folder);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.rfind(c.want + ec.message() + " (os error " + std::to_string(ec.value()) + ")", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 11), "(/opt/apps)");
    for (const char* absent : {"macOS", "System Settings", "Applications", "App Management"})
      EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    if (c.want == refused) {
      EXPECT_NE(text.find("Korvale must be in a folder your account can write to"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kor::update
