// Building ZIP archives in memory with libzip.
#include "support/zip_fixture.h"

#include <zip.h>

#include <stdexcept>

namespace zip_fixture {

// Writes an archive into a growing libzip memory source, then reads that source back as a string.
// The source outlives the archive handle, and the archive's bytes exist once zip_close has
// succeeded.
std::string make_zip(const std::vector<Entry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!za) throw std::runtime_error(zip_error_strerror(&error));
    // zip_close drops the archive's reference to the source; this extra one keeps the buffer
    // readable afterwards.
    zip_source_keep(buffer);
    for (const auto& e : entries) {
        zip_int64_t index;
        if (e.folder) {
            index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // libzip reads this memory at zip_close without copying it here, so `entries` must
            // stay unchanged until then.
            zip_source_t* s = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
            index = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        }
        if (index < 0) throw std::runtime_error(zip_strerror(za));
        auto i = static_cast<zip_uint64_t>(index);
        // The Unix mode fills the upper 16 bits: 0100644 becomes 0x81A40000.
        if (e.mode)
            zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, *e.mode << 16);
        else
            zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0);
        if (e.stored) zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
        if (e.encrypted && zip_file_set_encryption(za, i, ZIP_EM_AES_256, "secret") != 0)
            throw std::runtime_error(zip_strerror(za));
    }
    if (zip_close(za) != 0) throw std::runtime_error(zip_strerror(za));
    zip_source_open(buffer);
    // The position at the end is the archive's size.
    zip_source_seek(buffer, 0, SEEK_END);
    auto size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    std::string out(static_cast<std::size_t>(size), '\0');
    zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    return out;
}

}  // namespace zip_fixture
