// The bodies of the 77 commands, one function each, grouped by file:
// now.cpp (answered at once), key.cpp (PIN prompt), signin.cpp, account.cpp,
// device.cpp, messaging.cpp, files.cpp, calls.cpp in this folder.
#pragma once

#include "commands/dispatch.hpp"
#include "session/signin.hpp"

namespace kor::lib {
// The device status answered by app_info, enroll and connect.
Json device_status(App& app);
// Keeps a sign-in step as the pending step in Core and answers the front
// end's view of it (SignInStep).
Json sign_in_step(App& app, session::LoginStep step);
// Removes Unicode white space (the White_Space property) from both ends.
std::string trim_unicode(const std::string& s);
}  // namespace kor::lib

namespace kor::lib::cmd {

// Answered inline.
Answer app_info(Call& c);
Answer messages(Call& c);
Answer get_prefs(Call& c);
Answer set_prefs(Call& c);
Answer quit(Call& c);
Answer opened_link(Call& c);
Answer inspect_enrollment_link(Call& c);

// Answered at once by a synchronous body.
Answer me(Call& c);
Answer notify(Call& c);
Answer key_pin(Call& c);
Answer key_cancel(Call& c);
Answer unstage(Call& c);
Answer stage_clipboard(Call& c);
Answer add_key_here(Call& c);
Answer history_status(Call& c);
Answer update_status(Call& c);
Answer conversations(Call& c);
Answer search_messages(Call& c);
Answer call_log(Call& c);
Answer call_ring_stop(Call& c);
Answer call_ringing(Call& c);
Answer call_hangup(Call& c);
Answer call_show(Call& c);
Answer call_close(Call& c);
Answer call_fullscreen(Call& c);

// Tasks: sign-in.
Answer auth_state(Call& c);
Answer sign_in_quick(Call& c);
Answer sign_in(Call& c);
Answer use_security_key(Call& c);
Answer sign_in_totp(Call& c);
Answer totp_setup_begin(Call& c);
Answer totp_setup_finish(Call& c);
Answer first_setup(Call& c);
Answer sign_out(Call& c);

// Tasks: account, profile and avatar.
Answer my_keys(Call& c);
Answer add_security_key(Call& c);
Answer remove_security_key(Call& c);
Answer verify_account(Call& c);
Answer change_password(Call& c);
Answer open_admin(Call& c);
Answer profile(Call& c);
Answer org_policies(Call& c);
Answer pick_avatar(Call& c);
Answer set_avatar_image(Call& c);
Answer remove_avatar(Call& c);
Answer avatar(Call& c);

// Tasks: device, setup and update.
Answer enroll(Call& c);
Answer connect(Call& c);
Answer forget_device(Call& c);
Answer setup_check(Call& c);
Answer setup_owner(Call& c);
Answer update_check(Call& c);
Answer update_install(Call& c);

// Tasks: messaging.
Answer send_message(Call& c);
Answer edit_message(Call& c);
Answer delete_message(Call& c);
Answer react(Call& c);
Answer mark_read(Call& c);
Answer create_conversation(Call& c);
Answer leave_conversation(Call& c);
Answer accept_key_change(Call& c);
Answer remove_held_device(Call& c);
Answer take_back_device(Call& c);
Answer member_devices(Call& c);
Answer directory(Call& c);
Answer presence(Call& c);
Answer set_presence(Call& c);

// Tasks: files.
Answer send_file(Call& c);
Answer file_preview(Call& c);
Answer save_file(Call& c);
Answer file_policy(Call& c);
Answer pick_files(Call& c);

// Tasks: calls.
Answer call_ice(Call& c);
Answer call_key(Call& c);
Answer call_status(Call& c);
Answer call_join(Call& c);
Answer call_signal(Call& c);
Answer call_answer(Call& c);
Answer call_leave(Call& c);
Answer call_accept(Call& c);
Answer call_decline(Call& c);
Answer call_open(Call& c);

}  // namespace kor::lib::cmd
