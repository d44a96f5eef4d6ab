#pragma once
// The algorithms a new SSH session offers, in the order it prefers them.
#include <string>
#include <vector>

#include <libssh2.h>

namespace brindlex {

// The preference list for one method type (LIBSSH2_METHOD_KEX, _HOSTKEY, _CRYPT_CS, ...): every
// algorithm `supported` holds, those of `preferred` first in its order, the rest after them in
// the order of `supported`. Names of `preferred` that `supported` lacks are left out.
std::string method_preference(const std::vector<std::string>& preferred, const std::vector<std::string>& supported);

// Sets the key exchange, host key, cipher and MAC preferences of a session not yet handshaken:
// the fastest first where the server allows it, and every algorithm the library supports after
// them, so any server the library can meet still connects. False on failure, with libssh2's
// error in the session's last error.
bool set_method_preferences(LIBSSH2_SESSION* s);

}  // namespace brindlex
