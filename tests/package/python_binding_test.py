"""The Python binding against the installed library, as a Python program meets it.

    python3 python_binding_test.py PREFIX

PREFIX is the installed tree; quor36 is imported as the running python finds it (the test
command pip-installs it into a fresh virtual environment) and must load the library of that
install. The proxy runs here and the stub in a child process (this
script again, role "stub"), which takes commands on its standard input and reports on its
standard output. Exits 0 only when every check held.
"""

import os
import select
import subprocess
import sys
import tempfile
import threading
import time

import quor36

BOUND = 30.0  # seconds: every wait on the other process or the network
LIMIT = 10.0  # time limit of each request
CALL, EVENT, UNSERVED, CALLBACK, SIGNAL, SIGNALBACK, CLOSED_EVENT = 1, 2, 3, 4, 5, 6, 7
COMMAND, INFORMATION, DATAGRAM = 8, 9, 10
MAX_ANSWER = 64

def posted_limit(limit):
    """Whether an arrival's limit is that of posted data: the infinite limit, exactly."""
    return limit == quor36.POSTED_LIMIT


# ---- The stub, in the child -------------------------------------------------------------------


def stub_role():
    """Serves a call, a signal, two events (one refuses every link), a command, an information
    and a datagram, and calls and signals back the last proxy that connected, until its
    standard input ends. Commands: "notify TEXT", "callback TEXT", "signalback TEXT", "inform
    TEXT", "cast TEXT", "command-history", "stop". A signal's bytes are reported as "signal
    TEXT", a command as "command MODEL TEXT"."""
    quor36.initialize()
    proxies = []
    commanders = []

    def on_call(_address, data, _elapsed, _limit):
        if data == b"refuse":
            raise quor36.QuorError(quor36.QUOR_ERR_NOT_IMPLEMENT_)
        if data == b"crash":
            raise ValueError("handler bug")
        if data == b"too big":
            return b"x" * (MAX_ANSWER + 1)
        return data[::-1]

    stub = quor36.Stub(on_connect=proxies.append)
    quor36.StubCall(stub, CALL, on_call, max_return_size=MAX_ANSWER)
    event = quor36.StubEvent(stub, EVENT, on_link=lambda address, elapsed, limit: None)

    def refuse(_address, _elapsed, _limit):
        raise quor36.QuorError(quor36.QUOR_ERR_BUSY_)

    quor36.StubEvent(stub, CLOSED_EVENT, on_link=refuse)
    callback = quor36.StubCallback(stub, CALLBACK)
    signalback = quor36.StubSignalback(stub, SIGNALBACK)
    quor36.StubSignal(stub, SIGNAL, on_signal=lambda address, data, elapsed: print("signal", data.decode(),
                                                                                     flush=True))

    def on_command(_address, model, _elapsed, limit, data):
        posted = model == quor36.QUOR_SYNC_ON_POST_ and posted_limit(limit)
        print("command %s %s" % ("posted" if posted else "model %d limit %r" % (model, limit), data.decode()),
              flush=True)

    commands = quor36.StubCommand(stub, COMMAND, on_sync=on_command,
                                  on_link=lambda address, elapsed, limit: commanders.append(address))
    commands.set_history_size(2)
    information = quor36.StubInformation(stub, INFORMATION)
    datagram = quor36.StubDatagram(stub, DATAGRAM)
    print("port %d" % stub.start("py_stub"), flush=True)
    for line in sys.stdin:
        command, _, text = line.rstrip("\n").partition(" ")
        try:
            if command == "notify":
                event.notify(text.encode())
                print("notified", flush=True)
            elif command == "callback":
                print("answer %s" % callback.callback(proxies[-1], text.encode(), LIMIT).decode(), flush=True)
            elif command == "signalback":
                signalback.signalback(proxies[-1], text.encode(), LIMIT)
                print("signalled", flush=True)
            elif command == "inform":
                information.write(text.encode())
                print("informed", flush=True)
            elif command == "cast":
                datagram.cast("127.0.0.1", text.encode())
                print("cast", flush=True)
            elif command == "command-history":
                kept = [entry.data.decode() for entry in commands.see_history(commanders[-1], 5)]
                print("history %s" % ",".join(kept), flush=True)
            elif command == "stop":
                stub.stop()
                print("stopped", flush=True)
        except quor36.QuorError as error:
            print("error %s" % error.text, flush=True)
    quor36.finalize()


# ---- Checks -----------------------------------------------------------------------------------

failures = []


def check(held, what):
    print("%s: %s" % ("ok" if held else "FAILED", what), flush=True)
    if not held:
        failures.append(what)


def raises(code, action):
    """Whether action raises QuorError with code; says what it did otherwise."""
    try:
        result = action()
    except quor36.QuorError as error:
        if error.code == code and error.text == quor36.get_err_str(code):
            return True
        print("  raised %s (0x%08X), expected %s" % (error.text, error.code, quor36.get_err_str(code)))
        return False
    print("  returned %r, expected %s" % (result, quor36.get_err_str(code)))
    return False


def value_error(action):
    """Whether action raises ValueError."""
    try:
        action()
    except ValueError:
        return True
    return False


class Child:
    """The stub process: commands in, report lines out, standard error kept for the end."""

    def __init__(self):
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "stub"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr)
        self.pending = b""

    def expect(self, prefix):
        """The rest of the next report line, which must start with prefix; None otherwise."""
        deadline = time.monotonic() + BOUND
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        line = line.decode()
        print("  stub: %s" % line)
        return line[len(prefix):].strip() if line.startswith(prefix) else None

    def send(self, command):
        self.process.stdin.write(command.encode() + b"\n")
        self.process.stdin.flush()

    def finish(self):
        self.process.stdin.close()
        try:
            code = self.process.wait(BOUND)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.stderr.seek(0)
        return code, self.stderr.read().decode(errors="replace")


class Inbox:
    """What a handler received, for the main thread to wait on."""

    def __init__(self):
        self.items = []
        self.arrived = threading.Condition()

    def put(self, item):
        with self.arrived:
            self.items.append(item)
            self.arrived.notify_all()

    def wait(self, count=1):
        with self.arrived:
            self.arrived.wait_for(lambda: len(self.items) >= count, BOUND)
            return list(self.items)


def check_requests(calls, unserved):
    check(calls.call(b"hello", LIMIT) == b"olleh", "a blocking call returns the stub's answer")

    first = calls.async_call(b"abc", LIMIT)
    second = calls.async_call(b"12345", LIMIT)
    check(second.wait() == b"54321" and first.wait() == b"cba", "two promises, awaited in reverse order")
    check(first.elapsed is not None and 0 <= first.elapsed < LIMIT, "a promise reports the exchange's time")
    check(raises(quor36.QUOR_ERR_NULL_RETURN_OBJECT_, first.wait), "a promise is awaited once only")

    cases = (
        (b"refuse", quor36.QUOR_ERR_NOT_IMPLEMENT_, "QuorError raised in the stub's handler travels back"),
        (b"crash", quor36.HANDLER_FAILED, "another exception in the handler answers HANDLER_FAILED"),
        (b"too big", quor36.QUOR_ERR_TOO_BIG_SIZE_, "an answer beyond max_return_size is refused"),
    )
    for data, code, what in cases:
        check(raises(code, lambda: calls.call(data, LIMIT)), what)
    check(raises(quor36.QUOR_ERR_NOT_SUPPORT_CODE_, lambda: unserved.call(b"x", LIMIT)),
          "a call to a code the stub does not serve")
    try:
        calls.call(b"0123456789", LIMIT, capacity=4)
        check(False, "an answer beyond the caller's capacity")
    except quor36.QuorError as error:
        check(error.code == quor36.QUOR_ERR_BOUNDOUT_BUFFER_ and error.needed == 10,
              "an answer beyond the caller's capacity names the size it needed")
    calls.call(b"still answering", LIMIT)  # the stub lives on after its handler's exception


def heard_of(name, port):
    """Whether the name is announced with port within the bound (announcements come once a
    second)."""
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        if any(heard == name and address.port == port for heard, address, _ in quor36.named_addresses()):
            return True
        time.sleep(0.1)
    return False


def check_handles():
    """The binding never hands the library a freed handle or one of the wrong kind."""
    with quor36.Stub() as stub:
        try:
            quor36.ProxyCall(stub, CALL)
            check(False, "a proxy pattern on a stub is refused")
        except TypeError:
            check(True, "a proxy pattern on a stub is refused")
    check(stub.closed and raises(quor36.QUOR_ERR_NULL_RETURN_OBJECT_, stub.is_started),
          "a closed stub refuses its methods")

    proxy = quor36.Proxy()
    call = quor36.ProxyCall(proxy, CALL)
    promise = call.async_call(b"never sent", LIMIT)
    proxy.close()  # closes its pattern objects and their promises first
    check(call.closed and promise.closed, "closing an endpoint closes what is built on it")
    check(raises(quor36.QUOR_ERR_NULL_RETURN_OBJECT_, lambda: call.call(b"x", LIMIT)),
          "a closed call object refuses to call")
    check(raises(quor36.QUOR_ERR_NULL_RETURN_OBJECT_, promise.wait), "a discarded promise cannot be awaited")
    check(raises(quor36.QUOR_ERR_NULL_RETURN_OBJECT_, lambda: quor36.ProxyCall(proxy, CALL)),
          "nothing is built on a closed endpoint")
    call.close()
    proxy.close()  # a second close does nothing

    with quor36.Proxy() as idle, quor36.Stub() as unstarted:
        command = quor36.ProxyCommand(idle, COMMAND)
        information = quor36.StubInformation(unstarted, INFORMATION)
        check(raises(quor36.QUOR_ERR_IS_NOT_CREATED_, lambda: command.get(4)) and
              raises(quor36.QUOR_ERR_IS_NOT_CREATED_, lambda: information.write(b"x")),
              "nothing is lent or written before the endpoint starts")
        idle.start("127.0.0.1:1")  # started, never connected
        loan = command.get(4)
        command.close()  # takes the lent buffer back with the object
        check(raises(quor36.QUOR_ERR_NULL_RETURN_OBJECT_, lambda: loan.write(b"x")),
              "a loan of a closed object writes nothing")


def frees_of_history(read):
    """read() and the holders it handed to quor_history_free, watched for that call."""
    lib = quor36.library()
    real_free = lib.quor_history_free
    freed = []

    def counting_free(holder):
        freed.append(holder)
        real_free(holder)

    lib.quor_history_free = counting_free
    try:
        return read(), freed
    finally:
        lib.quor_history_free = real_free


def check_command(child, command):
    command.link(LIMIT)
    command.set_history_size(2)
    command.write(b"cmd-1")
    check(child.expect("command ") == "posted cmd-1", "a written command reaches the stub's on_sync")

    with command.get(8) as dropped:
        dropped.write(b"drop")
    check(not dropped.open, "leaving a with block cancels the loan")
    check(value_error(lambda: command.get(2 ** 32 + 8)), "a loan size beyond 32 bits is refused, not cut down")
    with command.get(8) as loan:
        check(raises(quor36.QUOR_ERR_EMPTY_QUOR_MEMORY_, lambda: command.get(4)) and
              raises(quor36.QUOR_ERR_EMPTY_QUOR_MEMORY_, lambda: command.write(b"x")),
              "a thread with an open loan can neither get nor write")
        elsewhere = []
        helper = threading.Thread(target=lambda: elsewhere.append(
            raises(quor36.QUOR_ERR_DONT_GET_, lambda: loan.write(b"x"))))
        helper.start()
        helper.join(BOUND)
        check(elsewhere == [True], "a loan refuses another thread")
        check(value_error(lambda: loan.write(b"xy", 7)), "a write beyond the loan is refused")
        loan.write(b"cmd-2")
        loan.post(5)
    check(not loan.open and raises(quor36.QUOR_ERR_DONT_GET_, lambda: loan.write(b"late")),
          "a posted loan takes no more bytes")
    check(child.expect("command ") == "posted cmd-2",
          "a lent buffer's posted bytes reach the stub, and nothing of the cancelled one")

    history, freed = frees_of_history(lambda: command.see_history(5))
    check([entry.data for entry in history] == [b"cmd-2", b"cmd-1"] and
          all(entry.interval == quor36.POSTED_LIMIT for entry in history) and
          history[0].clock >= history[1].clock > 0,
          "the proxy's history holds the commands sent, newest first")
    check(len(freed) == 1 and freed[0], "the history holder is freed exactly once")
    check(command.read() == b"cmd-2" and command.read(3) == b"cmd",
          "read gives the newest command, or its first bytes")
    child.send("command-history")
    check(child.expect("history ") == "cmd-2,cmd-1", "the stub's history of this proxy")


def check_information(child, information, syncs):
    try:
        information.link(LIMIT, reliable=False)
        information.unlink()
        multicast = "linked"
    except quor36.QuorError as error:
        multicast = error.text
    check(multicast in ("linked", "QUOR_ERR_NOT_IMPLEMENT_"),
          "a multicast link is made or refused as not implemented (%s)" % multicast)
    check(raises(quor36.QUOR_ERR_EMPTY_HISTORY_, information.read), "nothing to read before the link")
    information.link(LIMIT)
    child.send("inform info-1")
    check(child.expect("informed") is not None and
          syncs.wait() == [(quor36.QUOR_SYNC_ON_POST_, True, b"info-1")],
          "an information the stub writes reaches on_sync")
    check(information.read() == b"info-1" and
          [entry.data for entry in information.see_history(3)] == [b"info-1"],
          "the proxy keeps the information it received")


def check_close_with_waiting_get():
    """A thread holding a Loan closes its information while another thread's get waits for that
    Loan: the close gives the Loan back first instead of waiting for the get forever."""
    stub = quor36.Stub()
    information = quor36.StubInformation(stub, INFORMATION)
    stub.start()
    waited = []

    def waiting_get():
        try:
            waited.append(information.get(4))
        except quor36.QuorError as error:
            waited.append(error.text)

    def owner():
        loan = information.get(4)
        waiter = threading.Thread(target=waiting_get, daemon=True)
        waiter.start()
        deadline = time.monotonic() + BOUND
        while information._users == 0 and waiter.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)  # until the waiter is inside get
        information.close()
        waiter.join(BOUND)
        return loan

    closer = threading.Thread(target=owner, daemon=True)
    closer.start()
    closer.join(BOUND)
    check(not closer.is_alive() and len(waited) == 1, "closing with a Loan open does not wait for a get it blocks")
    stub.close()


def check_taken_back_loan():
    """A stop of a connected proxy takes its command's lent buffer back, and the library frees
    that buffer at the thread's next get: the binding refuses that get while the Loan is open.
    A second stub process serves it (a process has one proxy per stub)."""
    child = Child()
    url = "127.0.0.1:%s" % child.expect("port ")
    proxy = quor36.Proxy()
    command = quor36.ProxyCommand(proxy, COMMAND)
    proxy.start(url)
    check(proxy.wait_connected(BOUND), "a proxy connects to a second stub process")
    loan = command.get(4)
    proxy.stop()
    proxy.start(url)
    check(proxy.wait_connected(BOUND) and raises(quor36.QUOR_ERR_EMPTY_QUOR_MEMORY_, lambda: command.get(4)),
          "a loan taken back by a stop still stands in the way of a second one on its thread")
    loan.write(b"safe")
    check(raises(quor36.QUOR_ERR_DONT_GET_, loan.post) and not loan.open,
          "the taken-back loan's post ends it")
    command.get(4).cancel()
    proxy.close()
    child.finish()


def check_close_inside_handler():
    """An event object closes itself inside its own handler, which the library does not allow:
    the binding frees it on another thread once the handler has returned. A second stub process
    serves it (a process has one proxy per stub)."""
    child = Child()
    port = child.expect("port ")
    proxy = quor36.Proxy()
    closing = quor36.ProxyEvent(proxy, EVENT, on_event=lambda data, elapsed: closing.close())
    proxy.start("127.0.0.1:%s" % port)
    check(proxy.wait_connected(BOUND), "a proxy connects to a second stub process")
    closing.link(LIMIT)
    child.send("notify ping")
    child.expect("notified")
    deadline = time.monotonic() + BOUND
    while not closing.closed and time.monotonic() < deadline:
        time.sleep(0.05)
    check(closing.closed, "an event object closes inside its own handler")
    proxy.close()
    child.finish()


def proxy_role(prefix):
    loaded = os.path.realpath(quor36.library()._name)
    check(loaded.startswith(os.path.realpath(prefix) + os.sep),
          "the module loads the library installed beside it: %s" % loaded)
    wrong = [name for value, name in quor36._ERROR_NAMES.items() if quor36.get_err_str(value) != name]
    check(not wrong, "the error codes agree with the library's (%s)" % ", ".join(wrong))
    quor36.initialize()
    with quor36.Proxy() as never:
        check(raises(quor36.QUOR_ERR_NOT_CONNECTED_TCP_, lambda: never.start("127.0.0.1:70000"))
              and not never.is_started(), "a URL that can never connect is refused at start")
    check_handles()
    check_close_with_waiting_get()

    child = Child()
    port = child.expect("port ")
    check(port is not None, "the stub process starts")
    if port is None:
        return child.finish()

    returns, events, disconnects = Inbox(), Inbox(), Inbox()
    proxy = quor36.Proxy(on_disconnect=lambda: disconnects.put(True))
    calls = quor36.ProxyCall(proxy, CALL, on_return=lambda *answer: returns.put(answer))
    unserved = quor36.ProxyCall(proxy, UNSERVED)
    event = quor36.ProxyEvent(proxy, EVENT, on_event=lambda data, elapsed: events.put(data))
    quor36.ProxyCallback(proxy, CALLBACK, on_callback=lambda data, elapsed, limit: b"back:" + data)
    signals = quor36.ProxySignal(proxy, SIGNAL)
    signalbacks = Inbox()
    quor36.ProxySignalback(proxy, SIGNALBACK, on_signalback=lambda data, elapsed: signalbacks.put(data))
    command = quor36.ProxyCommand(proxy, COMMAND)
    syncs, datagrams = Inbox(), Inbox()

    def on_sync(model, _elapsed, limit, data):
        syncs.put((model, posted_limit(limit), data))

    information = quor36.ProxyInformation(proxy, INFORMATION, on_sync=on_sync)
    quor36.ProxyDatagram(proxy, DATAGRAM, on_datagram=lambda address, data, elapsed: datagrams.put(
        (address.port, data)))
    proxy.start("127.0.0.1:%s" % port)
    check(proxy.wait_connected(BOUND), "the proxy connects to the stub's process")

    check_requests(calls, unserved)
    check(heard_of("py_stub", int(port)), "the stub's name is heard with its port")

    seq = calls.delegate_call(b"delegated", LIMIT)
    answers = returns.wait()
    check(len(answers) == 1 and answers[0][:3] == (seq, 0, b"detageled"),
          "a delegated call's answer reaches on_return with its number")

    refused = quor36.ProxyEvent(proxy, CLOSED_EVENT)
    check(raises(quor36.QUOR_ERR_BUSY_, lambda: refused.link(LIMIT)) and not refused.is_linked(),
          "a link refused by the stub's handler raises its code")
    event.link(LIMIT)
    check(event.is_linked(), "the event link stands")
    child.send("notify ping")
    check(child.expect("notified") is not None and events.wait() == [b"ping"],
          "a notification reaches on_event")

    child.send("callback hi")
    check(child.expect("answer ") == "back:hi", "the stub calls back and the proxy's handler answers")

    signals.signal(b"sig", LIMIT)
    check(child.expect("signal ") == "sig", "a signal is acknowledged and reaches on_signal")
    child.send("signalback sb")
    check(child.expect("signalled") is not None and signalbacks.wait() == [b"sb"],
          "a signalback is acknowledged and reaches on_signalback")

    check_command(child, command)
    check_information(child, information, syncs)
    child.send("cast dgram")
    check(child.expect("cast") is not None and datagrams.wait() == [(int(port), b"dgram")],
          "a datagram the stub casts reaches on_datagram")

    check_taken_back_loan()
    check_close_inside_handler()

    child.send("stop")
    check(child.expect("stopped") is not None and disconnects.wait() == [True],
          "the stopped stub disconnects")
    check(raises(quor36.QUOR_ERR_OBJECT_IS_NOT_EXIST_, lambda: calls.call(b"x", LIMIT)),
          "a call while the stub is stopped")

    quor36.finalize()
    check(calls.closed and proxy.closed, "finalize closes what is still open")
    return child.finish()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "stub":
        stub_role()
        return 0
    code, stderr = proxy_role(sys.argv[1])
    check(code == 0, "the stub process ends cleanly (exit %s)" % code)
    check("exception in handler on_call" in stderr and "ValueError: handler bug" in stderr,
          "the handler's exception is reported on the stub's standard error")
    if failures:
        sys.stderr.write("stub's standard error:\n%s\n" % stderr)
        print("%d check(s) failed" % len(failures))
        return 1
    print("every check held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
