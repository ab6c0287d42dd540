// The writes of a get's new files on two threads. While content still downloads, the copy takes the files the
// workspace does not hold yet in batches: the tick prepares each one (its stored entry, its folder, its temporary
// name), then the tick and one helper thread each take files from the batch, write them out of the local store into
// temporary files, verify their checksums and put them in place. A batch ends within the pass that began it, so a get
// that is cancelled or ends never has a write in flight.
//
// The files are put in place in the batch's order, and never over anything: the first file that cannot be (its
// content unreadable or wrong, something at its path, a rename refused) stops the batch there, its temporary file and
// those of every later file are removed, and the tick copies that file as it copies any other, with the same checks and
// the same messages. So the files placed are always the first ones of the batch.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Kez_Compression.h"
#include "Kez_Connection.h"

// One new file of a batch: what the tick prepared, and what its write came to.
struct Kez_Get_Write {
    int chunk_fd = -1;           // the chunk file holding the stored entry (held by the batch)
    int64_t offset = 0;          // the entry in it
    int64_t size = 0;
    uint64_t expected = 0;       // the content checksum the revision records
    int folder_fd = -1;          // the folder the file goes in (held by the batch)
    std::string name;            // the file's name in it
    std::string temp_name;       // the temporary file's name in the get's temporary folder
    mode_t mode = 0644;

    bool placed = false;
    struct stat written {};      // the temporary file's status just before it was renamed
    bool sized = false;          // `written` could be read
    uint64_t checksum = 0;       // of the content written
    int64_t bytes = 0;           // content bytes written
};

// What a thread writing a batch holds: its decoder and the window it reads stored entries through.
struct Kez_Get_Writer_Buffers {
    Kez_Decompressor decompressor;
    std::vector<uint8_t> window;
};

// The next `count` bytes of the entry `read`, from the window `buffer` holds; a window that does not hold them is read
// again from `fd` where they start, as much of the entry as fits, so a small entry takes one read. Null when the chunk
// file does not hold them. Valid until the next call.
const uint8_t *kez_stored_read_next(Kez_Stored_Read &read, int fd, std::span<uint8_t> buffer, int64_t count);

// Writes the batch on the calling thread and one more, and returns once every write has ended: the first ones are
// placed, the rest have left nothing behind. `temp_folder_fd` is the get's temporary folder. `main` serves the calling
// thread, `helper` the other; both are made on first use.
void kez_get_write_batch(std::span<Kez_Get_Write> batch, int temp_folder_fd, Kez_Get_Writer_Buffers &main,
                         Kez_Get_Writer_Buffers &helper);
