// The class headers first, then Quor.h, with the library's names in scope: nothing clashes.
#include <Quor36/quor.hh>

#include <Quor36/Quor.h>  // after the class headers, on purpose

#include <string>

using namespace Quor36;

// One blocking call through the C functions, with the library's own names around it.
Error capi_call_through_c(Quor_inst* _call, const std::string& _request, std::string* _answer_) {
    char buffer[64];
    Pksize size = sizeof buffer;
    Promise_ promise =
        quor_proxy_call_async_call(_call, _request.data(), static_cast<Pksize>(_request.size()), 5.0);
    const Error error = quor_proxy_call_await_return(_call, promise, buffer, &size, nullptr);
    if (error == QUOR_ERR_NONE_) _answer_->assign(buffer, size);
    return error;
}
