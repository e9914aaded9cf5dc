// File commands.
#include "lib/commands.hpp"
#include "lib/stage.hpp"
#include "util/utf8.hpp"

namespace kor::lib::cmd {

namespace {
// Marked [[noreturn]] so that the commands below may end with it in place of a return.
[[noreturn]] void not_built() { throw Fail{"file transfers are not part of this build"}; }
}  // namespace

Answer send_file(Call& c) {
  c.args.str("conversation");
  c.args.str("id");
  auto caption = trim_unicode(utf8::lossy(c.args.str("caption")));
  c.args.opt_u32("expiresIn");
  // The caption is measured after trimming. An empty one is allowed, unlike a message body in
  // checked_body.
  if (utf8::length(caption) > 20000) throw Fail{"invalid_message"};
  auto m = signed_in_messenger(c.app.core);
  not_built();
}

Answer file_preview(Call& c) {
  c.args.str("conversation");
  c.args.str("message");
  auto m = signed_in_messenger(c.app.core);
  not_built();
}

Answer save_file(Call& c) {
  c.args.str("conversation");
  c.args.str("message");
  // Both are needed here, and a missing sign-in is reported before a missing connection.
  auto m = signed_in_messenger(c.app.core);
  auto conn = connection(c.app.core);
  not_built();
}

Answer file_policy(Call& c) {
  auto conn = connection(c.app.core);
  not_built();
}

Answer pick_files(Call& c) {
  auto picked = run_blocking([&] { return c.app.shell.pick_files(true, {}); });
  // No selection is a normal outcome and gives an empty list. The list may also be shorter than
  // the selection, since staged_from_paths skips whatever is not a regular file.
  if (!picked) return Json::array();
  return to_json(staged_from_paths(c.app, *picked));
}

}  // namespace kor::lib::cmd
