// The update the local server can offer: the build's application bundle
// with its patch version raised by one, packed and signed with the build's
// keys as a maker's release, and served for the macOS client.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "orgserver.hpp"
#include "release_maker.hpp"

namespace kor::localserver {

// "1.4.9" -> "1.4.10"; throws std::invalid_argument unless the text is three
// decimal numbers joined by dots.
std::string next_patch_version(std::string_view version);

// CFBundleShortVersionString of the bundle's Contents/Info.plist.
std::string bundle_version(const std::filesystem::path& bundle);

// A release of the next patch version made from `bundle` in `work`, signed
// with the update-signing and bundle keys the build made.
release::MadeRelease make_update_offer(const std::filesystem::path& bundle, const std::filesystem::path& work);

// Serves `made` as the macOS client's update.
void offer_update(orgserver::State& state, const release::MadeRelease& made);

}  // namespace kor::localserver
