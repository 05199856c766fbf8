// Reading the traffic counters (quor_counters.h has the records and what each count means).
// Each function copies a snapshot into the caller's buffer; none blocks for long (the table is
// read without a lock, the connections under the relay's map locks) and none runs a handler.
#pragma once

#include <cstddef>

#include <Quor36/quor_counters.h>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

using Code_counters = Quor_code_counters;
using Connection_counters = Quor_connection_counters;
using Process_counters = Quor_process_counters;

// Copies at most _capacity rows of the codes of the stub or proxy whose stub port is _port (0:
// every one) into _rows_ (may be null when _capacity is 0). Returns how many rows there are,
// which may exceed _capacity: ask again with a larger buffer for all of them.
QUOR36_API size_t get_code_counters(Port _port, Code_counters* _rows_, size_t _capacity);
// The same for the established connections of the stub or proxy whose stub port is _port.
QUOR36_API size_t get_connection_counters(Port _port, Connection_counters* _rows_, size_t _capacity);
QUOR36_API Process_counters get_process_counters();
// The name of drop reason _index ("expired"), null past the last.
QUOR36_API const char* get_drop_reason_name(size_t _index);

}  // namespace Quor36
