// Where a page's request goes on the server. The console's pages live under
// the server's "/admin" path and a page must not reach anything else through
// the device's session: the path is checked, never rewritten.
#pragma once

#include <string>
#include <string_view>

namespace kor::admin {

// The path and query of a scheme URI ("koradmin://localhost/users?page=2"
// gives "/users?page=2"; an empty path is "/"); the fragment is dropped.
std::string path_and_query(std::string_view uri);

// The local path of a scheme URI (without query), "/" when empty.
std::string local_path(std::string_view uri);

// Throws kor::Error "invalid path" unless the path stays under "/admin" once
// appended to it: it begins with "/", has no empty segment ("//"), no "." or
// ".." segment, no backslash, no percent-encoded dot, slash or backslash,
// and only visible ASCII characters (the query is held to the last rule).
void check_forwarded_path(std::string_view path_and_query);

}  // namespace kor::admin
