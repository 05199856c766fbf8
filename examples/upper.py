import quor36

quor36.initialize()
stub = quor36.Stub()
quor36.StubCall(stub, 1, lambda address, data, elapsed, limit: data.upper())  # code 1
port = stub.start("upper")
proxy = quor36.Proxy()
calls = quor36.ProxyCall(proxy, 1)
proxy.start("127.0.0.1:%d" % port)
if proxy.wait_connected(10.0):  # about a second
    print(calls.call(b"hello", limit=1.0))  # b'HELLO'; failures raise quor36.QuorError
quor36.finalize()  # closes whatever is still open
