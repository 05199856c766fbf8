#include "quor_config.hh"

#include <string>

#ifndef _WIN32
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace Quor36 {

#ifdef _WIN32

const char* quor_config_path() {
    return QUOR_CONFIG_PATH_;
}

#else

namespace {

// The installed settings file as seen from the file that holds this code: the shared library,
// or the program that links the static one.
std::string installed_config_path() {
    const std::string installed = QUOR_INSTALLED_CONFIG;
    if (!installed.empty() && installed.front() == '/') return installed;
    Dl_info info{};
    std::string file;
    if (::dladdr(reinterpret_cast<void*>(&quor_config_path), &info) != 0 && info.dli_fname != nullptr)
        file = info.dli_fname;
    // The program itself is named as it was started, perhaps relative to a folder since left.
    if (file.empty() || file.front() != '/') {
        char exe[4096];
        const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (length <= 0) return {};
        file.assign(exe, size_t(length));
    }
    const size_t slash = file.rfind('/');
    return (slash == std::string::npos ? std::string(".") : file.substr(0, slash)) + "/" + installed;
}

bool readable(const std::string& _path) {
    return !_path.empty() && ::access(_path.c_str(), R_OK) == 0;
}

}  // namespace

const char* quor_config_path() {
    thread_local std::string chosen;
    const char* named = std::getenv(QUOR_CONFIG_ENV_);
    if (named != nullptr && named[0] != '\0') {
        chosen = named;
    } else if (readable(QUOR_CONFIG_PATH_)) {
        chosen = QUOR_CONFIG_PATH_;
    } else {
        chosen = installed_config_path();
        if (!readable(chosen)) chosen = QUOR_CONFIG_PATH_;
    }
    return chosen.c_str();
}

#endif

}  // namespace Quor36
