// Arbitrary bytes as the contents of a hub reader channel: the data area and both cursors as a peer could leave them.
// kez_ipc_update is polled until it finds nothing more; every frame, wrap marker, message header and request or
// response it meets is checked and decoded. Nothing may crash, read outside the mapping, or move the reader's cursor
// outside the data area, and a channel found corrupt must be closed.
//
// Input: bytes 0-1 the little-endian write cursor and bytes 2-3 the read cursor (each taken modulo the data size + 1,
// from the start of the data area), then the contents of the data area (1,024 bytes; the rest stays zero). Seeds:
// fuzz/corpus/ipc_channel (requests one after the other, a wrap marker, a short tail).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Kez_IPC.h"
#include "fuzz_support.h"

namespace {

constexpr int64_t DATA_SIZE = 1024;

Kez_IPC &fuzz_endpoint() {
    static Kez_IPC ipc;
    static const std::string name = "/kez_fuzz_ipc_channel_" + std::to_string(getpid());
    static const bool registered = std::atexit([] { shm_unlink(name.c_str()); }) == 0;
    (void)registered;
    if (!ipc.is_reader_open && !kez_ipc_init(&ipc, name, name + "_answers", DATA_SIZE)) std::abort();
    return ipc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    if (size < 4) return 0;
    Kez_IPC &ipc = fuzz_endpoint();
    Read_Channel &reader = ipc.reader;
    uint8_t *memory = reader.mapping.memory();
    const int64_t begin = reader.data_begin;
    const int64_t end = reader.data_end;
    FUZZ_CHECK(end - begin == DATA_SIZE);

    const int64_t write_cursor = begin + (data[0] | data[1] << 8) % (DATA_SIZE + 1);
    const int64_t read_cursor = begin + (data[2] | data[3] << 8) % (DATA_SIZE + 1);
    std::memset(memory + begin, 0, DATA_SIZE);
    std::memcpy(memory + begin, data + 4, std::min<size_t>(size - 4, DATA_SIZE));
    std::memcpy(memory + 192, &write_cursor, sizeof write_cursor);
    reader.read_cursor = read_cursor;

    for (int poll = 0; poll < 200 && ipc.is_reader_open; poll++) {
        Kez_IPC_Message message;
        const bool got = kez_ipc_update(&ipc, &message);
        if (ipc.is_reader_open) FUZZ_CHECK(reader.read_cursor >= begin && reader.read_cursor <= end);
        if (got) {
            FUZZ_CHECK(message.header.type == Kez_IPC_Message_Type::REQUEST ||
                       message.header.type == Kez_IPC_Message_Type::RESPONSE);
            (void)kez_struct_tprint(message.request);
            (void)kez_struct_tprint(message.response);
        }
        if (!got && ipc.is_reader_open && reader.read_cursor == write_cursor) break;
    }
    if (!ipc.is_reader_open) FUZZ_CHECK(!reader.mapping.is_mapped());
    return 0;
}
