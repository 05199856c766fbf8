// Windows makes no network namespaces: the test program checks that it was started inside one
// with only loopback (scripts/windows-probe.sh starts Wine so), and refuses to run otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Vandrel/vd_netns.hh>

#include "private_network.hh"

namespace quor_test {

namespace {

bool env_is_set(const char* _name) {
    const char* value = std::getenv(_name);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

bool enter_private_network(std::string* _why) {
    if (env_is_set(real_network_env)) {
        std::fprintf(stderr, "WARNING: %s is set: tests run on the machine's real network\n",
                     real_network_env);
        return true;
    }
    return Vandrel::vd_enter_loopback_namespace(_why);
}

}  // namespace quor_test
