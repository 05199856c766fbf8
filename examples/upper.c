/*
 * Runs a stub and a proxy in one process through the C interface. The stub answers code 1 under
 * the name "upper". The proxy polls for its connection, then makes one blocking call with four
 * bytes and prints the error name and the answer. Handles are freed before quor_finalize.
 */
#include <Quor36/Quor.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

// Code 1 of the stub answers with the request's bytes in capitals.
static Quor_error on_call(Quor_inst* _h, Quor_addr _from, const void* _in, Quor_pksize _in_size, void* _out,
                          Quor_pksize* _out_size, double _elapsed, double _limit) {
    (void)_h, (void)_from, (void)_elapsed, (void)_limit;
    // Clearing bit 0x20 turns ASCII lowercase into capitals, for example 'q' (0x71) into 'Q'
    // (0x51).
    for (Quor_pksize i = 0; i < _in_size; ++i)
        ((char*)_out)[i] = (char)(((const char*)_in)[i] & ~0x20);
    *_out_size = _in_size;
    return 0;
}

int main(void) {
    quor_initialize_default();
    Quor_inst* stub = quor_stub_alloc(NULL, NULL);
    Quor_inst* upper = quor_stub_call_alloc(1, 64, stub, on_call, NULL);
    Quor_port port = 0;
    if (quor_stub_start(stub, "upper", &port) != 0) return 1;

    Quor_inst* proxy = quor_proxy_alloc(NULL, NULL);
    Quor_inst* call = quor_proxy_call_alloc(1, proxy, NULL);
    quor_proxy_start(proxy, "upper");                                 // connects once the name is heard
    for (int i = 0; i < 100 && !quor_proxy_is_connected(proxy); ++i)  // at most 10 s
        nanosleep(&(struct timespec){0, 100000000}, NULL);

    char answer[64];
    Quor_pksize size = sizeof answer;
    // Awaiting the promise at once makes a blocking call; size goes in as 64 and comes back as 4.
    Quor_error e = quor_proxy_call_await_return(call, quor_proxy_call_async_call(call, "quor", 4, 1.0),
                                                answer, &size, NULL);
    printf("%s: %.*s\n", quor_get_err_str(e), e == 0 ? (int)size : 0, answer);

    quor_proxy_call_free(call);  // an interface's free stops its endpoint
    quor_proxy_free(proxy);
    quor_stub_call_free(upper);
    quor_stub_free(stub);
    quor_finalize();
    return e == 0 ? 0 : 1;
}
