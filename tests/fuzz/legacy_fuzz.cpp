// The old helper's lock: the pid file in its lock directory, written by another program, as the
// program reads it to tell whether the old helper still runs.
#include <string_view>

#include "legacy.h"
#include "temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto data_dir = fuzz::temp_dir() / "velmora";
    fuzz::write_file(data_dir / "velmora-usb.lock" / "pid", {reinterpret_cast<const char*>(data), size});
    (void)legacy::holder(data_dir);
    return 0;
}
