// What the settings file holds that no setting takes. The readers quietly keep a default for
// whatever they cannot use; this check tells the operator, one log line (an error line) per
// finding, so that a misspelled key or section does not silently do nothing.
#pragma once

#include <cstddef>

namespace Quor36 {

// Reads the file at _path once and logs one line for each of: a file that exists but does not
// parse, a section other than QUOR, a key outside any section, a key of section QUOR that no
// setting reads, and a value its key cannot take (a yes/no key other than "yes" or "no", a
// number that is not one, a LOG that names no level). A missing file is logged only when
// _named (the environment chose it). Returns the number of lines logged.
size_t check_config_file(const char* _path, bool _named);

}  // namespace Quor36
