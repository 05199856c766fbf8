// Which proxy URLs can never lead to a connection, so that start refuses them at once instead of
// leaving a proxy that waits forever.
#pragma once

#include <string>

namespace Quor36 {

// Empty when the text of a quor36 URL (or one without a protocol) may resolve some day; else
// why it never will: no stub named, a port outside 1..65535, a stub name longer than a name
// announcement carries, a host that is neither a dotted address nor resolvable, a network in
// brackets that is not one. A URL of another protocol is not judged here. May ask the system's
// resolver about a host name, so it runs outside every lock.
std::string url_refusal(const char* _url);

}  // namespace Quor36
