// Storage files as a loader reads them: the data-version header (read_dv) at any position, the line reader, and
// kez_read_dv on a file holding the input.
//
// Input: the file's bytes. The header parsed from the file must be the one read_dv finds at offset 0, the buffer the
// whole file, and no position may pass the end of its buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Dv_Serialization/Dv_Storage.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    const std::string_view input = fuzz::as_text(data, size);
    const int64_t end = static_cast<int64_t>(size);

    for (int64_t start : {int64_t{0}, int64_t{1}, end / 2, end - 1, end, end + 1, int64_t{-1}, INT64_MAX, INT64_MIN}) {
        int64_t offset = start;
        const Dv_Header header = read_dv(input, offset);
        if (header.dv == 0) FUZZ_CHECK(offset == start);
        else FUZZ_CHECK(offset > start && offset <= end);
    }
    for (int64_t offset = 0, lines = 0; offset < end; lines++) {
        const int64_t before = offset;
        const std::string_view line = read_line_no_alloc(input, offset);
        FUZZ_CHECK(offset > before && offset <= end);
        FUZZ_CHECK(line.size() <= static_cast<size_t>(offset - before));
    }

    static const std::string path = fuzz::scratch_folder() + "storage_file";
    fuzz::write_file(path, input);
    const Dv_File file = kez_read_dv(path, false);
    FUZZ_CHECK(file.success);
    FUZZ_CHECK(file.buffer == input);
    int64_t offset = 0;
    const Dv_Header header = read_dv(input, offset);
    FUZZ_CHECK(file.dv == header.dv && file.offset == offset);
    if (header.dv != 0) FUZZ_CHECK(file.dv_type == header.dv_type);
    return 0;
}
