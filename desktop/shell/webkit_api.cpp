#include "webkit_api.h"

#include <dlfcn.h>

#include <memory>

namespace shell {

namespace {

constexpr const char* library_name = "libwebkit2gtk-4.1.so.0";

std::expected<const WebKitApi*, std::string> load() {
    // Kept loaded for good: the engine cannot be unloaded once a view has run.
    void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        return std::unexpected(std::string("cannot load WebKitGTK: ") + (why ? why : library_name));
    }
    auto api = std::make_unique<WebKitApi>();
    // The engine's own libraries (JavaScriptCore, libsoup) are searched through its handle too.
#define VELMORA_WEBKIT_LOOKUP(name)                                           \
    api->name = reinterpret_cast<decltype(api->name)>(dlsym(library, #name)); \
    if (!api->name) return std::unexpected(std::string("cannot load WebKitGTK: no function " #name));
    VELMORA_WEBKIT_FUNCTIONS(VELMORA_WEBKIT_LOOKUP)
#undef VELMORA_WEBKIT_LOOKUP
    return api.release();  // kept for good, as the library is
}

}  // namespace

std::expected<const WebKitApi*, std::string> webkit_api() {
    static const std::expected<const WebKitApi*, std::string> loaded = load();
    return loaded;
}

}  // namespace shell
