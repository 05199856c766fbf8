"""The counters and a stub's allow-list from Python, against the installed library.

    python3 python_counters_test.py PREFIX

A stub and a proxy of this process call each other over loopback; the counters seen through
quor36_counters must match what was sent. Exits 0 only when every check held.
"""

import sys
import time

import quor36
from quor36 import counters as quor36_counters

BOUND = 30.0
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)


def wait_until(condition):
    end = time.monotonic() + BOUND
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def rows_of(port, side, code):
    return [r for r in quor36_counters.code_counters(port) if r.side == side and r.code == code]


def main():
    quor36.initialize()
    stub = quor36.Stub()
    quor36.StubCall(stub, 1, lambda address, data, elapsed, limit: data.upper())
    try:
        quor36_counters.set_allowed_peers(stub, "10.0.0.1/8")
        check(False, "a network with host bits was accepted")
    except quor36.QuorError as error:
        check(error.code == quor36.QUOR_ERR_NOT_SUPPORT_CODE_, "bad network text: %s" % error.text)
    quor36_counters.set_allowed_peers(stub, "127.0.0.0/8")
    port = stub.start("counted")
    proxy = quor36.Proxy()
    calls = quor36.ProxyCall(proxy, 1)
    proxy.start("127.0.0.1:%d" % port)
    check(proxy.wait_connected(BOUND), "the proxy did not connect")
    for _ in range(4):
        check(calls.call(b"abc", limit=5.0) == b"ABC", "the call's answer")

    stub_rows, proxy_rows = rows_of(port, "stub", 1), rows_of(port, "proxy", 1)
    check(len(stub_rows) == 1 and len(proxy_rows) == 1, "one row each side: %r" % (stub_rows + proxy_rows,))
    if stub_rows and proxy_rows:
        check(stub_rows[0].received == (4, 4 * 23), "stub received %r" % (stub_rows[0].received,))
        check(stub_rows[0].sent == (4, 4 * 23), "stub sent %r" % (stub_rows[0].sent,))
        check(proxy_rows[0].sent == (4, 4 * 23), "proxy sent %r" % (proxy_rows[0].sent,))
        check(proxy_rows[0].stub_ip == "127.0.0.1" and stub_rows[0].stub_ip is None, "who the rows name")
        check(stub_rows[0].dropped == {}, "no drops: %r" % stub_rows[0].dropped)
    sides = sorted(c.side for c in quor36_counters.connection_counters(port))
    check(sides == ["client", "server"], "connections: %r" % sides)
    process = quor36_counters.process_counters()
    check(process.counting and process.live_blocks > 0, "process: %r" % (process,))
    check("not_allowed" in quor36_counters.drop_reason_names(), "drop reasons named")

    # Refused now: the connection goes, and the proxy's next attempts are counted.
    before = quor36_counters.process_counters().dropped.get("not_allowed", 0)
    quor36_counters.set_allowed_peers(stub, "10.0.0.0/8")
    stub.stop()
    stub.start("counted", port)
    check(wait_until(lambda: quor36_counters.process_counters().dropped.get("not_allowed", 0) > before),
          "a refused connection was not counted")
    quor36.finalize()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
