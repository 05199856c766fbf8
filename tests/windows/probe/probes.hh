// The probes, one function each; probe_main.cc lists them with what the emulator does.
#pragma once

#include "probe.hh"

namespace quor_probe {

Outcome probe_iocp_tcp();
Outcome probe_connect_refused();
Outcome probe_skip_on_success();
Outcome probe_send_after_reset();
Outcome probe_udp_overlapped();
Outcome probe_udp_truncated();
Outcome probe_udp_connreset();
Outcome probe_broadcast();
Outcome probe_multicast_options();
Outcome probe_ssm();
Outcome probe_adapters();
Outcome probe_reuse_shared_udp();
Outcome probe_exclusive_addr_use();
Outcome probe_reuse_over_plain();
Outcome probe_cancel_pending();
Outcome probe_close_pending();
Outcome probe_linux_peer();

}  // namespace quor_probe
